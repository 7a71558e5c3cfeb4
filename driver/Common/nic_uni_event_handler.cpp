/*
 * Translates unified firmware events, a common header followed by tagged elements, back into the
 * legacy events the rest of the driver handles. Most handlers walk the elements, rebuild a legacy
 * payload from each one and pass it with its legacy id to nicUniEventHelper; a tag they do not
 * handle is counted on the adapter and traced. Others act directly: they answer a pending command,
 * clear a channel flag, store Bluetooth state or collect a core dump. Handlers read all fields
 * first and test the reader once afterwards. The core dump keeps its progress on the adapter,
 * since it spans many events.
 */
#include "driver/Common/nic_uni_event_handler.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/Common/bytes.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/Common/recv_scan.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_int.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

// Element offsets in the handlers count from the head, so a literal 4 and kData + 0 both mean the
// first data byte.
constexpr size_t kData = sizeof(UniTlv);  // element data behind its head
constexpr size_t kBssIndexAt = offsetof(UniEventHeader, Common);
constexpr uint32_t kCopyTag = os::PoolTag("54ZQ");

void Unhandled(AdapterContext* adapter, const char* name, uint16_t tag) {
    // fetch_add returns the value before the addition, so one is added to log a number that
    // includes this tag. All handlers share the counter.
    const uint32_t count = adapter->UniEventTagsUnhandled.fetch_add(1) + 1;
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: tag 0x%04x not handled (%u)", name, tag, count);
}

uint8_t BssIndexOf(std::span<const uint8_t> event) {
    return ByteReader(event).U8(kBssIndexAt);
}

// Walks the elements; fn(tag, reader over the element from its head)
// returns false for a tag it does not handle.
template <typename Fn>
void Walk(AdapterContext* adapter, const char* name, std::span<const uint8_t> event, Fn&& fn) {
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        ByteReader t(tlv);
        // An unhandled tag is only counted and traced; the walk goes on with the next element.
        if (!fn(tag, t)) Unhandled(adapter, name, tag);
    });
}

// Re-issues the legacy event when the element held every byte read.
template <size_t N>
void Issue(AdapterContext* adapter, std::span<const uint8_t> event, const ByteReader& t,
           uint8_t legacyId, const uint8_t (&payload)[N], const char* name) {
    // The reader remembers a read past its end, so this one test covers all the fields the caller
    // read while building the payload. A short element issues no event, rather than one with
    // made-up zeros.
    if (!t.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: element too short for event 0x%02x", name,
                 legacyId);
        return;
    }
    nicUniEventHelper(adapter, event, legacyId, 0, payload);
}

// Codes 1 to 3 are the same in both formats and 6 becomes 4; everything else, 4 and 5 included,
// falls back to 0.
uint8_t LegacyWidthOf(uint8_t uni) {
    switch (uni) {
        case 1:
        case 2:
        case 3:
            return uni;
        case 6:
            return 4;
        default:
            return 0;
    }
}

// Only the two codes at the top of the range change: 0xFF becomes 4 and 0xFE becomes 3.
uint8_t LegacyBandOf(uint8_t uni) {
    if (uni == 0xFF) return 4;
    if (uni == 0xFE) return 3;
    return uni;
}

}  // namespace

