/*
 * Programs the chip's wake filters and protocol offloads before sleep and works out after a wake
 * what to report to the OS. WoWLANSetPmParameters clears and then reprograms the stored pattern
 * and offload slots, and arms the adapter from the two feature summaries this leaves. Most
 * single-record functions branch on the chip generation: first-generation chips get a control
 * record built here, the others go to the Varna3x functions. After a wake, the marks in a receive
 * descriptor set the reason under WowLock and the frame is saved. WoWIndicateWakeReason then
 * copies both out, resets them and tells the OS with the lock released.
 */
#include "driver/Common/mlme/mlme_wow.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_nlo.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/common/hal_wow.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

// Bit 0 of the registry's capability word gates the set-up and the descriptor checks; without it
// neither does anything.
constexpr uint32_t kCapWakeEnabled = 0x1;
// 38 bytes reach to the end of the TCP destination port of an IPv4 frame without options: 14 + 20
// + 4.
constexpr uint32_t kLegacyMinPattern = 38;
// 34 bytes reach to the end of the IPv4 destination address, the window the newer generation
// prefers.
constexpr uint32_t kNewerMinPattern = 34;
constexpr uint32_t kEtherHeader = 14;
constexpr uint32_t kEtherTypeAt = 12;
constexpr uint32_t kAuthRsna = 6;
constexpr uint32_t kAuthRsnaPsk = 7;

bool OlderGeneration(const AdapterContext* adapter) {
    return ZqCmdIsFirstGenerationChip(adapter->PciDeviceId);
}

// The mask keeps the index below 32, so that the shift in BssBitmap stays defined. Without port 0
// the index is 0.
uint8_t OwnMacIndex(AdapterContext* adapter) {
    PortContext* port0 = adapter->Ports[0];
    return port0 != nullptr ? static_cast<uint8_t>(port0->OwnMacIndex & 0x1F) : 0;
}

// Index 3 gives 0x8. The result is never 0, so callers that mean "off" by an empty bitmap put the
// 0 in themselves.
uint32_t BssBitmap(AdapterContext* adapter) {
    return 1u << OwnMacIndex(adapter);
}

// One control record of the older generation, zeroed, filled and sent.
template <typename Fill>
NTSTATUS SendCtrl(AdapterContext* adapter, uint32_t subType, Fill&& fill) {
    WowCtrlRecord record;
    ByteWriter w(record.Bytes);
    w.U32(0, subType);
    fill(w);
    const NTSTATUS status =
        ZqCmdWoWCtrl(adapter, std::span<const uint8_t, WOW_CTRL_RECORD_SIZE>(record.Bytes));
    // The rekey record carries KCK, KEK and the group key. The wipe comes before the status is
    // looked at, so it also happens when sending failed.
    KeyMaterialWipe(record.Bytes, sizeof(record.Bytes));
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "wake-on-WLAN record %u: 0x%08x", subType,
                 static_cast<uint32_t>(status));
    }
    return status;
}

// Whether the mask marks pattern byte i (one bit per byte, least significant
// bit first); bytes past the pattern or the mask are never marked.
bool Masked(const WowPatternSlot& slot, uint32_t i) {
    if (i >= slot.PatternLength || i / 8 >= slot.MaskLength || i / 8 >= WOW_MASK_MAX) return false;
    // Pattern byte 12, the first of the EtherType, is bit 4 of mask byte 1.
    return ((slot.Mask[i / 8] >> (i % 8)) & 1) != 0;
}

// Reads network order: the bytes 08 00 give 0x0800. It checks no length itself; both callers run
// FilterInputOk first, whose minimum lies well past byte 13.
uint16_t EtherType(const WowPatternSlot& slot) {
    return static_cast<uint16_t>((slot.Pattern[kEtherTypeAt] << 8) |
                                 slot.Pattern[kEtherTypeAt + 1]);
}

// The 4 pattern bytes of window `index` (counted from the Ethernet
// payload); bytes past the pattern read 0.
uint32_t Window(const WowPatternSlot& slot, uint32_t index) {
    // The first byte lands in the lowest 8 bits. Window 5 is frame bytes 34 to 37; if they hold 00
    // 50 01 BB (ports 80 and 443), the value is 0xBB015000.
    uint32_t value = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t at = kEtherHeader + 4 * index + k;
        if (at < slot.PatternLength) value |= static_cast<uint32_t>(slot.Pattern[at]) << (8 * k);
    }
    return value;
}

// The pattern and mask describe a filter of at least `minimum` bytes.
bool FilterInputOk(const WowPatternSlot& slot, uint32_t minimum) {
    // The last condition asks for a mask bit for each pattern byte: a pattern of 38 bytes needs at
    // least 5 mask bytes.
    return slot.PatternLength >= minimum && slot.PatternLength <= WOW_PATTERN_MAX &&
           slot.MaskLength != 0 && slot.MaskLength <= WOW_MASK_MAX &&
           slot.MaskLength * 8 >= slot.PatternLength;
}

// Stores the window; another bitmap slot in use with the same window makes
// the reported offset 255.
uint32_t StoreWindow(AdapterContext* adapter, uint32_t slotIndex, uint32_t index, uint32_t value,
                     uint32_t reportedForZero) {
    // The window is stored in the slot even if it clashes, because later slots are compared with
    // what is stored here. Only the slot being set gets the "no window" answer; the one that had
    // the window first keeps it.
    WowPatternSlot& slot = adapter->WowPatterns[slotIndex];
    slot.HwFilterOffset = index;
    slot.HwFilterValue = value;
    for (uint32_t i = 0; i < WOW_PATTERN_SLOTS; ++i) {
        const WowPatternSlot& other = adapter->WowPatterns[i];
        if (i == slotIndex || other.Valid == 0 || other.Type != WOW_TYPE_BITMAP) continue;
        if (other.HwFilterOffset == index && other.HwFilterValue == value) {
            return WOW_NO_FILTER_WINDOW;
        }
    }
    // The two generations differ on window 0. The older one passes WOW_NO_FILTER_WINDOW, as 0
    // means nothing was found there; the newer one passes 0 and so uses window 0 as a real offset.
    return index == 0 ? reportedForZero : index;
}

