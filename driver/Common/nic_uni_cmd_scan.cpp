// Unified scan and scheduled-scan commands.
#include "driver/Common/nic_uni_cmd_scan.h"

#include <algorithm>

#include "driver/Common/bytes.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Both scan commands open with four fixed bytes, two given by the caller and two zero, so the
// first element starts at offset 4.
constexpr size_t kFixed = 4;
// A length word followed by 32 bytes of name. ScanTagShortSsid writes the two parts separately,
// the other SSID builders copy whole entries.
constexpr uint32_t kSsidEntry = 36;
constexpr uint32_t kMatchEntry = 44;

// Packs an element's head into one word, tag in the low half and length in the high half. The
// length counts the head too: tag 0x0A with 80 bytes gives 0x0050000A.
uint32_t TlvWord(uint16_t tag, uint16_t length) { return (uint32_t{length} << 16) | tag; }
// Rounds up to a multiple of four: 6 becomes 8, and 8 stays 8.
uint32_t RoundUp4(uint32_t n) { return (n + 3) & ~3u; }

// Copies length bytes of the legacy record from `from` to the output at
// `to`; bytes the record does not hold stay zero.
void CopyLegacy(ByteWriter& w, size_t to, ByteReader& legacy, size_t from, size_t length) {
    // Reads and writes go byte by byte, so neither offset needs alignment.
    for (size_t i = 0; i < length; ++i) w.U8(to + i, legacy.U8(from + i));
}

// ---- scan request (legacy 0x03)

uint32_t ScanTag01(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    using namespace scanv2;
    ByteReader l(rec);
    ByteWriter w(out);
    // This element is always present. Its fields end at offset 16, and the last four of the 20
    // bytes stay zero in the cleared buffer that nicUniCmdAssembleTags hands out.
    w.U32(0, TlvWord(0x01, 20));
    w.U8(4, l.U8(kScanType));
    w.U8(5, l.U8(kCountByte));
    w.U8(6, l.U8(kFlags));
    w.U8(7, 1);
    w.U16(8, l.U16(kTiming2));
    w.U16(10, l.U16(kChannelDwell));
    w.U16(12, l.U16(kMinDwell));
    w.U16(14, l.U16(kDfsDwell));
    return 20;
}

// Joins the record's two SSID lists into one element. With two names in the first and one in the
// second, the length is 36 * 3 + 8 = 116, and the second list starts at 8 + 72 = 80.
uint32_t ScanTagSsid(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    using namespace scanv2;
    ByteReader l(rec);
    // The caps of 4 and 6 keep the element within its table row: 36 * 10 + 8 = 368. Raising either
    // one means raising MaxLength in kScanTags as well.
    const uint32_t a = std::min<uint32_t>(l.U8(kSsidCount), 4);
    const uint32_t b = std::min<uint32_t>(l.U8(kSsidCount2), 6);
    if (a + b == 0) return 0;
    const uint32_t length = kSsidEntry * (a + b) + 8;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0A, static_cast<uint16_t>(length)));
    w.U8(4, l.U8(kSsidType));
    w.U8(5, static_cast<uint8_t>(a + b));
    // ScanTagShortSsid uses the same tag 0x0A but writes 1 here, which is what sets the two kinds
    // of list apart.
    w.U8(6, 0);
    CopyLegacy(w, 8, l, kSsids, kSsidEntry * a);
    CopyLegacy(w, 8 + kSsidEntry * a, l, kSsids2, kSsidEntry * b);
    return length;
}

// Widens each 4-byte short SSID to a full 36-byte entry. Four entries give 36 * 4 + 8 = 152, the
// row's maximum.
uint32_t ScanTagShortSsid(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    using namespace scanv2;
    ByteReader l(rec);
    const uint32_t a = std::min<uint32_t>(l.U8(kShortSsidCount), 4);
    if (a == 0) return 0;
    const uint32_t length = kSsidEntry * a + 8;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0A, static_cast<uint16_t>(length)));
    w.U8(4, l.U8(kSsidType));
    w.U8(5, static_cast<uint8_t>(a));
    w.U8(6, 1);
    for (uint32_t i = 0; i < a; ++i) {
        // The length word says 4 and the value follows it; the other 28 bytes of the entry stay
        // zero. For i = 1 the length lands at 44 and the value at 48.
        w.U32(8 + kSsidEntry * i, 4);
        CopyLegacy(w, 12 + kSsidEntry * i, l, kShortSsids + 4 * i, 4);
    }
    return length;
}