// A grant (tag 0) goes out at once as legacy event 0x10. Tags 1 and 2 instead fill different parts
// of one shared answer, which is delivered after the walk.
void nicUniCmdEventChMngrHandleChEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (event.empty()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no event", __func__);
        return;
    }
    uint8_t answer[UNI_CHANNEL_INFO_ANSWER] = {};
    bool info = false;
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag == 0) {
            uint8_t grant[24] = {};
            for (size_t k = 0; k < 6; ++k) grant[k] = t.U8(kData + k);
            grant[6] = LegacyWidthOf(t.U8(10));
            grant[7] = t.U8(11);
            grant[8] = t.U8(12);
            grant[9] = t.U8(13);
            grant[10] = LegacyBandOf(t.U8(14));
            ByteWriter(grant).U32(12, t.U32(16));
            Issue(adapter, event, t, 0x10, grant, __func__);
            return true;
        }
        if (tag == 1) {
            const uint8_t band = t.U8(4);
            const uint8_t count = t.U8(6);
            const uint8_t first = t.U8(7);
            // The answer has room for two bands, 0 and 1. Another band or a short element is
            // skipped but still reported as handled, so it does not raise the counter of unhandled
            // tags.
            if (!t.Ok() || band > 1) return true;
            info = true;
            answer[0] = first;
            answer[1 + band] = count;
            // Each band has three slots in the answer, so further records are ignored.
            for (uint32_t i = 0; i < std::min<uint32_t>(count, 3); ++i) {
                const std::span<const uint8_t> r = t.Bytes(8 + 8 * i, 8);
                if (r.empty()) break;
                // Slots of band 0 are 0 to 2 and of band 1 are 3 to 5. Band 1 with i = 2 gives k =
                // 5, which fills answer bytes 8, 14, 20 and 26.
                const uint32_t k = 3 * band + i;
                answer[3 + k] = r[0];
                answer[9 + k] = r[1];
                answer[15 + k] = r[2];
                answer[21 + k] = r[5];
                for (uint32_t j = 0; j < 4; ++j) {
                    // Spreads the low four bits of r[6] over one byte each. Slot 5 ends at byte 27
                    // + 20 + 3 = 50, just before the first column of tag 2 at 51.
                    if ((r[6] >> j) & 1) answer[27 + 4 * k + j] = 1;
                }
            }
            return true;
        }
        if (tag == 2) {
            const uint8_t count = t.U8(4);
            if (!t.Ok()) return true;
            info = true;
            // Turns records into columns: each listed offset starts a run of five bytes, one per
            // record, for one of the first nine record bytes. Byte 0 of record 2 lands at 53, and
            // byte 8 of record 4 at 105, so the answer must hold at least 106 bytes.
            static constexpr size_t kColumns[] = {51, 56, 61, 66, 71, 86, 91, 96, 101};
            for (uint32_t i = 0; i < std::min<uint32_t>(count, 5); ++i) {
                const std::span<const uint8_t> r = t.Bytes(9 + 12 * i, 12);
                if (r.empty()) break;
                for (size_t b = 0; b < std::size(kColumns); ++b) answer[kColumns[b] + i] = r[b];
            }
            return true;
        }
        return false;
    });
    // Answering after the walk puts both tags of an event into the same answer. An event that
    // yielded neither sends none.
    if (info) {
        ZqCmdUpdateCmdMsgBufferFromEvent(adapter, event.first(sizeof(UniEventHeader)), true,
                                         answer);
    }
}

void nicUniCmdEventQuerySRInfo(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader e(event);
    // Reads just the first element, at fixed offsets: its tag at 28 and its data from 32. Elements
    // after it are not looked at.
    const uint16_t tag = e.U16(28);
    if (!e.Ok()) return;
    if (tag == 0xC9) {
        // Both forms go out as event 0xED with 0xA8 and data from offset 8; the first byte, 4 here
        // and 1 below, tells them apart.
        uint8_t payload[32] = {4};
        const std::span<const uint8_t> from = e.Bytes(32, 24);
        if (from.empty()) return;
        std::memcpy(payload + 8, from.data(), from.size());
        nicUniEventHelper(adapter, event, 0xED, 0xA8, payload);
    } else if (tag == 0xC0) {
        uint8_t payload[20] = {1};
        const std::span<const uint8_t> a = e.Bytes(32, 8);
        // The 8 bytes from 40 to 47 are left out, so the two pieces become adjacent in the payload
        // at 8 and 16.
        const std::span<const uint8_t> b = e.Bytes(48, 4);
        if (a.empty() || b.empty()) return;
        std::memcpy(payload + 8, a.data(), a.size());
        std::memcpy(payload + 16, b.data(), b.size());
        nicUniEventHelper(adapter, event, 0xED, 0xA8, payload);
    } else {
        Unhandled(adapter, __func__, tag);
    }
}