void FreePatternSlot(AdapterContext* adapter, uint32_t i) {
    WowPatternSlot& slot = adapter->WowPatterns[i];
    // The type has to be read before the slot is reset, since the switch below picks the kind bit
    // to clear by it.
    const uint32_t type = slot.Type;
    slot = WowPatternSlot{};
    if (adapter->WowPatternCount != 0) adapter->WowPatternCount--;
    switch (type) {
        case WOW_TYPE_MAGIC:
            adapter->WowPatternKinds &= ~WOW_KIND_MAGIC;
            adapter->WowMagicPatternId = 0;
            break;
        case WOW_TYPE_BITMAP:
            adapter->WowPatternKinds &= ~WOW_KIND_BITMAP;
            break;
        case WOW_TYPE_IPV4_SYN:
            adapter->WowPatternKinds &= ~WOW_KIND_IPV4_SYN;
            break;
        case WOW_TYPE_IPV6_SYN:
            adapter->WowPatternKinds &= ~WOW_KIND_IPV6_SYN;
            break;
        default:
            break;
    }
}

// A type not listed here counts as not enabled, so such a slot is never sent.
bool PatternKindEnabled(uint32_t type, uint32_t enabled) {
    switch (type) {
        case WOW_TYPE_MAGIC:
            return (enabled & os::wdi::WDI_PM_WOL_MAGIC_PACKET) != 0;
        case WOW_TYPE_BITMAP:
            return (enabled & os::wdi::WDI_PM_WOL_BITMAP) != 0;
        case WOW_TYPE_IPV4_SYN:
            return (enabled & os::wdi::WDI_PM_WOL_IPV4_TCP_SYN) != 0;
        case WOW_TYPE_IPV6_SYN:
            return (enabled & os::wdi::WDI_PM_WOL_IPV6_TCP_SYN) != 0;
        default:
            return false;
    }
}

NTSTATUS SendPattern(AdapterContext* adapter, uint32_t i, const WowPatternSlot& slot,
                     uint32_t* summary) {
    // The summary bit is set before the send. That does no harm on failure, because
    // WowSetWakeupPatterns then returns without storing the summary.
    switch (slot.Type) {
        case WOW_TYPE_MAGIC:
            *summary |= 0x1;
            return WowMagicPktConfig(adapter, 1);
        case WOW_TYPE_BITMAP:
            *summary |= 0x2;
            // Both lengths are cut to the maximum of a slot, so that the spans cannot run past its
            // arrays.
            return WowBitmapConfig(adapter, i, {slot.Mask, std::min(slot.MaskLength, WOW_MASK_MAX)},
                                   {slot.Pattern, std::min(slot.PatternLength, WOW_PATTERN_MAX)});
        case WOW_TYPE_IPV4_SYN:
        case WOW_TYPE_IPV6_SYN: {
            const uint8_t ipv6 = slot.Type == WOW_TYPE_IPV6_SYN ? 1 : 0;
            *summary |= ipv6 != 0 ? 0x8 : 0x4;
            return WowHwPatternConfig(adapter, 1, ipv6, slot.SourceAddress, slot.DestinationAddress,
                                      slot.SourcePort, slot.DestinationPort);
        }
        default:
            return STATUS_SUCCESS;
    }
}

}  // namespace

// Returns WOW_PATTERN_SLOTS, which is no valid index, when nothing is free. The slot is not
// reserved by this call; it stays free until its Valid mark is set.
uint32_t SearchFreePatternID(AdapterContext* adapter) {
    // The two TCP SYN slots are never handed out: a later SYN filter would
    // overwrite what another kind stored there.
    for (uint32_t i = 0; i < WOW_OS_PATTERN_SLOTS; ++i) {
        if (adapter->WowPatterns[i].Valid == 0) return i;
    }
    return WOW_PATTERN_SLOTS;
}

// Like SearchFreePatternID, with WOW_PROTOCOL_SLOTS as the answer for a full table.
uint32_t SearchFreeProtocolID(AdapterContext* adapter) {
    for (uint32_t i = 0; i < WOW_PROTOCOL_SLOTS; ++i) {
        if (adapter->WowProtocols[i].Valid == 0) return i;
    }
    return WOW_PROTOCOL_SLOTS;
}

// ---------------------------------------------------------------- single records

NTSTATUS WowMagicPktConfig(AdapterContext* adapter, uint8_t enable) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (!OlderGeneration(adapter)) return WowMagicPktConfigVarna3x(adapter, enable);
    // An empty BSS bitmap switches the magic packet off; the record gets no separate enable field.
    const uint32_t bitmap = enable != 0 ? BssBitmap(adapter) : 0;
    return SendCtrl(adapter, WOW_CTRL_MAGIC, [&](ByteWriter& w) { w.U32(4, bitmap); });
}

