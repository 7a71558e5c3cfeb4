/*
 * Turns legacy firmware commands into entries of the unified format, one builder per command. Most
 * builders check the legacy id and the payload size, then call AppendEntry with the unified id,
 * the entry length and a lambda that moves values from legacy offsets to unified ones. An entry is
 * a small fixed part followed by one or more elements, each led by a word holding its tag and
 * length. A refused request returns UNI_CMD_BUILDER_MISMATCH, or STATUS_INSUFFICIENT_RESOURCES for
 * too many channel entries, before any entry is allocated. The builders keep no state between
 * calls; what they produce hangs on the request.
 */
#include "driver/Common/nic_uni_cmd_builder.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr size_t kTlvAt = 4;  // first element behind the 4-byte fixed part
constexpr uint8_t kExtended = 0xED;

// The tag sits in the low 16 bits and the length in the high 16. The length counts this 4-byte
// word as well, so an element with 8 bytes of values is written as 12, and one without values as
// 4. A length above 0xFFFF would lose its upper bits in the shift, which is why builders with
// variable payloads cap their size first.
uint32_t TlvWord(uint16_t tag, uint32_t length) {
    return (length << 16) | tag;
}

// The extended id takes part only when the id is 0xED; for other ids it is ignored. A caller that
// passes kExtended must therefore pass ext too, or it is compared with 0.
bool IsCommand(const UniCmdRequest* request, uint8_t id, uint8_t ext = 0) {
    if (request->LegacyId != id) return false;
    return id != kExtended || request->LegacyExtendedId == ext;
}

// The legacy payload holds at least the bytes the builder reads.
bool Holds(const UniCmdRequest* request, size_t length) {
    // This is a minimum, for records whose tail varies or is not read. Builders of fixed-size
    // records compare the size for equality instead.
    return request->LegacyPayload.size() >= length;
}

// Allocates one entry, lets fill write its payload from the legacy record
// and appends it. The entry is zeroed, so fill writes only what is named.
template <typename Fill>
NTSTATUS AppendEntry(PortContext* port, UniCmdRequest* request, const char* name, uint8_t uniId,
                     uint32_t length, uint16_t queryTag, Fill&& fill) {
    // The length must cover every offset that fill writes, since the writer is built over exactly
    // this payload. Allocation comes first, so a failure leaves the request without a new entry.
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, uniId, length);
    if (entry == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no entry of %u bytes", name, length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ByteReader legacy(request->LegacyPayload);
    ByteWriter out({entry->Payload, entry->PayloadLength});
    // fill runs synchronously, before this function returns, so lambdas may hold values computed
    // by the builder. Payload and query tag are both complete before the entry joins the request.
    fill(legacy, out);
    entry->QueryTag = queryTag;
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// Gives the tag only when the request reads (Set is 0). Tag 0 is used as a real tag by several
// builders, so the absence of one is expressed by UNI_QUERY_TAG_NONE. Builders that pass a fixed
// tag to AppendEntry instead do so whatever Set says.
uint16_t OnQuery(const UniCmdRequest* request, uint16_t tag) {
    return request->Set == 0 ? tag : UNI_QUERY_TAG_NONE;
}

// Logs ids and size but no payload bytes, so it can also be used for commands that carry keys. It
// returns the status for the builder to pass on.
NTSTATUS Mismatch(const char* name, const UniCmdRequest* request) {
    DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: command 0x%02x/0x%02x of %zu bytes refused", name,
             request->LegacyId, request->LegacyExtendedId, request->LegacyPayload.size());
    return UNI_CMD_BUILDER_MISMATCH;
}

// Channel-privilege widths and bands as the two formats number them.
uint8_t UniBandOf(uint8_t legacy) {
    if (legacy == 4) return 0xFF;
    if (legacy == 3) return 0xFE;
    return legacy;
}
// Codes 1 to 3 are the same in both formats and 4 becomes 6. Anything else, 0 included, falls back
// to 0 rather than being refused.
uint8_t UniWidthOf(uint8_t legacy) {
    switch (legacy) {
        case 1:
        case 2:
        case 3:
            return legacy;
        case 4:
            return 6;
        default:
            return 0;
    }
}

// The numbering is not a constant shift: 2 becomes 0, 3 becomes 2, 4 becomes 3 and 5 becomes 4.
// The remaining codes share 1, so an unknown code is sent as that kind and not refused.
uint8_t UniBeaconKindOf(uint8_t legacy) {
    switch (legacy) {
        case 3:
            return 2;
        case 2:
            return 0;
        case 4:
            return 3;
        case 5:
            return 4;
        default:
            return 1;
    }
}

}  // namespace