void nicUniCmdEventStatistics(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag == 1) {
            uint8_t quality[32] = {};
            for (size_t n = 0; n < 4; ++n) {
                // Four groups of 8 bytes, of which the first six are copied; the last two of each
                // stay zero.
                for (size_t k = 0; k < 6; ++k) quality[8 * n + k] = t.U8(kData + 8 * n + k);
            }
            Issue(adapter, event, t, 0x02, quality, __func__);
            return true;
        }
        if (tag == 2) {
            // The newer chips' record is longer; what the element lacks stays 0.
            uint8_t statistics[364] = {};
            const size_t length = IsKestrelDeviceId(adapter->PciDeviceId) ? 364 : 296;
            const std::span<const uint8_t> data = t.Tail(kData);
            // The smaller size limits the copy both ways: a longer element is cut to the record's
            // length, a shorter one leaves the rest zero. That is why this branch calls
            // nicUniEventHelper itself instead of Issue, which would drop a short element.
            if (!data.empty()) std::memcpy(statistics, data.data(), std::min(data.size(), length));
            nicUniEventHelper(adapter, event, 0x21, 0, {statistics, length});
            return true;
        }
        return false;
    });
}

void nicUniCmdEventQueryChipCfg(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag == 0 || tag == 1) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: answer tag %u", __func__, tag);
            return true;
        }
        if (tag != 2) return false;
        uint8_t record[328] = {};
        record[0] = t.U8(4);
        record[1] = t.U8(5);
        record[2] = t.U8(6);
        record[3] = t.U8(7);
        const uint16_t textLength = t.U16(8);
        ByteWriter(record).U16(4, textLength);
        const std::span<const uint8_t> text =
            t.Bytes(12, std::min<size_t>(textLength, 320));
        if (!text.empty()) std::memcpy(record + 8, text.data(), text.size());
        Issue(adapter, event, t, 0x44, record, __func__);
        return true;
    });
}

void nicUniEventStatusToHost(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag != 0) return false;
        uint8_t done[88] = {};
        for (size_t k = 0; k < 28; ++k) {
            // Bytes 14 and 15 are not carried over and stay zero, as does everything from 28 to
            // the end of the 88 bytes.
            if (k == 14 || k == 15) continue;
            done[k] = t.U8(kData + k);
        }
        Issue(adapter, event, t, 0x0F, done, __func__);
        return true;
    });
}

// Tags 0, 1 and 2 become legacy events 0x0A, 0x0B and 0x2E. All three name their peer by the
// station record in the first data byte, so the peer is looked up once before the tags part ways.
void nicUniEventBaOffload(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag > 2) return false;
        const uint8_t staRec = t.U8(4);
        if (!t.Ok()) return true;
        const MacTableEntry* peer = MlmeSyncMacTabMatchedStaRecIdx(adapter, staRec);
        // An unknown station is logged and the element skipped; returning true keeps it out of the
        // count of unhandled tags.
        if (peer == nullptr) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: no peer with station record %u", __func__,
                     staRec);
            return true;
        }
        if (tag == 0) {
            uint8_t add[12] = {peer->StaRecIndex, t.U8(12)};
            const uint16_t word = t.U16(6);
            ByteWriter w(add);
            // Splits a 16-bit word over two fields. Its low 10 bits land in bits 6 to 15 here,
            // above byte 13 shifted to bit 2, and the cast drops the rest, which the field at 8
            // picks up. Word 0x0C05 with byte 13 = 3 gives 0x014C here and 3 there. Byte 13 stays
            // clear of the word only while it is below 16.
            w.U16(2, static_cast<uint16_t>(((word << 4) | t.U8(13)) << 2));
            w.U16(4, t.U16(8));
            w.U16(6, t.U16(10));
            w.U16(8, static_cast<uint16_t>(word >> 10));
            Issue(adapter, event, t, 0x0A, add, __func__);
        } else if (tag == 1) {
            const uint8_t del[4] = {peer->StaRecIndex, t.U8(6)};
            Issue(adapter, event, t, 0x0B, del, __func__);
        } else {
            uint8_t add[32] = {peer->StaRecIndex, t.U8(10), t.U8(6), t.U8(11)};
            ByteWriter w(add);
            w.U16(4, t.U16(8));
            w.U8(6, t.U8(14));
            // Single bytes of the element widen to 32-bit words in the legacy layout.
            w.U32(8, t.U8(12));
            w.U32(12, t.U8(13));
            Issue(adapter, event, t, 0x2E, add, __func__);
        }
        return true;
    });
}