NTSTATUS WowBitmapConfig(AdapterContext* adapter, uint32_t slot, std::span<const uint8_t> mask,
                         std::span<const uint8_t> pattern) {
    if (adapter == nullptr || slot >= WOW_PATTERN_SLOTS) return STATUS_UNSUCCESSFUL;
    // Only the slot number goes on to the newer generation; mask and pattern are not handed over.
    if (!OlderGeneration(adapter)) return WowBitmapConfigVarna3x(adapter, slot);
    uint32_t offset = WOW_NO_FILTER_WINDOW;
    // The status is left unread: for a pattern without a usable window the offset stays
    // WOW_NO_FILTER_WINDOW and the record is still sent. The window comes from the stored slot,
    // not from the spans, so both must describe the same pattern.
    WoWLANHwFilterOffset(adapter, slot, &offset);
    const size_t maskBytes = std::min<size_t>(mask.size(), WOW_MASK_MAX);
    const size_t patternBytes = std::min<size_t>(pattern.size(), WOW_PATTERN_MAX);
    return SendCtrl(adapter, WOW_CTRL_BITMAP, [&](ByteWriter& w) {
        w.U32(4, slot);
        w.U32(8, 1);
        w.U32(12, BssBitmap(adapter));
        w.U32(16, offset);
        w.U32(28, static_cast<uint32_t>(patternBytes));
        w.Bytes(32, mask.first(maskBytes));
        w.Bytes(48, pattern.first(patternBytes));
    });
}

// Takes the bitmap filter of one slot out of the chip, not all of them. The stored slot stays as
// it is, so the pattern can be sent again later.
NTSTATUS WowRemoveAllPatterns(AdapterContext* adapter, uint32_t slot) {
    if (adapter == nullptr || slot >= WOW_PATTERN_SLOTS) return STATUS_UNSUCCESSFUL;
    if (!OlderGeneration(adapter)) return WowRemoveBitmapVarna3x(adapter, slot);
    return SendCtrl(adapter, WOW_CTRL_BITMAP, [&](ByteWriter& w) {
        w.U32(4, slot);
        w.U32(8, 0);
        w.U32(12, BssBitmap(adapter));
    });
}

NTSTATUS WowHwPatternConfig(AdapterContext* adapter, uint8_t enable, uint8_t ipv6,
                            const uint8_t* source, const uint8_t* destination, uint16_t sourcePort,
                            uint16_t destinationPort) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (!OlderGeneration(adapter)) {
        return WowIpConfigVarna3x(adapter, enable, ipv6, source, destination, sourcePort,
                                  destinationPort);
    }
    // The address fields at 32 and 48 lie 16 bytes apart, so an IPv6 source fills its field
    // exactly. An IPv4 address uses the first 4 bytes and the rest stays zero, as does the whole
    // field for a null pointer.
    const size_t n = ipv6 != 0 ? 16 : 4;
    return SendCtrl(adapter, WOW_CTRL_TCP_SYN, [&](ByteWriter& w) {
        w.U32(4, ipv6 != 0 ? 1 : 0);
        w.U32(8, enable != 0 ? 1 : 0);
        w.U32(12, BssBitmap(adapter));
        w.U32(16, 1);
        w.U32(20, 1);
        w.U32(24, sourcePort);
        w.U32(28, destinationPort);
        if (source != nullptr) w.Bytes(32, {source, n});
        if (destination != nullptr) w.Bytes(48, {destination, n});
    });
}

NTSTATUS WowARPOffloadConfig(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                             const uint8_t remote[4], const uint8_t host[4]) {
    (void)remote;
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (!OlderGeneration(adapter)) {
        // bssIndex matters only on this path; the control record of the older generation names the
        // BSS by BssBitmap instead.
        return WowARPOffloadConfigVarna3x(adapter, enable, bssIndex, host);
    }
    return SendCtrl(adapter, WOW_CTRL_ARP_NS, [&](ByteWriter& w) {
        // ARP and neighbour solicitation share one record type. This word tells them apart: 0
        // here, 1 in WowProtocolOffloadConfig.
        w.U32(4, 0);
        w.U32(8, enable != 0 ? 1 : 0);
        w.U32(12, BssBitmap(adapter));
        w.U32(16, 0);
        w.U32(20, 7);
        // The address goes in only when switching on; the record that switches off carries zeros
        // there.
        if (enable != 0 && host != nullptr) w.Bytes(32, {host, 4});
    });
}

NTSTATUS WowProtocolOffloadConfig(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                                  const uint8_t*, const uint8_t*, const uint8_t* target) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (!OlderGeneration(adapter)) {
        // Of the three addresses only the target is used, on either generation, and it is null
        // when switching off.
        return WowNSOffloadConfigVarna3x(adapter, enable, bssIndex, nullptr,
                                         enable != 0 ? target : nullptr);
    }
    return SendCtrl(adapter, WOW_CTRL_ARP_NS, [&](ByteWriter& w) {
        w.U32(4, 1);
        w.U32(8, enable != 0 ? 1 : 0);
        w.U32(12, BssBitmap(adapter));
        w.U32(16, 1);
        w.U32(20, 7);
        if (enable != 0 && target != nullptr) w.Bytes(32, {target, 16});
    });
}

// kck and kek must each point to at least WOW_KEY_MAX readable bytes, whatever the length of the
// real key, because both paths take that many.
NTSTATUS WowSecuritySetting(AdapterContext* adapter, PortContext* port, const uint8_t* kck,
                            const uint8_t* kek, const uint8_t replayCounter[8]) {
    if (adapter == nullptr || port == nullptr || kck == nullptr || kek == nullptr ||
        replayCounter == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!OlderGeneration(adapter)) {
        return WowSecuritySettingVarna3x(adapter, 1, port, {kck, WOW_KEY_MAX}, {kek, WOW_KEY_MAX},
                                         replayCounter);
    }
    const uint32_t algorithm = port->Cipher.AuthAlgorithm;
    // The peer entry's own key bytes are not kept by this driver (the
    // firmware holds the pairwise key); that field stays zero.
    return SendCtrl(adapter, WOW_CTRL_GTK, [&](ByteWriter& w) {
        w.U32(4, algorithm == kAuthRsna || algorithm == kAuthRsnaPsk ? 1 : 0);
        w.Bytes(8, {kck, WOW_KEY_MAX});
        w.Bytes(24, {kek, WOW_KEY_MAX});
        w.Bytes(56, {adapter->WowGroupKey, 16});
        // The counter is written back to front: replayCounter[7] goes to byte 72 and
        // replayCounter[0] to byte 79. A counter ending in 05 therefore starts with 05 in the
        // record.
        for (uint32_t i = 0; i < 8; ++i) w.U8(72 + i, replayCounter[7 - i]);
        w.U32(80, 1);
        w.U32(88, OwnMacIndex(adapter));
    });
}