// Reports success without appending an entry, so a caller cannot tell from the status alone that
// nothing was built; the request's entries show it.
NTSTATUS nicUniCmdNotSupport(PortContext*, UniCmdRequest* request) {
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "command 0x%02x/0x%02x has no unified form: not sent",
             request->LegacyId, request->LegacyExtendedId);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- configuration

NTSTATUS nicUniCmdCustomerCfg(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x70) || request->LegacyPayload.size() != 284) {
        return Mismatch(__func__, request);
    }
    static constexpr uint32_t kLength = 284;
    // Items start at offset 12 in both records, and 12 + 272 = 284, so the capped copy ends
    // exactly at the end of each.
    static constexpr size_t kItemMax = 272;
    return AppendEntry(port, request, __func__, 0x0E, kLength, OnQuery(request, 1),
                       [](ByteReader& l, ByteWriter& u) {
                           const uint16_t itemLength = l.U16(10);
                           u.U32(kTlvAt, TlvWord(1, kLength - kTlvAt));
                           u.U16(8, itemLength);
                           u.U8(10, l.U8(8));
                           u.Bytes(12, l.Bytes(12, std::min<size_t>(itemLength, kItemMax)));
                       });
}

NTSTATUS nicUniCmdSwDbgCtrl(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0xC4) || request->LegacyPayload.size() != 264) {
        return Mismatch(__func__, request);
    }
    // Only the first two words of the 264-byte record are carried: 4 bytes of fixed part plus a
    // 12-byte element make the 16-byte entry.
    return AppendEntry(port, request, __func__, 0x0E, 16, OnQuery(request, 0),
                       [](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(0, 12));
                           u.U32(8, l.U32(0));
                           u.U32(12, l.U32(4));
                       });
}

// ---------------------------------------------------------------- host and power

NTSTATUS nicUniCmdSetRxFilter(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x0A) || request->LegacyPayload.size() != 68) {
        return Mismatch(__func__, request);
    }
    // Of the 68 legacy bytes only the first word is sent; the rest of the record has no place in
    // this element.
    return AppendEntry(port, request, __func__, 0x08, 12, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, 0xFF);
                           u.U32(kTlvAt, TlvWord(2, 8));
                           u.U32(8, l.U32(0));
                       });
}

NTSTATUS nicUniCmdSetMbmc(PortContext* port, UniCmdRequest* request) {
    // This builder refuses a missing port, although the port is otherwise only handed on to the
    // allocation. Of the 36 legacy bytes just the first is carried.
    if (port == nullptr || !IsCommand(request, 0x28) || request->LegacyPayload.size() != 36) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x28, 12, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(0, 8));
                           u.U8(8, l.U8(0));
                       });
}

NTSTATUS nicUniCmdPowerCtrl(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x04) || request->LegacyPayload.size() != 4) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x0F, 12, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(0, 8));
                           u.U8(8, l.U8(0));
                       });
}

NTSTATUS nicUniCmdPmDisable(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x17) || request->LegacyPayload.size() != 4) {
        return Mismatch(__func__, request);
    }
    // The element is a bare header of length 4. The only value, legacy byte 0, travels in the
    // fixed part, so the tag alone says what is to be done.
    return AppendEntry(port, request, __func__, 0x02, 8, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(0));
                           u.U32(kTlvAt, TlvWord(0x1B, 4));
                       });
}

NTSTATUS nicUniCmdPmEnable(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x16) || request->LegacyPayload.size() != 12) {
        return Mismatch(__func__, request);
    }
    // The order of the values changes: the 16-bit value at legacy offset 4 comes first, and legacy
    // byte 1 follows it at offset 10. Legacy bytes 2, 3 and 6 to 11 are dropped.
    return AppendEntry(port, request, __func__, 0x02, 12, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(0));
                           u.U32(kTlvAt, TlvWord(0x16, 8));
                           u.U16(8, l.U16(4));
                           u.U8(10, l.U8(1));
                       });
}

NTSTATUS nicUniCmdPowerSaveMode(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x05) || request->LegacyPayload.size() != 4) {
        return Mismatch(__func__, request);
    }
    // Legacy byte 0 goes to the fixed part and byte 1 becomes the element's value, so the two
    // neighbours end up 8 bytes apart.
    return AppendEntry(port, request, __func__, 0x02, 12, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(0));
                           u.U32(kTlvAt, TlvWord(0x15, 8));
                           u.U8(8, l.U8(1));
                       });
}