uint32_t ScanTagBssid(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    using namespace scanv2;
    ByteReader l(rec);
    ByteWriter w(out);
    // With the flag set, the row writes four complete elements of 16 bytes, each with its own
    // head, whether or not every slot of the record is filled. The assembler only adds up bytes,
    // so one row may hold several elements.
    if ((l.U8(kFlags) & kFlagBssidList) != 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            const size_t at = 16 * i;
            w.U32(at, TlvWord(0x0B, 16));
            CopyLegacy(w, at + 4, l, kBssids + 6 * i, 6);
            w.U8(at + 10, l.U8(kBssidChannels + i));
            w.U8(at + 11, l.U8(kBssidSsidIndexes + i));
            w.U8(at + 13, l.U8(kV2Extra + i));
        }
        return 64;
    }
    // Without the list, a single element carries the random address, and constants take the places
    // that the list form fills from the record.
    w.U32(0, TlvWord(0x0B, 16));
    CopyLegacy(w, 4, l, kRandomAddress, 6);
    w.U8(10, 0);
    w.U8(11, 4);
    w.U8(13, 4);
    return 16;
}

uint32_t ScanTagChannel(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    using namespace scanv2;
    ByteReader l(rec);
    const uint32_t a = std::min<uint32_t>(l.U8(kChannelCount), 32);
    const uint32_t b = std::min<uint32_t>(l.U8(kChannelCount2), 32);
    const uint8_t type = l.U8(kChannelType);
    // A nonzero type is sent even with no channels, as an element of 8 bytes; only type 0 with two
    // empty lists leaves the element out.
    if (type == 0 && a + b == 0) return 0;
    // Each channel takes two bytes, and the sum is padded to a multiple of four. Three channels
    // take 6 bytes, padded to 8, for a length of 16, while the count byte still says 3. Two full
    // lists give 2 * 64 + 8 = 136, the row's maximum.
    const uint32_t length = RoundUp4(2 * (a + b)) + 8;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0C, static_cast<uint16_t>(length)));
    w.U8(4, type);
    w.U8(5, static_cast<uint8_t>(a + b));
    CopyLegacy(w, 8, l, kChannels, 2 * a);
    // The second list follows the first without a gap; padding comes only after both.
    CopyLegacy(w, 8 + 2 * a, l, kChannels2, 2 * b);
    return length;
}

uint32_t ScanTagIe(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    using namespace scanv2;
    ByteReader l(rec);
    // The row in kScanTags allows 608 bytes, 8 of them before the elements, so SCAN_EXTRA_IE_MAX
    // must not exceed 600.
    const uint32_t ie = std::min<uint32_t>(l.U16(kIeLength), SCAN_EXTRA_IE_MAX);
    if (ie == 0) return 0;
    const uint32_t length = RoundUp4(ie) + 8;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0D, static_cast<uint16_t>(length)));
    // This is the length without padding, so the real end can be told from the zero bytes after
    // it: 5 bytes of elements give 5 here and 16 in the head.
    w.U16(4, static_cast<uint16_t>(ie));
    CopyLegacy(w, 8, l, kIe, ie);
    return length;
}

uint32_t ScanTag0E(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    using namespace scanv2;
    ByteReader l(rec);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0E, 16));
    CopyLegacy(w, 4, l, kAddress2, 6);
    w.U8(10, l.U8(kShortSsidCount));
    return 16;
}

// The order here is the order of the elements in the command. Each MaxLength must cover its
// builder's largest result, because the builder gets a span of just that size and a larger count
// ends the assembly. All maxima plus the fixed part come to 1368 bytes, within the assembler's
// 2048.
constexpr UniCmdTagTable kScanTags[] = {
    {20, ScanTag01, "nicUniCmdScanTag01"},
    {368, ScanTagSsid, "nicUniCmdScanTagSsid"},
    {152, ScanTagShortSsid, "nicUniCmdScanTagShortSsid"},
    {64, ScanTagBssid, "nicUniCmdScanTagBssid"},
    {136, ScanTagChannel, "nicUniCmdScanTagChannel"},
    {608, ScanTagIe, "nicUniCmdScanTagIe"},
    {16, ScanTag0E, "nicUniCmdScanTag0E"},
};