void nicUniEventBeaconTimeout(AdapterContext* adapter, std::span<const uint8_t> event) {
    // The BSS index stands in the event's header, not in the element, so it is read once before
    // the walk.
    const uint8_t bss = BssIndexOf(event);
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag != 0) return false;
        const uint8_t payload[4] = {bss, t.U8(4)};
        Issue(adapter, event, t, 0x13, payload, __func__);
        return true;
    });
}

void nicUniEventBssIsAbsence(AdapterContext* adapter, std::span<const uint8_t> event) {
    const uint8_t bss = BssIndexOf(event);
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag != 0) return false;
        // The BSS index leads the payload, the element's first two data bytes follow, and the
        // fourth byte stays zero.
        const uint8_t payload[4] = {bss, t.U8(4), t.U8(5)};
        Issue(adapter, event, t, 0x11, payload, __func__);
        return true;
    });
}

void nicUniEventSap(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        // Tag 1 has no legacy event; it is traced and counts as handled.
        if (tag == 1) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: access-point notice", __func__);
            return true;
        }
        if (tag != 0) return false;
        const uint8_t payload[4] = {t.U8(4)};
        Issue(adapter, event, t, 0x19, payload, __func__);
        return true;
    });
}

void nicUniEventAddKeyDone(AdapterContext* adapter, std::span<const uint8_t> event) {
    const uint8_t bss = BssIndexOf(event);
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag != 0) return false;
        uint8_t payload[8] = {bss};
        ByteWriter w(payload);
        // The element's six bytes from offset 4 move to offset 2, behind the BSS index and a zero
        // byte, as a word and a half-word.
        w.U32(2, t.U32(4));
        w.U16(6, t.U16(8));
        Issue(adapter, event, t, 0x24, payload, __func__);
        return true;
    });
}

// The log reaches the legacy firmware-log handler, which the legacy event
// table names for 0x27.
void nicUniEventFwLog2Host(AdapterContext* adapter, std::span<const uint8_t> event) {
    // The callback cannot stop nicUniEventForEachTlv, so after a failure this flag turns the
    // remaining calls into no-ops.
    bool ended = false;
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        if (ended) return;
        if (tag != 0) {
            Unhandled(adapter, __func__, tag);
            return;
        }
        // The log begins 8 bytes into the element, so fewer than 9 bytes means there is no log at
        // all.
        if (tlv.size() < 9) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: element of %zu bytes ends the event", __func__,
                     tlv.size());
            ended = true;
            return;
        }
        // The legacy form puts the log at offset 12 instead of 8 and leaves four zero bytes behind
        // it. An element of 20 bytes holds 12 bytes of log and needs 28: log at 12 to 23, zeros at
        // 24 to 27.
        const uint32_t length = static_cast<uint32_t>(tlv.size()) + 8;
        uint8_t* log = nullptr;
        if (ALLOC_MEM(adapter, &log, length, kCopyTag) != STATUS_SUCCESS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: log of %u bytes dropped", __func__, length);
            ended = true;
            return;
        }
        std::memset(log, 0, length);
        ByteWriter w({log, length});
        w.U8(2, tlv[4]);
        w.U16(8, static_cast<uint16_t>(tlv.size() - 8));
        w.Bytes(12, tlv.subspan(8));
        nicUniEventHelper(adapter, event, 0x27, 0, {log, length});
        // The buffer goes away right after the call, so a handler of 0x27 must not keep a pointer
        // into it.
        FreeMemoryWithMetaData(log, length);
    });
}

void nicUniEventCountdown(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader&) {
        // Tag 1 is accepted without any action, so that it is not counted as unhandled.
        if (tag == 1) return true;
        if (tag != 0) return false;
        nicUniEventHelper(adapter, event, 0x61, 0, {});
        return true;
    });
}

void nicUniEventWow(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag != 0) return false;
        // The half-word moves from offset 6 to offset 2; payload bytes 1, 4 and 5 stay zero.
        uint8_t payload[6] = {t.U8(4)};
        ByteWriter(payload).U16(2, t.U16(6));
        Issue(adapter, event, t, 0x5B, payload, __func__);
        return true;
    });
}