// The U-APSD test command as its legacy builder sends it: {access-category
// bitmap, 0, 1, 0, BSS index}. The bitmap's two nibbles go out in their own
// bytes, the two values after it in the second element.
NTSTATUS nicUniCmdSetWmmPsTestParams(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x1E) || request->LegacyPayload.size() != 5) {
        return Mismatch(__func__, request);
    }
    // Two 8-byte elements follow the fixed part, at offsets 4 and 12, which gives 4 + 8 + 8 = 20
    // bytes.
    return AppendEntry(port, request, __func__, 0x02, 20, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           const uint8_t bitmap = l.U8(0);
                           u.U8(0, l.U8(4));
                           u.U32(kTlvAt, TlvWord(0x13, 8));
                           // The high nibble goes first: a bitmap of 0xA5 is sent as 0x0A at
                           // offset 8 and 0x05 at offset 9.
                           u.U8(8, bitmap >> 4);
                           u.U8(9, bitmap & 0x0F);
                           u.U32(12, TlvWord(0x14, 8));
                           u.U8(16, l.U8(1));
                           u.U8(17, l.U8(2));
                       });
}

NTSTATUS nicUniCmdSetSuspendMode(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x58) || request->LegacyPayload.size() != 68) {
        return Mismatch(__func__, request);
    }
    // Three leading bytes of the 68-byte record are used: byte 0 in the fixed part, bytes 1 and 2
    // in the element. The element is 12 bytes long, and its last 6 stay zero.
    return AppendEntry(port, request, __func__, 0x05, 16, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(0));
                           u.U32(kTlvAt, TlvWord(0, 12));
                           u.U8(8, l.U8(1));
                           u.U8(9, l.U8(2));
                       });
}

NTSTATUS nicUniCmdWsysFwLog2Host(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0xC5) || request->LegacyPayload.size() != 4) {
        return Mismatch(__func__, request);
    }
    // The query tag is 0 whether the request sets or reads, unlike the configuration builders
    // above, which go through OnQuery.
    return AppendEntry(port, request, __func__, 0x0B, 12, 0, [](ByteReader& l, ByteWriter& u) {
        u.U32(kTlvAt, TlvWord(0, 8));
        u.U8(8, l.U8(0));
    });
}

NTSTATUS nicUniCmdSerAction(PortContext* port, UniCmdRequest* request) {
    // Only the action byte is required at this point, because how many more bytes are needed
    // depends on its value. The second size check below completes the test.
    if (!IsCommand(request, kExtended, 0x81) || !Holds(request, 1)) {
        return Mismatch(__func__, request);
    }
    const uint8_t action = request->LegacyPayload[0];
    // Bytes each action reads: the action and its values.
    static constexpr size_t kReads[] = {1, 2, 2, 3, 2};
    // This bound also protects the kReads lookup: the table has five entries, so actions 0 to 4
    // are accepted.
    if (action >= std::size(kReads)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: action %u unknown", __func__, action);
        return UNI_CMD_BUILDER_MISMATCH;
    }
    if (!Holds(request, kReads[action])) return Mismatch(__func__, request);
    // Action 0 has no value and is sent as a bare header. The other actions get a 4-byte value
    // area, of which they may fill only a part.
    const uint32_t length = action == 0 ? 8 : 12;
    return AppendEntry(port, request, __func__, 0x13, length, UNI_QUERY_TAG_NONE,
                       [action, length](ByteReader& l, ByteWriter& u) {
                           // The action number doubles as the element's tag, so the accepted range
                           // and the tag numbering must stay in step.
                           u.U32(kTlvAt, TlvWord(action, length - kTlvAt));
                           // The legacy value is one byte in every case, but action 2 writes it as
                           // a 32-bit value and so fills the whole area. Actions 1, 3 and 4 write
                           // a single byte, and action 3 adds a second one from legacy byte 2.
                           if (action == 2) {
                               u.U32(8, l.U8(1));
                           } else if (action != 0) {
                               u.U8(8, l.U8(1));
                           }
                           if (action == 3) u.U8(9, l.U8(2));
                       });
}

NTSTATUS nicUniCmdBtCtrl(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, kExtended, 0xBF) || !Holds(request, 1)) {
        return Mismatch(__func__, request);
    }
    const uint8_t which = request->LegacyPayload[0];
    if (which > 1) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: control %u unknown", __func__, which);
        return UNI_CMD_BUILDER_MISMATCH;
    }
    // The control number serves as element tag and as query tag alike, whatever Set says. No
    // further legacy byte is read, hence the unused reader.
    return AppendEntry(port, request, __func__, 0x7B, 8, which,
                       [which](ByteReader&, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(which, 4));
                       });
}

// ---------------------------------------------------------------- channel and regulatory