NTSTATUS WowConfigSuspendMode(AdapterContext* adapter, uint8_t enable) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (enable != 0) {
        // Forgets the previous wake before a new sleep. WoWLANWakePacketProcess keeps a frame only
        // while the saved length is 0, so an old packet left here would block the next one.
        NdisAcquireSpinLock(&adapter->WowLock);
        adapter->WowWakePacketLength = 0;
        adapter->WowWakeReason = WOW_REASON_NONE;
        adapter->WowWakeMatchType = 0;
        adapter->WowWakeMatchIndex = 0;
        NdisReleaseSpinLock(&adapter->WowLock);
    }
    const uint32_t bitmap = enable != 0 ? BssBitmap(adapter) : 0;
    return SendCtrl(adapter, WOW_CTRL_SUSPEND, [&](ByteWriter& w) {
        w.U32(4, 16);
        w.U32(8, bitmap);
    });
}

NTSTATUS WowGpioConfig(AdapterContext* adapter, uint8_t enable) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = ZqCmdWoWGPIOCfg(adapter, enable);
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "wake GPIO %u: 0x%08x", enable,
             static_cast<uint32_t>(status));
    return status;
}

// ---------------------------------------------------------------- filter windows

NTSTATUS WoWLANHwFilterOffset(AdapterContext* adapter, uint32_t slotIndex, uint32_t* offset) {
    if (adapter == nullptr || offset == nullptr || slotIndex >= WOW_PATTERN_SLOTS) {
        return STATUS_UNSUCCESSFUL;
    }
    // Picks one window of 4 bytes, counted from the Ethernet payload, for a bitmap pattern. The
    // status only tells whether the pattern was usable: a clash with another slot also returns
    // success, with WOW_NO_FILTER_WINDOW as the offset.
    WowPatternSlot& slot = adapter->WowPatterns[slotIndex];
    *offset = WOW_NO_FILTER_WINDOW;
    if (!FilterInputOk(slot, kLegacyMinPattern)) return STATUS_UNSUCCESSFUL;
    const uint16_t type = EtherType(slot);
    // The EtherType counts only if the mask marks its first byte; otherwise the pattern says
    // nothing about the protocol.
    const bool typed = Masked(slot, kEtherTypeAt);
    // Byte 36 is the TCP destination port behind an IPv4 header of 20 bytes (14 + 20 + 2); byte 56
    // below is the same behind the 40-byte IPv6 header.
    const bool ipv4 = typed && type == 0x0800 && Masked(slot, 36);
    const bool ipv6 = typed && type == 0x86DD && Masked(slot, 56);
    bool portsEqual = false;
    if (ipv4 || ipv6) {
        const uint32_t source = ipv4 ? 34 : 54;
        const uint32_t destination = ipv4 ? 36 : 56;
        if (destination + 2 <= slot.PatternLength &&
            std::memcmp(slot.Pattern + source, slot.Pattern + destination, 2) != 0) {
            // Windows 5 and 10 start at frame bytes 34 and 54, so each covers the source and
            // destination port together.
            const uint32_t index = ipv4 ? 5 : 10;
            *offset =
                StoreWindow(adapter, slotIndex, index, Window(slot, index), WOW_NO_FILTER_WINDOW);
            return STATUS_SUCCESS;
        }
        // Also reached when the pattern ends within the destination port, which can only be an
        // IPv6 pattern of 57 bytes.
        portsEqual = true;
    }
    // The search starts right behind the ports: 24 is frame byte 38 and 44 is frame byte 58. The
    // 20 added below moves the start to byte 58 for IPv4 and 78 for IPv6.
    uint32_t h = typed && type == 0x86DD ? 44 : 24;
    if (portsEqual && ((ipv4 && slot.PatternLength > 44) || (ipv6 && slot.PatternLength > 64))) {
        h += 20;
    }
    uint32_t index = 0;
    for (; kEtherHeader + h < slot.PatternLength; ++h) {
        if (Masked(slot, kEtherHeader + h)) {
            // Rounds down to the window that holds the marked byte: byte 41 is h = 27, so window
            // 6, which covers bytes 38 to 41.
            index = h / 4;
            break;
        }
    }
    // The search starts at 24, so a window it finds is at least 6. Index 0 can thus stand for
    // "nothing marked".
    const uint32_t value = index != 0 ? Window(slot, index) : 0;
    *offset = StoreWindow(adapter, slotIndex, index, value, WOW_NO_FILTER_WINDOW);
    return STATUS_SUCCESS;
}