// ---- scheduled scan (legacy 0x62)

uint32_t SchedTag03(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    ByteReader l(rec);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x03, 28));
    w.U8(4, l.U8(0));
    w.U8(5, l.U8(2));
    w.U8(6, l.U8(1074));
    w.U8(7, 0);
    // The 20 bytes fill the element exactly, from offset 8 to its end at 28.
    CopyLegacy(w, 8, l, 1204, 20);
    return 28;
}

uint32_t SchedTagSsid(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    ByteReader l(rec);
    // Ten names at most give 36 * 10 + 8 = 368, the row's maximum.
    const uint32_t a = std::min<uint32_t>(l.U8(3), 10);
    if (a == 0) return 0;
    const uint32_t length = kSsidEntry * a + 8;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0A, static_cast<uint16_t>(length)));
    w.U8(4, 4);
    w.U8(5, static_cast<uint8_t>(a));
    CopyLegacy(w, 8, l, nlocfg::kHidden, kSsidEntry * a);
    return length;
}

uint32_t SchedTagChannel(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    ByteReader l(rec);
    const uint32_t a = std::min<uint32_t>(l.U8(nlocfg::kChannelCount), 64);
    // Here the count alone decides: unlike in ScanTagChannel, a channel type without channels
    // sends nothing.
    if (a == 0) return 0;
    const uint32_t length = 2 * a + 8;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0C, static_cast<uint16_t>(length)));
    w.U8(4, l.U8(nlocfg::kChannelType));
    w.U8(5, static_cast<uint8_t>(a));
    CopyLegacy(w, 8, l, nlocfg::kChannels, 2 * a);
    return length;
}

// The record as built never carries elements (its length field stays 0);
// elements named by a length would have to lie inside the record.
constexpr uint32_t kSchedIeMax = 8;
uint32_t SchedTagIe(PortContext*, std::span<uint8_t>, std::span<const uint8_t> rec) {
    ByteReader l(rec);
    if (l.U16(6) != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "scheduled scan: element length %u not sent", l.U16(6));
    }
    return 0;
}

uint32_t SchedTagMatch(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    ByteReader l(rec);
    // Sixteen entries at most give 44 * 16 + 8 = 712, the row's maximum. Two entries give 96.
    const uint32_t a = std::min<uint32_t>(l.U8(4), 16);
    if (a == 0) return 0;
    const uint32_t length = kMatchEntry * a + 8;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0F, static_cast<uint16_t>(length)));
    w.U8(4, static_cast<uint8_t>(a));
    CopyLegacy(w, 8, l, nlocfg::kNetworks, kMatchEntry * a);
    return length;
}

uint32_t SchedTagWinNlo(PortContext*, std::span<uint8_t> out, std::span<const uint8_t> rec) {
    ByteReader l(rec);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x05, 28));
    // The four words fill offsets 4 to 19; the remaining 8 of the 28 bytes stay zero.
    for (size_t i = 0; i < 4; ++i) w.U32(4 + 4 * i, l.U32(nlocfg::kValues + 4 * i));
    return 28;
}

constexpr UniCmdTagTable kSchedScanTags[] = {
    {28, SchedTag03, "nicUniCmdSchedScanTag03"},
    {368, SchedTagSsid, "nicUniCmdSchedScanTagSsid"},
    {136, SchedTagChannel, "nicUniCmdSchedScanTagChannel"},
    {kSchedIeMax, SchedTagIe, "nicUniCmdSchedScanTagIe"},
    {712, SchedTagMatch, "nicUniCmdSchedScanTagMatch"},
    {28, SchedTagWinNlo, "nicUniCmdSchedScanTagWinNlo"},
};

// The scan request and the scheduled scan share one command id and differ only in their fixed
// bytes and in the tags of their table.
NTSTATUS Assemble(PortContext* port, UniCmdRequest* request, std::span<const UniCmdTagTable> table,
                  uint8_t fixed0, uint8_t fixed1) {
    const uint8_t fixed[kFixed] = {fixed0, fixed1, 0, 0};
    return nicUniCmdAssembleTags(port, request, table, UNI_CMD_ID_SCAN, fixed);
}

}  // namespace