NTSTATUS nicUniCmdSetDomainV2(PortContext* port, UniCmdRequest* request) {
    constexpr size_t kEntriesAt = 12;
    constexpr size_t kEntryBytes = 8;
    if (!IsCommand(request, 0x0F) || !Holds(request, kEntriesAt)) {
        return Mismatch(__func__, request);
    }
    const std::span<const uint8_t> l = request->LegacyPayload;
    // The record holds three entry counts, one byte each, and their entries follow in one run. The
    // sum is taken in 32 bits because it can reach 765, which a byte would wrap.
    const uint32_t count = uint32_t{l[8]} + l[9] + l[10];
    if (count > 255) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: %u channel entries", __func__, count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The counts sit inside the first 12 bytes, so the full size can be tested only after that
    // head is known to be there. With counts 11, 4 and 0, the record needs 12 + 8 * 15 = 132
    // bytes.
    if (!Holds(request, kEntriesAt + kEntryBytes * count)) return Mismatch(__func__, request);
    return AppendEntry(port, request, __func__, 0x15, 16 + kEntryBytes * count,
                       UNI_QUERY_TAG_NONE, [count](ByteReader& l, ByteWriter& u) {
                           u.U32(0, l.U32(0));
                           u.U8(4, l.U8(4));
                           u.U8(5, l.U8(5));
                           u.U8(6, l.U8(6));
                           // The fixed part is 8 bytes here, so the element starts at 8 and not at
                           // kTlvAt. Its own head is as large as one channel entry, which explains
                           // count + 1: 15 entries give 128, and 8 + 128 matches the 136-byte
                           // entry.
                           u.U32(8, TlvWord(2, (count + 1) * kEntryBytes));
                           u.U8(12, l.U8(8));
                           u.U8(13, l.U8(9));
                           u.U8(14, l.U8(10));
                           u.Bytes(16, l.Bytes(kEntriesAt, kEntryBytes * count));
                       });
}

NTSTATUS nicUniCmdSetCountryPwrLimitPerRate(PortContext* port, UniCmdRequest* request) {
    const size_t legacyLength = request->LegacyPayload.size();
    // The element's length is 16 bits wide.
    if (!IsCommand(request, 0x5D) || legacyLength == 0 || legacyLength > 0xFFFF - 8) {
        return Mismatch(__func__, request);
    }
    const uint32_t length = static_cast<uint32_t>(legacyLength) + 8;
    return AppendEntry(port, request, __func__, 0x2C, length, UNI_QUERY_TAG_NONE,
                       [length](ByteReader& l, ByteWriter& u) {
                           // The element covers its header and the whole legacy record, which is
                           // copied unchanged: 100 legacy bytes give a 108-byte entry and an
                           // element length of 104.
                           u.U32(kTlvAt, TlvWord(1, length - kTlvAt));
                           u.Bytes(8, l.Tail(0));
                       });
}

NTSTATUS nicUniCmdChAbortPrivilege(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x1C) || !Holds(request, 24)) return Mismatch(__func__, request);
    // An abort needs just three values: the first two bytes and the band. No query tag is
    // recorded, whereas a channel request records tag 0.
    return AppendEntry(port, request, __func__, 0x27, 16, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(1, 12));
                           u.U8(8, l.U8(0));
                           u.U8(9, l.U8(1));
                           u.U8(10, UniBandOf(l.U8(10)));
                       });
}

NTSTATUS nicUniCmdChReqPrivilege(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x1C) || !Holds(request, 24)) return Mismatch(__func__, request);
    return AppendEntry(port, request, __func__, 0x27, 28, 0, [](ByteReader& l, ByteWriter& u) {
        // The converted width is kept because it is written twice: legacy bytes 6 to 8 fill
        // offsets 13 to 15 and again 16 to 18. Both triples must be changed together if this
        // mapping is edited.
        const uint8_t width = UniWidthOf(l.U8(6));
        u.U32(kTlvAt, TlvWord(0, 24));
        u.U8(8, l.U8(0));
        u.U8(9, l.U8(1));
        u.U8(10, l.U8(3));
        u.U8(11, l.U8(4));
        u.U8(12, l.U8(5));
        u.U8(13, width);
        u.U8(14, l.U8(7));
        u.U8(15, l.U8(8));
        u.U8(16, width);
        u.U8(17, l.U8(7));
        u.U8(18, l.U8(8));
        u.U8(19, l.U8(9));
        // From here on the order differs from the legacy record: the 32-bit value at 12 comes
        // before legacy bytes 10 and 11, which puts it at the 4-byte boundary 20.
        u.U32(20, l.U32(12));
        u.U8(24, UniBandOf(l.U8(10)));
        u.U8(25, l.U8(11));
    });
}