NTSTATUS WoWLANVarna3xHwFilterOffset(AdapterContext* adapter, uint32_t slotIndex,
                                     uint32_t* offset) {
    if (adapter == nullptr || offset == nullptr || slotIndex >= WOW_PATTERN_SLOTS) {
        return STATUS_UNSUCCESSFUL;
    }
    WowPatternSlot& slot = adapter->WowPatterns[slotIndex];
    *offset = WOW_NO_FILTER_WINDOW;
    if (!FilterInputOk(slot, kNewerMinPattern)) return STATUS_UNSUCCESSFUL;
    const uint16_t type = EtherType(slot);
    const bool ip = type == 0x0800 || type == 0x86DD;
    uint32_t index = 0;
    uint32_t value = 0;
    if (Masked(slot, kEtherTypeAt)) {
        // Bytes 30 and 38 are the first of the IPv4 and IPv6 destination address. Windows 4 and 6
        // start exactly there. With neither marked, window 0 is taken, which is bytes 14 to 17.
        if (type == 0x0800 && Masked(slot, 30)) {
            index = 4;
        } else if (type == 0x86DD && Masked(slot, 38)) {
            index = 6;
        }
        value = Window(slot, index);
    }
    // Only patterns that are not IP fall back to the search; an IP pattern keeps its window even
    // if the value is 0.
    if (value == 0 && !ip) {
        index = 0;
        for (uint32_t group = 0; kEtherHeader + 4 * group < slot.PatternLength; ++group) {
            uint32_t v = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t at = kEtherHeader + 4 * group + k;
                // Only marked bytes enter the value. A group whose marked bytes are all zero looks
                // like an unmarked one and is passed over.
                if (Masked(slot, at)) v |= static_cast<uint32_t>(slot.Pattern[at]) << (8 * k);
            }
            if (v != 0) {
                index = group;
                value = v;
                break;
            }
        }
    }
    *offset = StoreWindow(adapter, slotIndex, index, value, 0);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- programming

void WowClearWakeupPatterns(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // With no pattern stored, nothing is sent to the chip.
    if (adapter->WowPatternCount == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "no wake pattern to clear");
        return;
    }
    for (uint32_t i = 0; i < WOW_PATTERN_SLOTS; ++i) {
        WowPatternSlot& slot = adapter->WowPatterns[i];
        if (slot.Valid == 0) continue;
        NTSTATUS status = STATUS_SUCCESS;
        switch (slot.Type) {
            case WOW_TYPE_MAGIC:
                status = WowMagicPktConfig(adapter, 0);
                break;
            case WOW_TYPE_BITMAP:
                status = WowRemoveAllPatterns(adapter, i);
                // The stored window goes with the filter. Otherwise StoreWindow would compare the
                // windows of the next programming with those of slots that have not been sent
                // again yet.
                slot.HwFilterOffset = 0;
                slot.HwFilterValue = 0;
                break;
            case WOW_TYPE_IPV4_SYN:
            case WOW_TYPE_IPV6_SYN:
                status = WowHwPatternConfig(adapter, 0, slot.Type == WOW_TYPE_IPV6_SYN ? 1 : 0,
                                            slot.SourceAddress, slot.DestinationAddress,
                                            slot.SourcePort, slot.DestinationPort);
                break;
            default:
                break;
        }
        // A failure is only traced, so that the remaining slots are still cleared.
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "clearing wake slot %u: 0x%08x", i,
                     static_cast<uint32_t>(status));
        }
    }
}

void WowSetWakeupPatterns(AdapterContext* adapter, const os::wdi::WdiPmParameters& params) {
    if (adapter == nullptr) return;
    uint32_t summary = 0;
    if (adapter->WowPatternCount == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "no wake pattern stored");
    } else {
        for (uint32_t i = 0; i < WOW_PATTERN_SLOTS; ++i) {
            const WowPatternSlot& slot = adapter->WowPatterns[i];
            // A slot whose kind the OS has not enabled is skipped but stays stored, ready for a
            // later call that enables it.
            if (slot.Valid == 0 ||
                !PatternKindEnabled(slot.Type, params.EnabledWoLPacketPatterns)) {
                continue;
            }
            // The spans and addresses passed down point into this copy, while the window search
            // writes its result to the slot in the table.
            const WowPatternSlot copy = slot;
            if (SendPattern(adapter, i, copy, &summary) != STATUS_SUCCESS) {
                DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "wake slot %u not programmed: freed", i);
                // The first failure ends the programming: the slot is lost, later slots are not
                // sent and WowWakeFeatures keeps the 0 that WoWLANSetPmParameters gave it.
                FreePatternSlot(adapter, i);
                return;
            }
        }
    }
    // Translates the remaining OS bits into the driver's own summary, also when no pattern is
    // stored. Patterns 0x10200 with media event 0x1 add 0x10, 0x20 and 0x100, together 0x130.
    // WoWLANSetPmParameters tests the 0x100 again when it arms.
    const uint32_t patterns = params.EnabledWoLPacketPatterns;
    if ((patterns & 0x10000) != 0) summary |= 0x10;
    if ((patterns & 0x200) != 0) summary |= 0x20;
    if ((patterns & 0x800) != 0) summary |= 0x40;
    if ((params.WakeUpFlags & 0x2) != 0) summary |= 0x800;
    const uint32_t media = params.MediaSpecificWakeUpEvents;
    if ((media & 0x1) != 0) summary |= 0x100;
    if ((media & 0x2) != 0) summary |= 0x80;
    if ((media & 0x4) != 0) summary |= 0x400;
    if ((media & 0x8) != 0) summary |= 0x200;
    adapter->WowWakeFeatures = summary;
}

void WowClearProtocolOffloadPatterns(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "offloads: no port 0");
        return;
    }
    const uint8_t bss = GetPortBssIndex(adapter, port0);
    static const uint8_t kNone[16] = {};
    for (const WowProtocolSlot& slot : adapter->WowProtocols) {
        // The type alone decides here, not what the OS enables now, so an offload that is no
        // longer wanted is switched off too.
        if (slot.Valid == 0) continue;
        if (slot.Type == WOW_OFFLOAD_ARP) {
            WowARPOffloadConfig(adapter, 0, bss, slot.Ipv4[0], slot.Ipv4[1]);
        } else if (slot.Type == WOW_OFFLOAD_NS) {
            WowProtocolOffloadConfig(adapter, 0, bss, kNone, kNone, kNone);
        }
    }
}