void nicUniEventCsiData(AdapterContext* adapter, std::span<const uint8_t> event) {
    bool ended = false;
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        if (ended) return;
        if (tag != 0) {
            Unhandled(adapter, __func__, tag);
            return;
        }
        // Taking the data this way needs an element that holds at least its whole head.
        const std::span<const uint8_t> data = tlv.subspan(kData);
        const uint32_t length = static_cast<uint32_t>(data.size());
        uint8_t* copy = nullptr;
        // The length is tested first, so an allocation of zero bytes is never asked for. Either
        // failure ends the handling of this event.
        if (length == 0 || ALLOC_MEM(adapter, &copy, length, kCopyTag) != STATUS_SUCCESS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: %u bytes dropped", __func__, length);
            ended = true;
            return;
        }
        std::memcpy(copy, data.data(), length);
        nicUniEventHelper(adapter, event, 0x3C, 0, {copy, length});
        FreeMemoryWithMetaData(copy, length);
    });
}

void nicUniCmdEventResultToHif(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader e(event);
    // The command id and the result sit at fixed offsets, so no walk is needed.
    const uint16_t command = e.U16(12);
    const uint32_t result = e.U32(16);
    if (adapter == nullptr || !e.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no adapter or a short event", __func__);
        return;
    }
    DBGPRINT(DBG_FWCMD, result != 0 ? DBG_LVL_WARN : DBG_LVL_TRACE,
             "unified command 0x%02x: result 0x%08x", command, result);
    // Only a failed command 0x27 has a consequence here; every other result is just logged.
    if (command != 0x27 || result == 0) return;
    // A refused channel request: nothing is pending any more.
    const bool lock = KeGetCurrentIrql() <= DISPATCH_LEVEL;
    if (lock) NdisAcquireSpinLock(&adapter->AdapterFlagLock);
    ClearAdapterFlagWithCaller(adapter, AF_CH_PRIVILEGE_PENDING, __func__);
    if (lock) NdisReleaseSpinLock(&adapter->AdapterFlagLock);
}

void nicUniEventBtCtrl(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag != 0) return false;
        uint32_t words[6];
        for (size_t i = 0; i < 6; ++i) words[i] = t.U32(4 + 4 * i);
        // Testing before the copy means that BtStateWords is replaced by six words of one event or
        // not at all.
        if (!t.Ok()) return true;
        std::memcpy(adapter->BtStateWords, words, sizeof(words));
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "Bluetooth state %u %u %u %u %u %u", words[0],
                 words[1], words[2], words[3], words[4], words[5]);
        // A last word of 1 marks the reset as done, which also stops nicUniEventCoreDump from
        // sending its own control command. Any other value sends 1, waits 10 ms and sends 0.
        if (words[5] == 1) {
            adapter->BtResetDone = 1;
        } else {
            ZqCmdBtCtrl(adapter, 1);
            NdisCommonDelayUs(10000);
            ZqCmdBtCtrl(adapter, 0);
        }
        return true;
    });
}

void nicUniEventPhyIcsRawData(AdapterContext* adapter, std::span<const uint8_t> event) {
    Walk(adapter, __func__, event, [&](uint16_t tag, ByteReader& t) {
        if (tag != 2) return false;
        // The data behind the head is passed on as it is; this handler checks only the tag.
        nicExtUniEventPhyIcsRawData(adapter, t.Tail(kData));
        return true;
    });
}