NTSTATUS nicUniCmdChPrivilege(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x1C) || !Holds(request, 24)) return Mismatch(__func__, request);
    // Legacy byte 2 chooses the form: 1 is an abort, and any other value is treated as a request.
    // Both targets repeat the id and size check, so they can also be called directly.
    return request->LegacyPayload[2] == 1 ? nicUniCmdChAbortPrivilege(port, request)
                                          : nicUniCmdChReqPrivilege(port, request);
}

NTSTATUS nicUniCmdGetTsf(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, kExtended, 0x3C) || !Holds(request, 5)) {
        return Mismatch(__func__, request);
    }
    // The caller's record names the clock it asks for in its byte 4.
    const auto* record = static_cast<const uint8_t*>(request->CallbackContext);
    const uint8_t which = record != nullptr ? record[4] : 0;
    return AppendEntry(port, request, __func__, 0x1A, 12, 0,
                       [which](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(0, 8));
                           u.U8(8, 0xFF);
                           u.U8(9, l.U8(4));
                           u.U8(10, which);
                       });
}

NTSTATUS nicUniCmdTwtArgtUpdate(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, kExtended, 0x94) || request->LegacyPayload.size() != 44) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x14, 36, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           // Legacy byte 7 is sent twice: here in the fixed part and again within
                           // the 28 bytes copied below. The last 16 bytes of the 44-byte record
                           // are not carried.
                           u.U8(0, l.U8(7));
                           u.U32(kTlvAt, TlvWord(0, 32));
                           u.Bytes(8, l.Bytes(0, 28));
                       });
}

// ---------------------------------------------------------------- beacon

NTSTATUS nicUniCmdBcnContent(PortContext* port, UniCmdRequest* request) {
    constexpr size_t kFrameAt = 8;
    if (!IsCommand(request, 0x18) || !Holds(request, kFrameAt)) return Mismatch(__func__, request);
    ByteReader legacy(request->LegacyPayload);
    const uint16_t frameBytes = legacy.U16(6);
    // The frame length comes from the record itself, so it is checked against the bytes really
    // present before anything is copied. The upper limit keeps the element length, 16 plus the
    // frame, within 16 bits.
    if (!Holds(request, kFrameAt + frameBytes) || frameBytes > 0xFFFF - 20) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x02, 20u + frameBytes, UNI_QUERY_TAG_NONE,
                       [frameBytes](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(1));
                           // A 300-byte frame gives a 320-byte entry and an element length of 316.
                           // Offsets 8 to 13 are not written and stay zero.
                           u.U32(kTlvAt, TlvWord(7, 16u + frameBytes));
                           u.U8(14, UniBeaconKindOf(l.U8(0)));
                           u.U8(15, 1);
                           // This inner length counts the two bytes at 18 and 19 together with the
                           // frame behind them, hence the + 2: 302 for a 300-byte frame.
                           u.U16(16, static_cast<uint16_t>(frameBytes + 2));
                           u.U8(18, l.U8(4));
                           u.U8(19, l.U8(5));
                           u.Bytes(20, l.Bytes(kFrameAt, frameBytes));
                       });
}

// ---------------------------------------------------------------- addresses, statistics, registers

NTSTATUS nicUniCmdSetMultiAddr(PortContext* port, UniCmdRequest* request) {
    constexpr uint32_t kMaxAddresses = 32;
    if (!IsCommand(request, 0xC1) || request->LegacyPayload.size() != 204) {
        return Mismatch(__func__, request);
    }
    // A larger count is cut to 32 and not refused. The cap keeps the reads inside the record,
    // since 8 + 6 * 32 = 200 of its 204 bytes, and bounds the entry at 12 + 16 * 32 = 524 bytes.
    const uint32_t count = std::min(ByteReader(request->LegacyPayload).U32(0), kMaxAddresses);
    return AppendEntry(port, request, __func__, 0x0A, 12 + 16 * count, UNI_QUERY_TAG_NONE,
                       [count](ByteReader& l, ByteWriter& u) {
                           const uint8_t kind = l.U8(4);
                           u.U8(0, 0xFF);
                           u.U32(kTlvAt, TlvWord(0, 8));
                           u.U8(8, kind);
                           // One 16-byte element per address follows the 8-byte leading element.
                           // The second address (i = 1) is read from legacy offset 14, and its
                           // element starts at 28. With a count of 0 only the leading element is
                           // sent.
                           for (uint32_t i = 0; i < count; ++i) {
                               const size_t at = 12 + 16 * i;
                               const size_t from = 8 + 6 * i;
                               u.U32(at, TlvWord(2, 16));
                               u.U8(at + 5, kind);
                               u.U8(at + 6, static_cast<uint8_t>(i));
                               u.U8(at + 7, 1);
                               // The 6-byte address is moved as a 32-bit and a 16-bit part, which
                               // together fill offsets 8 to 13 of the element; its last two bytes
                               // stay zero.
                               u.U32(at + 8, l.U32(from));
                               u.U16(at + 12, l.U16(from + 4));
                           }
                       });
}