void WowSetProtocolOffloadPatterns(AdapterContext* adapter,
                                   const os::wdi::WdiPmParameters& params) {
    if (adapter == nullptr) return;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr || adapter->WowOffloadCount == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "no offload to program");
        return;
    }
    const uint8_t bss = GetPortBssIndex(adapter, port0);
    // A bit in this summary stands for an offload that is stored and enabled; the results of the
    // sends do not enter it.
    uint32_t summary = 0;
    const uint32_t enabled = params.EnabledProtocolOffloads;
    for (const WowProtocolSlot& slot : adapter->WowProtocols) {
        if (slot.Valid == 0) continue;
        if (slot.Type == WOW_OFFLOAD_GTK && (enabled & os::wdi::WDI_PM_OFFLOAD_RSN_REKEY) != 0) {
            summary |= 0x1;
            WowSecuritySetting(adapter, port0, slot.Kck, slot.Kek, slot.ReplayCounter);
        } else if (slot.Type == WOW_OFFLOAD_ARP && (enabled & os::wdi::WDI_PM_OFFLOAD_ARP) != 0) {
            summary |= 0x2;
            WowARPOffloadConfig(adapter, 1, bss, slot.Ipv4[0], slot.Ipv4[1]);
        } else if (slot.Type == WOW_OFFLOAD_NS && (enabled & os::wdi::WDI_PM_OFFLOAD_NS) != 0) {
            summary |= 0x4;
            WowProtocolOffloadConfig(adapter, 1, bss, slot.Ipv6[0], slot.Ipv6[1], slot.Ipv6[2]);
        }
    }
    adapter->WowOffloadFeatures = summary;
}

// ---------------------------------------------------------------- set-up and arming

void WoWLANInitialization(AdapterContext* adapter) {
    // Without the wake capability the limits and the slot tables are left untouched.
    if (adapter == nullptr || (adapter->Registry.WakeUpCapabilities & kCapWakeEnabled) == 0) {
        return;
    }
    WowLimits& l = adapter->WowLimit;
    // What the OS can store: its own slots and the two TCP SYN filters.
    l.PatternCount = WOW_OS_PATTERN_SLOTS + 2;
    l.MaxPatternSize = WOW_PATTERN_MAX;
    l.MaxPatternOffset = 1024;
    l.WakePacketSaveBuffer = 1024;
    l.ArpIpv4Addresses = 1;
    // The firmware answers for one target address (its record holds one).
    l.NsIpv6Addresses = 1;
    l.MinMagicPacketState = 4;
    l.MinPatternState = 4;
    l.MinLinkChangeState = 4;
    // Starts with empty tables, so no slot is in use before the OS adds one.
    WoWLANRelease(adapter);
    if (adapter->Registry.NLOEnable != 0) NloStateInit(adapter);
}

// Empties the stored side only. The two clear functions work from slots still marked valid, so
// filters that must leave the chip have to be cleared before this call.
void WoWLANRelease(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    for (WowProtocolSlot& slot : adapter->WowProtocols) {
        // Rekey slots hold KCK and KEK, so the bytes are wiped before the slot returns to its
        // defaults.
        KeyMaterialWipe(&slot, sizeof(slot));
        slot = WowProtocolSlot{};
    }
    for (WowPatternSlot& slot : adapter->WowPatterns) slot = WowPatternSlot{};
    adapter->WowPatternCount = 0;
    adapter->WowOffloadCount = 0;
    adapter->WowPatternKinds = 0;
    adapter->WowMagicPatternId = 0;
}

void WoWLANNdisPmCapabilitiesInitialization(AdapterContext* adapter,
                                            os::wdi::WdiPmCapabilities* caps) {
    if (adapter == nullptr || caps == nullptr) return;
    *caps = os::wdi::WdiPmCapabilities{};
    caps->AttributeFlags = 1u << 7;
    caps->Flags = 0x1;
    const uint32_t c = adapter->Registry.WakeUpCapabilities;
    // Capability bits and OS flags are ordered differently, so each is mapped on its own. A
    // capability word with bits 1 and 2 set (0x6) gives the packet patterns 0x2 and 0x1, together
    // 0x3.
    auto bit = [c](uint32_t n) { return ((c >> n) & 1) != 0; };
    if (bit(2)) caps->SupportedWoLPacketPatterns |= 0x1;
    if (bit(1)) caps->SupportedWoLPacketPatterns |= 0x2;
    if (bit(3)) caps->SupportedWoLPacketPatterns |= 0x4;
    if (bit(4)) caps->SupportedWoLPacketPatterns |= 0x8;
    if (bit(6)) caps->SupportedWoLPacketPatterns |= 0x200;
    if (bit(7)) caps->SupportedWoLPacketPatterns |= 0x800;
    if (bit(5)) caps->SupportedWoLPacketPatterns |= 0x10000;
    if (bit(14)) caps->SupportedProtocolOffloads |= 0x1;
    if (bit(15)) caps->SupportedProtocolOffloads |= 0x2;
    if (bit(16)) caps->SupportedProtocolOffloads |= 0x80;
    if (bit(13)) caps->SupportedWakeUpEvents |= 0x1;
    if (bit(12)) caps->SupportedWakeUpEvents |= 0x2;
    if (bit(9)) caps->MediaSpecificWakeUpEvents |= 0x1;
    if (bit(8)) caps->MediaSpecificWakeUpEvents |= 0x2;
    if (bit(11)) caps->MediaSpecificWakeUpEvents |= 0x4;
    if (bit(10)) caps->MediaSpecificWakeUpEvents |= 0x8;
    // These limits are filled in by WoWLANInitialization, which therefore has to run before the
    // capabilities are reported.
    const WowLimits& l = adapter->WowLimit;
    caps->NumTotalWoLPatterns = l.PatternCount;
    caps->MaxWoLPatternSize = l.MaxPatternSize;
    caps->MaxWoLPatternOffset = l.MaxPatternOffset;
    caps->MaxWoLPacketSaveBuffer = l.WakePacketSaveBuffer;
    caps->NumArpOffloadIPv4Addresses = l.ArpIpv4Addresses;
    caps->NumNSOffloadIPv6Addresses = l.NsIpv6Addresses;
    caps->MinMagicPacketWakeUp = l.MinMagicPacketState;
    caps->MinPatternWakeUp = l.MinPatternState;
    caps->MinLinkChangeWakeUp = l.MinLinkChangeState;
}