NTSTATUS nicUniCmdAssembleTags(PortContext* port, UniCmdRequest* request,
                               std::span<const UniCmdTagTable> table, uint8_t uniId,
                               std::span<const uint8_t> fixed) {
    // The elements go to a buffer of the table's largest size first, so that
    // the entry is allocated with exactly the bytes written.
    constexpr uint32_t kCapacity = 2048;
    uint8_t buffer[kCapacity] = {};
    if (fixed.size() > kCapacity) return STATUS_INVALID_PARAMETER;
    std::copy(fixed.begin(), fixed.end(), buffer);
    uint32_t at = static_cast<uint32_t>(fixed.size());
    for (const UniCmdTagTable& row : table) {
        // The test uses the most the row may write, before its builder runs, so that the span
        // handed out never passes the end of the buffer. A row without room ends the table.
        if (at + row.MaxLength > kCapacity) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no room", row.Name);
            break;
        }
        const uint32_t written = row.Builder(port, std::span<uint8_t>(buffer + at, row.MaxLength),
                                             request->LegacyPayload);
        // Since at has not moved yet, an element reported as too long stays out of the entry.
        if (written > row.MaxLength) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s wrote %u of %u bytes", row.Name, written,
                     row.MaxLength);
            break;
        }
        at += written;
    }
    // Allocating only now means that the error paths above have nothing to release, and on failure
    // the request has gained no entry.
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, uniId, at);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(buffer, buffer + at, entry->Payload);
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

std::span<const UniCmdTagTable> nicUniCmdScanTagTable() { return kScanTags; }
std::span<const UniCmdTagTable> nicUniCmdSchedScanTagTable() { return kSchedScanTags; }

NTSTATUS nicUniCmdScanReqV2(PortContext* port, UniCmdRequest* request) {
    // The id and the exact size are checked before anything is read or allocated, so a mismatch
    // leaves the request as it was.
    if (request->LegacyId != FW_CMD_ID_SCAN_REQ_V2 ||
        request->LegacyPayload.size() != SCAN_REQ_V2_CMD_LEN) {
        return UNI_CMD_BUILDER_MISMATCH;
    }
    ByteReader l(request->LegacyPayload);
    return Assemble(port, request, kScanTags, l.U8(scanv2::kToken), l.U8(scanv2::kBssIndex));
}

NTSTATUS nicUniCmdSchedScanReq(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != FW_CMD_ID_NLO_CONFIG) return UNI_CMD_BUILDER_MISMATCH;
    ByteReader l(request->LegacyPayload);
    return Assemble(port, request, kSchedScanTags, l.U8(1), l.U8(nlocfg::kBssIndex));
}

NTSTATUS nicUniCmdScanCancel(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != FW_CMD_ID_SCAN_ABORT ||
        request->LegacyPayload.size() != SCAN_ABORT_CMD_LEN) {
        return UNI_CMD_BUILDER_MISMATCH;
    }
    // 12 bytes are the fixed part of 4 and one element of 8; the length in the element's head
    // leaves the fixed part out. The first legacy byte goes to the fixed part, the second behind
    // the head.
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, UNI_CMD_ID_SCAN, 12);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter w({entry->Payload, entry->PayloadLength});
    w.U8(0, request->LegacyPayload[0]);
    w.U32(4, TlvWord(0x02, 8));
    w.U8(8, request->LegacyPayload[1]);
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

NTSTATUS nicUniCmdSchedScanEnable(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != FW_CMD_ID_NLO_ENABLE ||
        request->LegacyPayload.size() != NLO_ENABLE_CMD_LEN) {
        return UNI_CMD_BUILDER_MISMATCH;
    }
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, UNI_CMD_ID_SCAN, 12);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter w({entry->Payload, entry->PayloadLength});
    // Tag 0x04 sits in the same 12-byte layout as the cancel's 0x02, with the single legacy byte
    // behind the head at offset 8.
    w.U32(4, TlvWord(0x04, 8));
    w.U8(8, request->LegacyPayload[0]);
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}