NTSTATUS nicUniCmdGetStaStatistics(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x85) || request->LegacyPayload.size() != 28) {
        return Mismatch(__func__, request);
    }
    const uint8_t staRec = request->LegacyPayload[0];
    // The legacy command names a station record, while the unified one wants the peer's WLAN
    // index, so the peer table is searched. Without a port there is no table to search, and the
    // result is the same as for an unknown peer.
    const MacTableEntry* peer =
        port != nullptr ? MlmeSyncMacTabMatchedStaRecIdx(port->Adapter, staRec) : nullptr;
    if (peer == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: no peer with station record %u", __func__, staRec);
    }
    // A peer that is not found is only logged: the query is still built, with index 0.
    const uint8_t wlanIndex = peer != nullptr ? peer->WlanIndex : 0;
    return AppendEntry(port, request, __func__, 0x23, 12, 2,
                       [wlanIndex](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(2, 8));
                           u.U8(8, wlanIndex);
                           u.U8(9, l.U8(2));
                           u.U8(10, l.U8(3));
                           u.U8(11, l.U8(10));
                       });
}

NTSTATUS nicUniCmdGetLinkQuality(PortContext* port, UniCmdRequest* request) {
    // The payload is never read, so its size is not checked. The entry is just a header whose tag
    // 1 is also the query tag.
    if (!IsCommand(request, 0x81)) return Mismatch(__func__, request);
    return AppendEntry(port, request, __func__, 0x23, 8, 1, [](ByteReader&, ByteWriter& u) {
        u.U32(kTlvAt, TlvWord(1, 4));
    });
}

NTSTATUS nicUniCmdUpdateEdcaSet(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x1D) || request->LegacyPayload.size() != 44) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x04, 52, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           // Byte 40 lies behind the four 10-byte legacy records and goes to the
                           // fixed part.
                           u.U8(0, l.U8(40));
                           // Each access category gets its own element with the same tag 0, told
                           // apart by the index at + 4. Legacy records are 10 bytes and elements
                           // 12: for ac = 2 the source is 20 and the target 28. The four elements
                           // fill the entry exactly, 4 + 4 * 12 = 52.
                           for (uint32_t ac = 0; ac < 4; ++ac) {
                               const size_t at = 4 + 12 * ac;
                               const size_t from = 10 * ac;
                               u.U32(at, TlvWord(0, 12));
                               u.U8(at + 4, static_cast<uint8_t>(ac));
                               u.U8(at + 5, 0x0F);
                               u.U8(at + 6, l.U8(from));
                               u.U8(at + 7, l.U8(from + 2));
                               u.U16(at + 8, l.U16(from + 4));
                               u.U8(at + 10, l.U8(from + 6));
                           }
                       });
}

NTSTATUS nicUniCmdUpdateMuEdca(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0xB0) || request->LegacyPayload.size() != 72) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x43, 44, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(0, 40));
                           u.U8(8, l.U8(4));
                           u.U8(9, l.U8(5));
                           u.U8(10, l.U8(6));
                           // All four categories share one element here. Slots are 8 bytes apart
                           // on both sides, but only the first 5 bytes of each are copied; the
                           // other 3 stay zero. The legacy record's bytes from 40 on are not read.
                           for (size_t ac = 0; ac < 4; ++ac) {
                               u.Bytes(12 + 8 * ac, l.Bytes(8 + 8 * ac, 5));
                           }
                       });
}

NTSTATUS nicUniCmdUpdateSrParams(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0xB1) || request->LegacyPayload.size() != 60) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x25, 68, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, 0xFF);
                           u.U32(kTlvAt, TlvWord(0x87, 64));
                           // Fields keep their relative places, moved up by 8 for the fixed part
                           // and the header: legacy 2 goes to 10, 12 to 20 and 24 to 32. Legacy
                           // bytes 1, 9 to 11 and everything from 28 on are not carried.
                           u.U8(8, l.U8(0));
                           u.U16(10, l.U16(2));
                           u.Bytes(12, l.Bytes(4, 5));
                           u.U32(20, l.U32(12));
                           u.U32(24, l.U32(16));
                           u.U32(28, l.U32(20));
                           u.U32(32, l.U32(24));
                       });
}