NTSTATUS WoWLANSetPmParameters(AdapterContext* adapter, const os::wdi::WdiPmParameters& params) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // With the radio off nothing is sent to the chip: the adapter is disarmed and the OS gets
    // success.
    if ((adapter->AdapterFlags.load() & AF_RADIO_OFF) != 0) {
        adapter->WowArmed.store(0);
        return STATUS_SUCCESS;
    }
    // Both summaries start from 0 because the set functions may return early without storing one.
    // The arming decision below would otherwise rest on the previous call.
    adapter->WowWakeFeatures = 0;
    adapter->WowOffloadFeatures = 0;
    // A frame's descriptor may name the wake from now on.
    std::atomic_ref<uint32_t>(adapter->WowWakeEventFlags).fetch_or(1);
    // Clearing comes first, since the OS may now enable fewer kinds than before. The set functions
    // only add, so the filters of a dropped kind would stay in the chip.
    WowClearWakeupPatterns(adapter);
    WowClearProtocolOffloadPatterns(adapter);
    WowSetWakeupPatterns(adapter, params);
    WowSetProtocolOffloadPatterns(adapter, params);
    PortContext* port0 = adapter->Ports[0];
    const bool connected = port0 != nullptr && MlmeCntlPortConnected(port0);
    const bool programmed = adapter->WowWakeFeatures != 0 || adapter->WowOffloadFeatures != 0;
    // Normally arming needs a connected port and at least one feature. The exception is a running
    // network list offload with summary bit 0x100, which needs no connection.
    if ((connected && programmed) ||
        (adapter->NloOn != 0 && (adapter->WowWakeFeatures & 0x100) != 0)) {
        adapter->WowArmed.store(1);
    } else if (!connected) {
        adapter->WowArmed.store(0);
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "wake on WLAN %s: wake 0x%x, offloads 0x%x",
             adapter->WowArmed.load() != 0 ? "armed" : "not armed", adapter->WowWakeFeatures,
             adapter->WowOffloadFeatures);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the wake

void WowSetWakeReason(AdapterContext* adapter, uint32_t reason) {
    if (adapter == nullptr) return;
    NdisAcquireSpinLock(&adapter->WowLock);
    adapter->WowWakeReason = reason;
    NdisReleaseSpinLock(&adapter->WowLock);
}

// If several marks are set, the first in the order magic, bitmap, IPv4 SYN, IPv6 SYN wins. Magic
// leaves the index at 0, as its pattern id is kept in WowMagicPatternId. The adapter is not
// checked for null here, so callers do that first.
bool WoWLANRecordPacketWake(AdapterContext* adapter, const WowPacketMarks& marks) {
    uint32_t type = 0;
    uint32_t index = 0;
    if (marks.Magic) {
        type = WOW_TYPE_MAGIC;
    } else if (marks.Bitmap) {
        type = WOW_TYPE_BITMAP;
        index = marks.BitmapIndex;
    } else if (marks.Ipv4Syn) {
        type = WOW_TYPE_IPV4_SYN;
        index = WOW_IPV4_SYN_SLOT;
    } else if (marks.Ipv6Syn) {
        type = WOW_TYPE_IPV6_SYN;
        index = WOW_IPV6_SYN_SLOT;
    } else {
        return false;
    }
    // Reason, type and index change under one hold of the lock, so WoWIndicateWakeReason cannot
    // see a type with the index of another wake.
    NdisAcquireSpinLock(&adapter->WowLock);
    adapter->WowWakeReason = WOW_REASON_PACKET;
    adapter->WowWakeMatchType = type;
    adapter->WowWakeMatchIndex = index;
    NdisReleaseSpinLock(&adapter->WowLock);
    return true;
}

bool OspreyWoWLANWakePacketCheck(AdapterContext* adapter, uint32_t word4) {
    if (adapter == nullptr || (adapter->Registry.WakeUpCapabilities & kCapWakeEnabled) == 0) {
        return false;
    }
    // Bit 13 marks magic, 21 an IPv4 SYN and 22 an IPv6 SYN. Any of bits 14 to 18 marks a bitmap,
    // whose index is bits 15 to 18: word4 0x1C000 is bitmap 3.
    return WoWLANRecordPacketWake(
        adapter, {(word4 & (1u << 13)) != 0, (word4 & (0x1Fu << 14)) != 0, (word4 >> 15) & 0xF,
                  (word4 & (1u << 21)) != 0, (word4 & (1u << 22)) != 0});
}

bool WoWLANWakePacketValid(AdapterContext* adapter, uint32_t word4) {
    if (adapter == nullptr || (adapter->Registry.WakeUpCapabilities & kCapWakeEnabled) == 0) {
        return false;
    }
    // Tests the same bits as OspreyWoWLANWakePacketCheck (13, 14 to 18, 21 and 22) but records
    // nothing.
    return (word4 & (0x2000u | 0x7C000u | 0x600000u)) != 0;
}

// Takes no lock itself; WoWIndicateWakeReason calls it with WowLock held. The two media reasons do
// not count as pending here.
bool WoWWakeReasonPending(AdapterContext* adapter) {
    const uint32_t reason = adapter->WowWakeReason;
    return reason != WOW_REASON_NONE && reason != WOW_REASON_MEDIA_DISCONNECT &&
           reason != WOW_REASON_MEDIA_CONNECT;
}