// Collects a firmware core dump that arrives in pieces over many events. The first piece prepares
// the file and the flags on the adapter, each piece is posted to the file, and the end marker
// clears the progress flag and turns the interrupt back on.
void nicUniEventCoreDump(AdapterContext* adapter, std::span<const uint8_t> event) {
    static constexpr char kBtDump[] = "bt_coredump";
    static constexpr char kRadioStart[] = ";;[RADIOSYS] coredump start";
    static constexpr char kDumpEnd[] = ";coredump end";
    bool ended = false;
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        if (ended) return;
        if (tag != 0) {
            Unhandled(adapter, __func__, tag);
            return;
        }
        if (adapter->CoreDumpInProgress.load() == 0) {
            // The PCIe error interrupt stays off while the firmware dumps.
            HalRegClearBits(adapter, PCIE_MAC_INT_ENABLE, VARNA3X_PCIE_ERROR);
            // While this flag is set, pieces are also echoed to the debug log; the radio start
            // marker clears it.
            adapter->CoreDumpHeaderPending.store(1);
            DiagPostCoreDumpFile(adapter, 1);
            adapter->CoreDumpInProgress.store(1);
            adapter->CoreDumpBytes.store(0);
        }
        const std::span<const uint8_t> data = tlv.subspan(kData);
        const uint32_t length = static_cast<uint32_t>(data.size());
        uint8_t* piece = nullptr;
        if (length == 0 || ALLOC_MEM(adapter, &piece, length, kCopyTag) != STATUS_SUCCESS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: piece of %u bytes dropped", __func__, length);
            ended = true;
            return;
        }
        std::memcpy(piece, data.data(), length);
        const std::string_view text(reinterpret_cast<const char*>(piece), length);
        // Without a zero byte, find returns npos and substr keeps the whole piece. Both views
        // point into piece, so they must not be used after it is freed.
        const std::string_view upToZero = text.substr(0, text.find('\0'));
        // The text up to the first zero must equal the marker exactly. Nothing in this handler
        // clears the flag again, so it also holds for later pieces.
        if (adapter->EnableBtCoredumpExport != 0 && upToZero == kBtDump) {
            adapter->CoreDumpBt.store(1);
        }
        // Since the flag is cleared before the log test below, the marker piece itself is no
        // longer echoed.
        if (text.starts_with(kRadioStart)) adapter->CoreDumpHeaderPending.store(0);
        // The end marker may stand anywhere in the piece. That piece is still posted below, so the
        // file includes it.
        if (text.find(kDumpEnd) != std::string_view::npos) {
            adapter->CoreDumpInProgress.store(0);
            HalRegSetBits(adapter, PCIE_MAC_INT_ENABLE, VARNA3X_PCIE_ERROR);
        }
        if (adapter->CoreDumpHeaderPending.load() != 0) {
            // The view has no terminating zero of its own, so the length is given to the format
            // explicitly.
            DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "core dump: %.*s", static_cast<int>(upToZero.size()),
                     upToZero.data());
        }
        // The file gets the whole piece, including whatever follows a zero byte, unlike the debug
        // log.
        DiagPostCoreDumpBytes(adapter, {piece, length});
        FreeMemoryWithMetaData(piece, length);
        if (adapter->CoreDumpBt.load() != 0 && adapter->BtResetDone != 1) ZqCmdBtCtrl(adapter, 0);
        // The file is closed once the pieces stop coming.
        PlatformCancelTimer(&adapter->CoreDumpTimer, nullptr);
        // Cancelling and arming again with each piece makes the quiet time count from the latest
        // one.
        PlatformArmTimer(adapter->Ports[0], &adapter->CoreDumpTimer, CORE_DUMP_QUIET_MS);
    });
}

namespace {

// Serves events that need no action: the listed tags are traced with their size, while others
// still go through Walk to the count of unhandled tags. To accept a further tag, add it to the
// caller's list.
void TraceOnly(AdapterContext* adapter, const char* name, std::span<const uint8_t> event,
               std::initializer_list<uint16_t> tags) {
    Walk(adapter, name, event, [&](uint16_t tag, ByteReader& t) {
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) return false;
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: tag 0x%04x, %zu bytes", name, tag, t.Size());
        return true;
    });
}

}  // namespace

void nicUniEventStaRec(AdapterContext* adapter, std::span<const uint8_t> event) {
    TraceOnly(adapter, __func__, event, {0, 0x26});
}

void nicUniEventBssER(AdapterContext* adapter, std::span<const uint8_t> event) {
    TraceOnly(adapter, __func__, event, {0});
}

void nicUniCmdEventBF(AdapterContext* adapter, std::span<const uint8_t> event) {
    TraceOnly(adapter, __func__, event, {5, 7});
}