NTSTATUS nicUniCmdSR(PortContext* port, UniCmdRequest* request) {
    // Three bytes suffice for the two queries, which read nothing beyond byte 2. Request 1 reads
    // byte 8 as well and makes its own check below.
    if (!IsCommand(request, kExtended, 0xA8) || !Holds(request, 3)) {
        return Mismatch(__func__, request);
    }
    const uint8_t which = request->LegacyPayload[0];
    uint16_t tag;
    uint32_t length;
    uint16_t queryTag = UNI_QUERY_TAG_NONE;
    // Request 1 carries a value and records no query tag. Requests 15 and 18 send no value, and
    // their element tag is also the query tag. Here the request number decides this, not Set.
    switch (which) {
        case 1:
            if (!Holds(request, 9)) return Mismatch(__func__, request);
            tag = 0xCA;
            length = 28;
            break;
        case 15:
            tag = queryTag = 0xC0;
            length = 28;
            break;
        case 18:
            tag = queryTag = 0xCB;
            length = 32;
            break;
        default:
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: request %u unknown", __func__, which);
            return UNI_CMD_BUILDER_MISMATCH;
    }
    return AppendEntry(port, request, __func__, 0x25, length, queryTag,
                       [=](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(2));
                           // The element length follows from the entry length chosen above: 24 for
                           // requests 1 and 15, 28 for request 18. What is not written stays zero,
                           // so both queries send an empty element body.
                           u.U32(kTlvAt, TlvWord(tag, length - kTlvAt));
                           if (which == 1) u.U8(8, l.U8(8));
                       });
}

// ---------------------------------------------------------------- sniffer, ICS, CSI

NTSTATUS nicUniCmdSetMonitor(PortContext* port, UniCmdRequest* request) {
    // The highest legacy byte read below is 10, hence the minimum of 11; a longer record is
    // accepted.
    if (!IsCommand(request, 0xFC) || !Holds(request, 11)) return Mismatch(__func__, request);
    return AppendEntry(port, request, __func__, 0x24, 28, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(7));
                           u.U32(kTlvAt, TlvWord(0, 8));
                           u.U8(8, l.U8(0));
                           // The second element starts at 12, right behind the first one's 8
                           // bytes, and its 16 bytes end the 28-byte entry. Legacy byte 0 alone
                           // goes into the first element; apart from byte 7 in the fixed part, the
                           // others go into this one.
                           u.U32(12, TlvWord(1, 16));
                           u.U16(16, l.U16(8));
                           u.U8(18, l.U8(1));
                           u.U8(19, l.U8(4));
                           u.U8(20, l.U8(2));
                           u.U8(21, l.U8(3));
                           u.U8(22, l.U8(5));
                           u.U8(23, l.U8(6));
                           u.U8(24, l.U8(10));
                       });
}

NTSTATUS nicUniCmdSetIcsSniffer(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x93) || request->LegacyPayload.size() != 84) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x49, 92, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U32(kTlvAt, TlvWord(0, 88));
                           // Values keep their legacy offset plus 8: byte 1 goes to 9, bytes 4 to
                           // 6 to 12 to 14, and the 14 bytes from 8 to 16. The legacy bytes in
                           // between and from 22 on are not sent.
                           u.U8(9, l.U8(1));
                           u.U8(12, l.U8(4));
                           u.U8(13, l.U8(5));
                           u.U8(14, l.U8(6));
                           u.Bytes(16, l.Bytes(8, 14));
                       });
}

NTSTATUS nicUniCmdSetCSI(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x4C) || request->LegacyPayload.size() != 5) {
        return Mismatch(__func__, request);
    }
    const std::span<const uint8_t> l = request->LegacyPayload;
    const uint8_t operation = l[1];
    uint16_t tag;
    // Operations 0 and 1 are their own tags. Operation 2 is split by legacy byte 2, where 3 gives
    // tag 2 and 5 gives tag 3; any other pair is refused.
    if (operation == 0 || operation == 1) {
        tag = operation;
    } else if (operation == 2 && l[2] == 3) {
        tag = 2;
    } else if (operation == 2 && l[2] == 5) {
        tag = 3;
    } else {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: operation %u/%u unknown", __func__, operation,
                 l[2]);
        return UNI_CMD_BUILDER_MISMATCH;
    }
    // Tags 0 and 1 are bare headers in an 8-byte entry. Tags 2 and 3 have a 4-byte value area:
    // both write legacy byte 3 and tag 2 adds byte 4, so operation 2 with selector 5 sends one
    // value only.
    const uint32_t length = tag < 2 ? 8 : 12;
    return AppendEntry(port, request, __func__, 0x4A, length, UNI_QUERY_TAG_NONE,
                       [=](ByteReader& r, ByteWriter& u) {
                           u.U8(0, r.U8(0));
                           u.U32(kTlvAt, TlvWord(tag, length - kTlvAt));
                           if (tag >= 2) u.U8(8, r.U8(3));
                           if (tag == 2) u.U8(9, r.U8(4));
                       });
}