bool WoWLANWakePacketProcess(AdapterContext* adapter, std::span<const uint8_t> frame) {
    if (adapter == nullptr || adapter->Ports[0] == nullptr) return false;
    if (frame.empty() || frame.size() > WOW_WAKE_PACKET_MAX) return false;
    NdisAcquireSpinLock(&adapter->WowLock);
    // Only the first frame after a packet wake is kept. Later ones are turned away until the saved
    // one has been indicated or a new suspend clears it.
    const bool keep =
        adapter->WowWakeReason == WOW_REASON_PACKET && adapter->WowWakePacketLength == 0;
    if (keep) {
        std::memcpy(adapter->WowWakePacket, frame.data(), frame.size());
        adapter->WowWakePacketLength = static_cast<uint32_t>(frame.size());
    }
    NdisReleaseSpinLock(&adapter->WowLock);
    if (!keep) return false;
    // WoWIndicateWakeReason takes WowLock itself and an NDIS spin lock cannot be taken twice by
    // its holder, so the lock has to be released by now.
    WoWIndicateWakeReason(adapter, adapter->Ports[0]);
    return true;
}

void WoWLANCheckWakeFrame(AdapterContext* adapter, std::span<const uint8_t> descriptor,
                          bool newerGeneration, std::span<const uint8_t> frame) {
    if (adapter == nullptr) return;
    ByteReader r(descriptor);
    bool recorded = false;
    if (newerGeneration) {
        // Offsets are in bytes: words 6 and 7 are at 24 and 28, word 4 of the older layout is at
        // 16. r.Ok() is asked before the words are judged, so a descriptor that is too short
        // records no wake.
        const uint32_t word6 = r.U32(24);
        const uint32_t word7 = r.U32(28);
        recorded = r.Ok() && Varna3xWoWLANWakePacketCheck(adapter, word6, word7);
    } else {
        const uint32_t word4 = r.U32(16);
        recorded = r.Ok() && OspreyWoWLANWakePacketCheck(adapter, word4);
    }
    if (!recorded) return;
    // The pending mark goes as soon as a wake is recorded, even if the frame itself is then
    // refused.
    adapter->WowWakePending.store(0);
    WoWLANWakePacketProcess(adapter, frame);
}

void WoWIndicateWakeReason(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "wake reason: no adapter or port");
        return;
    }
    uint8_t* packet = nullptr;
    uint32_t length = 0;
    uint32_t reason = 0;
    uint32_t patternId = 0;
    {
        // Everything the indication needs is copied out under the lock, and the OS is told after
        // the release.
        NdisAcquireSpinLock(&adapter->WowLock);
        auto release = [adapter] { NdisReleaseSpinLock(&adapter->WowLock); };
        if (!WoWWakeReasonPending(adapter)) {
            release();
            return;
        }
        const uint32_t type = adapter->WowWakeMatchType;
        const uint32_t index = adapter->WowWakeMatchIndex;
        // The index selects a slot below, so it is checked first. This return leaves the reason
        // pending.
        if (index >= WOW_PATTERN_SLOTS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "wake reason: match index %u out of range", index);
            release();
            return;
        }
        // A wake without a saved packet skips the slot lookup and is reported with pattern id 0.
        if (adapter->WowWakePacketLength != 0) {
            const WowPatternSlot& slot = adapter->WowPatterns[index];
            // Only a pattern's own wake needs its slot still in use; any
            // other wake with a packet (an offload discovery) names the
            // slot's id as it stands.
            const bool byPattern = type == WOW_TYPE_BITMAP || type == WOW_TYPE_IPV4_SYN ||
                                   type == WOW_TYPE_IPV6_SYN;
            if (type == WOW_TYPE_MAGIC) {
                // The match index of a magic wake is 0 and does not lead to its slot, so the id
                // comes from its own field.
                patternId = adapter->WowMagicPatternId;
            } else if (!byPattern) {
                patternId = slot.PatternId;
            } else if (slot.Valid == 0 || slot.Type != type) {
                DBGPRINT(DBG_MLME, DBG_LVL_WARN, "wake reason: slot %u holds no such pattern",
                         index);
                release();
                return;
            } else {
                patternId = slot.PatternId;
            }
            length = adapter->WowWakePacketLength;
            if (ALLOC_MEM(adapter, &packet, length, WDI_INDICATION_POOL_TAG) == STATUS_SUCCESS) {
                std::memcpy(packet, adapter->WowWakePacket, length);
            } else {
                // If the allocation fails, the reason and pattern id are still reported, only
                // without the packet.
                length = 0;
            }
        }
        reason = adapter->WowWakeReason;
        // The reset keeps the same wake from being reported twice and lets the next packet be
        // saved. The buffer is wiped before its length is zeroed, because the length says how much
        // to wipe.
        std::memset(adapter->WowWakePacket, 0, adapter->WowWakePacketLength);
        adapter->WowWakePacketLength = 0;
        adapter->WowWakeReason = WOW_REASON_NONE;
        adapter->WowWakeMatchType = 0;
        adapter->WowWakeMatchIndex = 0;
        release();
    }
    WdiEventIndicateWowWakeReason(adapter, port, reason, patternId, {packet, length});
    // The copy is freed with the length it was allocated with, so length must not change between
    // the two.
    if (packet != nullptr) FreeMemoryWithMetaData(packet, length);
}

void WowRxRingResumeFunc(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->HifPciContext == nullptr) return;
    ClearAdapterFlagLocked(adapter, AF_POWER_RESUME, __func__);
    HifPciContext* hif = adapter->HifPciContext;
    // With receive threads, the thread of ring 0 is woken to empty the ring; otherwise the ring is
    // worked off right here on the caller's thread.
    if (adapter->Registry.TxRxThreadMode != 0) {
        KeSetEvent(&hif->RxRing[0].RxThread.WorkEvent);
    } else {
        N6PciProcRxDonePkt(hif, 0);
    }
}