// ---------------------------------------------------------------- keys

NTSTATUS nicUniCmdInstallKey(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x07) || request->LegacyPayload.size() != 64) {
        return Mismatch(__func__, request);
    }
    // The port may be missing, in which case protection counts as not in force and legacy byte 15
    // is sent as it stands.
    const bool pmf = port != nullptr && MlmePmfInForce(port->Adapter, port);
    const bool add = request->LegacyPayload[0] != 0;
    if (pmf && request->LegacyPayload[15] != 1) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: management-frame protection in force", __func__);
    }
    // Key material is copied, never traced.
    return AppendEntry(port, request, __func__, 0x03, 76, add ? 0x27 : UNI_QUERY_TAG_NONE,
                       [pmf](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(10));
                           u.U8(1, l.U8(14));
                           // Key commands have an 8-byte fixed part, so the element starts at 8
                           // and not at kTlvAt: 8 + 68 = 76.
                           u.U32(8, TlvWord(0x27, 68));
                           u.Bytes(12, l.Bytes(0, 4));
                           u.U32(16, l.U32(4));
                           u.U16(20, l.U16(8));
                           // Legacy bytes 10 to 14 are copied here as a block, so bytes 10 and 14
                           // appear both in the fixed part and in the element.
                           u.Bytes(22, l.Bytes(10, 5));
                           // Protection in force overrides the legacy value with 1; otherwise the
                           // value is passed on. This byte is written apart from the block above
                           // for that reason.
                           u.U8(27, pmf ? 1 : l.U8(15));
                           u.Bytes(28, l.Bytes(16, 32));
                           u.Bytes(60, l.Bytes(48, 16));
                       });
}

NTSTATUS nicUniCmdInstallDefaultKey(PortContext* port, UniCmdRequest* request) {
    if (!IsCommand(request, 0x08) || request->LegacyPayload.size() != 4) {
        return Mismatch(__func__, request);
    }
    return AppendEntry(port, request, __func__, 0x03, 16, UNI_QUERY_TAG_NONE,
                       [](ByteReader& l, ByteWriter& u) {
                           u.U8(0, l.U8(0));
                           u.U8(1, l.U8(2));
                           // As in nicUniCmdInstallKey, the element follows an 8-byte fixed part.
                           // The four legacy bytes are split, 0 and 2 going to the fixed part, 1
                           // and 3 to the element.
                           u.U32(8, TlvWord(0x18, 8));
                           u.U8(12, l.U8(1));
                           u.U8(13, l.U8(3));
                       });
}

// ---------------------------------------------------------------- e-fuse

NTSTATUS nicUniCmdEfuseFreeBlock(PortContext* port, UniCmdRequest* request) {
    if (!Holds(request, 4)) return Mismatch(__func__, request);
    // The element's tag 3 is also the query tag. Its 4-byte value is the start of the legacy
    // payload, copied unchanged, and anything behind that is not sent.
    return AppendEntry(port, request, __func__, 0x2D, 12, 3, [](ByteReader& l, ByteWriter& u) {
        u.U32(kTlvAt, TlvWord(3, 8));
        u.Bytes(8, l.Bytes(0, 4));
    });
}

// ---------------------------------------------------------------- factory calibration

NTSTATUS nicUniCmdFactCal(PortContext* port, UniCmdRequest* request) {
    constexpr size_t kRecordHead = 24;
    if (!IsCommand(request, kExtended, 190) || !Holds(request, kRecordHead)) {
        return Mismatch(__func__, request);
    }
    // Byte 0 of the record, and not Set, decides between query and update: 0 is a query. It
    // governs both how much is sent and whether query tag 0 is recorded.
    const bool query = request->LegacyPayload[0] == 0;
    // A query names only its record; the rest of its buffer is not sent.
    const size_t carried = query ? kRecordHead : request->LegacyPayload.size();
    // Keeps the 16-bit element length from overflowing. A query carries 24 bytes and always
    // passes, giving a 32-byte entry and an element length of 28; only an update can be too large.
    if (carried > 0xFFFF - 8) return Mismatch(__func__, request);
    const uint32_t length = static_cast<uint32_t>(carried) + 8;
    return AppendEntry(port, request, __func__, UNI_CMD_FACTCAL, length,
                       query ? 0 : UNI_QUERY_TAG_NONE, [=](ByteReader& l, ByteWriter& u) {
                           u.U8(0, 0xFF);
                           u.U32(kTlvAt, TlvWord(0, length - kTlvAt));
                           u.Bytes(8, l.Bytes(0, carried));
                       });
}
