// Unified network, BSS, station-record and beamforming commands.
#include "driver/Common/nic_uni_cmd_bss.h"

#include <algorithm>
#include <iterator>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"

namespace {

// Connection types written into the BSS basic element. nicUniCmdBssInfoConnType picks one from the
// port, and answers 0 for a port that fits none.
constexpr uint32_t kConnStation = 0x10001;
constexpr uint32_t kConnP2pDevice = 0x20000;
constexpr uint32_t kConnP2pClient = 0x20001;
constexpr uint32_t kConnGroupOwner = 0x20002;
// Element lengths count their own four-byte tag and length word. The radio-link length is the sum
// of three elements, 16 + 8 + 20 = 44.
constexpr uint32_t kBasicLength = 32;
constexpr uint32_t kMldLength = 20;
constexpr uint32_t kRlmLength = 44;
constexpr size_t kLegacyRlmAt = BSS_INFO_RLM_AT;

// An element begins with one word, tag in the low half and length in the high half: tag 0x1A with
// 20 bytes gives 0x0014001A.
uint32_t TlvWord(uint16_t tag, uint32_t length) { return (length << 16) | tag; }

bool Holds(const UniCmdRequest* request, size_t length) {
    return request->LegacyPayload.size() >= length;
}

// Common exit for a legacy command whose id or size a builder does not accept. It is taken before
// any entry is allocated, so nothing has to be undone.
NTSTATUS Mismatch(const char* name, const UniCmdRequest* request) {
    DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: command 0x%02x/0x%02x of %zu bytes refused", name,
             request->LegacyId, request->LegacyExtendedId, request->LegacyPayload.size());
    return UNI_CMD_BUILDER_MISMATCH;
}

// Answers 0 for a port without an adapter or with a number outside the table, so the index below
// stays in range.
uint8_t ActiveByte(const PortContext* port) {
    const AdapterContext* adapter = port->Adapter;
    return adapter != nullptr && port->PortNumber < MAX_PORT_NUM
               ? adapter->PortNetworkActive[port->PortNumber]
               : 0;
}

// The peer the BSS elements describe: a station port's access point found
// by the BSSID, else the port's role entry (always the role entry for a
// group owner).
MacTableEntry* BssPeer(PortContext* port) {
    if (port == nullptr) return nullptr;
    if (port->PortType != PORT_TYPE_P2P_GO) {
        MacTableEntry* byBssid = MlmeSyncMacTabMatchedBssidOnly(port, port->CurrentBssid);
        if (byBssid != nullptr) return byBssid;
    }
    return MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
}

// ---- BSS basic element, as activation and as BSS information write it.

uint8_t ConnFlagBit(const PortContext* port) {
    // The bit is inverted: a set 0x80 flag is sent as 0.
    return (port->UserCfg.ConnectionFlags & 0x80) == 0 ? 1 : 0;
}

// Writes the 32-byte basic element from two sources: the short activation command in l, and the
// port with its peer. A missing peer is allowed here, unlike in nicUniCmdBssInfoTagBasic, because
// the bitmap and rate fields have defaults for it.
void WriteActivationBasic(PortContext* port, ByteReader& l, ByteWriter& w, size_t at) {
    MacTableEntry* peer = BssPeer(port);
    const uint16_t phy = nicUniCmdPhyTypeBitmap(peer);
    w.U32(at, TlvWord(0x00, kBasicLength));
    w.U8(at + 4, l.U8(1));
    w.U8(at + 5, l.U8(3));
    w.U8(at + 6, l.U8(3));
    w.U8(at + 7, 0xFF);
    w.U32(at + 8, nicUniCmdBssInfoConnType(port));
    w.U8(at + 12, ConnFlagBit(port));
    w.U8(at + 13, port->BssIndexType);
    w.Bytes(at + 14, {port->CurrentBssid, 6});
    w.U16(at + 20, l.U8(10));
    w.U16(at + 22, port->BeaconInterval);
    w.U8(at + 24, port->DtimPeriod);
    // The bitmap has nine bits, so it is split: 0x1C0 puts 0xC0 here and 1 in byte 30.
    w.U8(at + 25, static_cast<uint8_t>(phy));
    // Activation names no station record and sends the fixed value 0xFE; the BSS information
    // element puts the peer's StaRecIndex in this place.
    w.U16(at + 26, 0xFE);
    w.U16(at + 28, peer != nullptr ? peer->MaxLegacyRateIndex : 3);
    w.U8(at + 30, static_cast<uint8_t>(phy >> 8));
    w.U8(at + 31, l.U8(11));
}

// Shared by activation, behind the basic element, and by the BSS information tag at offset 0. The
// port must not be null.
void nicUniCmdBssInfoMld(PortContext* port, ByteWriter& w, size_t at) {
    w.U32(at, TlvWord(0x1A, kMldLength));
    w.U8(at + 4, 0xFF);
    w.U8(at + 5, 0);  // the port's link: one link per BSS
    w.Bytes(at + 6, {port->MacAddress, 6});
    w.U16(at + 12, 0xFFFF);
    w.U32(at + 16, 0);
}

// The three radio-link elements from a 22-byte record.
void nicUniCmdSetBssRlmImpl(ByteReader& r, size_t from, ByteWriter& w, size_t at) {
    // Offsets count from the record start, so the same code serves the record inside the BSS
    // information command and the one that opens the radio-link command. Bytes up to from + 21 are
    // read.
    w.U32(at, TlvWord(0x02, 16));
    w.U8(at + 4, r.U8(from + 2));
    w.U8(at + 5, r.U8(from + 16));
    w.U8(at + 6, r.U8(from + 17));
    uint8_t width;
    // Legacy width code 0 covers two widths, told apart by record byte 3: zero gives 0, anything
    // else 1. Codes 1 to 4 map to 2, 3, 6 and 7, and an unknown code falls back to 0.
    switch (r.U8(from + 15)) {
        case 0: width = r.U8(from + 3) != 0 ? 1 : 0; break;
        case 1: width = 2; break;
        case 2: width = 3; break;
        case 3: width = 6; break;
        case 4: width = 7; break;
        default: width = 0; break;
    }
    w.U8(at + 7, width);
    w.U8(at + 8, r.U8(from + 20));
    w.U8(at + 9, r.U8(from + 21));
    w.U8(at + 10, r.U8(from + 12));
    w.U8(at + 11, r.U8(from + 3));
    w.U8(at + 12, r.U8(from + 1));
    // Three legacy bytes fold into one mask. With byte 4 set, byte 5 at 2 and byte 6 at 1, the
    // word is 0x20 | 0x04 | 0x80 = 0xA4; values not listed add no bit.
    uint32_t protection = 0;
    if (r.U8(from + 4) != 0) protection |= 0x20;
    switch (r.U8(from + 5)) {
        case 1: protection |= 0x02; break;
        case 2: protection |= 0x04; break;
        case 3: protection |= 0x08; break;
        default: break;
    }
    if (r.U8(from + 6) == 1) protection |= 0x80;
    w.U32(at + 16, TlvWord(0x03, 8));
    w.U32(at + 20, protection);
    w.U32(at + 24, TlvWord(0x17, 20));
    w.U8(at + 28, 1);
    w.U16(at + 32, r.U8(from + 14) != 0 ? 9 : 20);
}

// ---- BSS information tags (legacy 0x12, 116 bytes)

uint32_t nicUniCmdBssInfoTagBasic(PortContext* port, std::span<uint8_t> out,
                                  std::span<const uint8_t> legacy) {
    MacTableEntry* peer = BssPeer(port);
    // No peer, and so also a null port, ends here before anything is written; the fields below use
    // both without another test.
    if (peer == nullptr) return 0;
    ByteReader l(legacy);
    ByteWriter w(out);
    const uint32_t conn = nicUniCmdBssInfoConnType(port);
    const bool go = conn == kConnGroupOwner;
    uint16_t phy = nicUniCmdPhyTypeBitmap(peer);
    // For a group owner bit 8 of the bitmap is dropped, so byte 30 becomes 0.
    if (go) phy &= 0xFF;
    const uint8_t l90 = l.U8(90);
    w.U32(0, TlvWord(0x00, kBasicLength));
    w.U8(4, ActiveByte(port));
    w.U8(5, port->OwnMacIndex);
    w.U8(6, port->OwnMacIndex);
    // Legacy codes 4 and 3 become 0xFF and 0xFE; other values pass unchanged, so 2 stays 2.
    w.U8(7, l90 == 4 ? 0xFF : l90 == 3 ? 0xFE : l90);
    w.U32(8, conn);
    w.U8(12, ConnFlagBit(port));
    w.U8(13, l.U8(91));
    w.Bytes(14, l.Bytes(36, 6));
    w.U16(20, l.U8(58));
    w.U16(22, go ? 100 : port->BeaconInterval);
    if (go) DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "group owner DTIM %u", port->DtimPeriod);
    w.U8(24, port->DtimPeriod);
    w.U8(25, static_cast<uint8_t>(phy));
    w.U16(26, peer->StaRecIndex);
    w.U16(28, l.U8(52));
    w.U8(30, static_cast<uint8_t>(phy >> 8));
    return kBasicLength;
}

uint32_t nicUniCmdBssInfoTagRlm(PortContext*, std::span<uint8_t> out,
                                std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    nicUniCmdSetBssRlmImpl(l, kLegacyRlmAt, w, 0);
    return kRlmLength;
}

uint32_t nicUniCmdBssInfoTag0B(PortContext*, std::span<uint8_t> out,
                               std::span<const uint8_t> legacy) {
    // The plain copying builders read fixed offsets without a test of their own, since
    // nicUniCmdSetBssInfo accepts only a payload of the exact command size.
    ByteReader l(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0B, 16));
    w.U16(4, l.U16(44));
    w.U16(6, l.U16(46));
    return 16;
}

uint32_t nicUniCmdBssInfoTag10(PortContext*, std::span<uint8_t> out,
                               std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x10, 8));
    w.U8(4, l.U8(53));
    w.U8(5, l.U8(54));
    return 8;
}

uint32_t nicUniCmdBssInfoTag0F(PortContext*, std::span<uint8_t> out,
                               std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0F, 8));
    w.U8(4, l.U8(42));
    return 8;
}

uint32_t nicUniCmdBssInfoTag0D(PortContext*, std::span<uint8_t> out,
                               std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    // The limit of 32 keeps the copy inside legacy bytes 4 to 35, just before the BSSID at 36, and
    // the element inside the 40 bytes of its table row. A name of 5 bytes gives a length of 13.
    const uint8_t ssid = std::min<uint8_t>(l.U8(3), 32);
    const uint32_t length = 8u + ssid;
    w.U32(0, TlvWord(0x0D, length));
    w.U8(4, l.U8(59));
    w.U8(7, ssid);
    w.Bytes(8, l.Bytes(4, ssid));
    return length;
}

uint32_t nicUniCmdBssInfoTag0E(PortContext*, std::span<uint8_t> out,
                               std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0E, 8));
    w.U32(4, l.U32(64));
    return 8;
}

uint32_t nicUniCmdBssInfoTagHe(PortContext* port, std::span<uint8_t> out,
                               std::span<const uint8_t>) {
    const MacTableEntry* peer = BssPeer(port);
    if (peer == nullptr) return 0;
    const uint8_t* op = peer->HeOperation;
    // HeOperation starts with three little-endian parameter bytes, then the colour byte, then the
    // two-byte basic rate map; index 3 is left to nicUniCmdBssInfoTagBssColor.
    const uint32_t params = op[0] | (op[1] << 8) | (op[2] << 16);
    const uint16_t basicMcs = static_cast<uint16_t>(op[4] | (op[5] << 8));
    ByteWriter w(out);
    w.U32(0, TlvWord(0x05, 16));
    // Bits 4 to 13 hold the ten-bit RTS threshold, bits 0 to 2 the packet extension duration, and
    // bit 16 the extended range single-user setting. Parameters of 0x013FF4 give 0x3FF, 4 and 1.
    w.U16(4, static_cast<uint16_t>((params >> 4) & 0x3FF));
    w.U8(6, static_cast<uint8_t>(params & 7));
    w.U8(7, static_cast<uint8_t>((params >> 16) & 1));
    w.U16(8, basicMcs);
    w.U16(10, basicMcs);
    w.U16(12, basicMcs);
    return 16;
}

uint32_t nicUniCmdBssInfoTagBssColor(PortContext* port, std::span<uint8_t> out,
                                     std::span<const uint8_t>) {
    if (port == nullptr) return 0;
    // Unlike in BssPeer, the BSSID is tried first for a group owner as well, and the role entry is
    // only the fallback.
    const MacTableEntry* peer = MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid);
    if (peer == nullptr) peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (peer == nullptr) return 0;
    const uint8_t colour = peer->HeOperation[3];
    ByteWriter w(out);
    w.U32(0, TlvWord(0x04, 8));
    // Bit 7 is the disabled flag in the standard, so it is inverted; the colour is the low six
    // bits. 0x25 gives 1 and 37, 0x85 gives 0 and 5.
    w.U8(4, (colour & 0x80) == 0 ? 1 : 0);
    w.U8(5, colour & 0x3F);
    return 8;
}

uint32_t nicUniCmdBssInfoTag06(PortContext*, std::span<uint8_t> out,
                               std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x06, 8));
    w.U8(4, l.U8(102));
    w.U8(5, l.U8(103));
    return 8;
}

uint32_t nicUniCmdBssInfoTag0C(PortContext*, std::span<uint8_t> out,
                               std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0C, 8));
    w.U8(4, l.U8(56));
    return 8;
}

uint32_t nicUniCmdBssInfoTagMld(PortContext* port, std::span<uint8_t> out,
                                std::span<const uint8_t>) {
    ByteWriter w(out);
    nicUniCmdBssInfoMld(port, w, 0);
    return kMldLength;
}

uint32_t nicUniCmdBssInfoTagSTAIoT(PortContext*, std::span<uint8_t> out,
                                   std::span<const uint8_t> legacy) {
    ByteReader l(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x18, 8));
    w.U8(4, l.U8(49));
    w.U8(5, l.U8(61));
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "BSS interop bytes %u %u", l.U8(49), l.U8(61));
    return 8;
}

// The first column is the longest element a row's builder can return, so a builder that grows
// needs its row changed too. Apart from a return of 0, only nicUniCmdBssInfoTag0D varies, up to 8
// + 32 = 40.
constexpr UniCmdTagTable kBssInfoTags[] = {
    {32, nicUniCmdBssInfoTagBasic, "nicUniCmdBssInfoTagBasic"},
    {44, nicUniCmdBssInfoTagRlm, "nicUniCmdBssInfoTagRlm"},
    {16, nicUniCmdBssInfoTag0B, "nicUniCmdBssInfoTag0B"},
    {8, nicUniCmdBssInfoTag10, "nicUniCmdBssInfoTag10"},
    {8, nicUniCmdBssInfoTag0F, "nicUniCmdBssInfoTag0F"},
    {40, nicUniCmdBssInfoTag0D, "nicUniCmdBssInfoTag0D"},
    {8, nicUniCmdBssInfoTag0E, "nicUniCmdBssInfoTag0E"},
    {16, nicUniCmdBssInfoTagHe, "nicUniCmdBssInfoTagHe"},
    {8, nicUniCmdBssInfoTagBssColor, "nicUniCmdBssInfoTagBssColor"},
    {8, nicUniCmdBssInfoTag06, "nicUniCmdBssInfoTag06"},
    {8, nicUniCmdBssInfoTag0C, "nicUniCmdBssInfoTag0C"},
    {20, nicUniCmdBssInfoTagMld, "nicUniCmdBssInfoTagMld"},
    {8, nicUniCmdBssInfoTagSTAIoT, "nicUniCmdBssInfoTagSTAIoT"},
};

// ---- station-record tags (legacy 0x13, 200 bytes)

uint32_t nicUniCmdStaRecTagBasic(PortContext*, std::span<uint8_t> out,
                                 std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x00, 20));
    w.U32(4, nicUniCmdStaRecConnType(s.U8(1)));
    w.U8(8, 1);
    w.U8(9, s.U8(18));
    w.U16(10, s.U16(8));
    w.Bytes(12, s.Bytes(2, 6));
    w.U16(18, 3);
    return 20;
}

uint32_t nicUniCmdStaRecTag01(PortContext*, std::span<uint8_t> out,
                              std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    // Rates of an HT peer only.
    const std::span<const uint8_t> mcs = s.Bytes(24, 10);
    // Ten zero rate bytes mean there are no HT rates to send, so the builder returns 0 without
    // writing.
    if (std::all_of(mcs.begin(), mcs.end(), [](uint8_t b) { return b == 0; })) return 0;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x01, 16));
    w.U16(4, s.U16(14));
    w.Bytes(6, s.Bytes(24, 10));
    return 16;
}

uint32_t nicUniCmdStaRecTag07(PortContext*, std::span<uint8_t> out,
                              std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x07, 16));
    w.U8(4, s.U8(20));
    w.U32(8, s.U32(88));
    w.U8(12, s.U8(69));
    w.U8(13, 0);
    return 16;
}

uint32_t nicUniCmdStaRecTag09(PortContext*, std::span<uint8_t> out,
                              std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    // One non-zero half is enough: 0 and 5 still send the element, only 0 and 0 leaves it out.
    if (s.U16(40) == 0 && s.U16(42) == 0) return 0;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x09, 8));
    w.U16(4, s.U16(40));
    w.U16(6, s.U16(42));
    return 8;
}

uint32_t nicUniCmdStaRecTag0A(PortContext*, std::span<uint8_t> out,
                              std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    if (s.U32(56) == 0) return 0;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x0A, 16));
    w.U32(4, s.U32(56));
    w.U16(8, s.U16(60));
    w.U16(10, s.U16(64));
    return 16;
}

uint32_t nicUniCmdStaRecTag15(PortContext*, std::span<uint8_t> out,
                              std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x15, 12));
    w.U16(4, s.U16(16));
    w.U8(6, s.U8(13));
    w.U8(7, s.U8(48));
    w.U8(8, s.U8(68));
    w.U8(9, s.U8(50));
    return 12;
}

uint32_t nicUniCmdStaRecTag16(PortContext*, std::span<uint8_t> out,
                              std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x16, 16));
    w.U8(4, s.U8(76));
    w.U8(5, s.U8(77));
    w.U8(6, s.U8(128));
    w.U8(7, s.U8(129));
    w.U32(8, s.U32(132));
    // Bit 0x40 of legacy byte 13 selects how the area at 92 is laid out: two 16-bit values at 92
    // and 94, or two single bytes at 92 and 93 widened to 16 bits. Reading the second layout as
    // the first would merge two values into one.
    if ((s.U8(13) & 0x40) != 0) {
        w.U16(12, s.U16(92));
        w.U16(14, s.U16(94));
    } else {
        w.U16(12, s.U8(92));
        w.U16(14, s.U8(93));
    }
    return 16;
}

uint32_t nicUniCmdStaRecTagHe6gCap(PortContext*, std::span<uint8_t> out,
                                   std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    if (s.U16(168) == 0) return 0;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x17, 8));
    w.U16(4, s.U16(168));
    return 8;
}

uint32_t nicUniCmdStaRecTagHeBasic(PortContext*, std::span<uint8_t> out,
                                   std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    // The test spans both blocks sent below, 6 + 11 = 17 bytes from 136 to 152, so one non-zero
    // byte in either sends the element.
    const std::span<const uint8_t> caps = s.Bytes(136, 17);
    if (std::all_of(caps.begin(), caps.end(), [](uint8_t b) { return b == 0; })) return 0;
    ByteWriter w(out);
    w.U32(0, TlvWord(0x19, 28));
    w.Bytes(4, s.Bytes(136, 6));
    w.Bytes(10, s.Bytes(142, 11));
    w.U8(21, 2);
    w.U16(22, s.U16(156));
    w.U16(24, s.U16(160));
    w.U16(26, s.U16(164));
    return 28;
}

uint32_t nicUniCmdStaRecTag24(PortContext*, std::span<uint8_t> out,
                              std::span<const uint8_t> legacy) {
    ByteReader s(legacy);
    ByteWriter w(out);
    w.U32(0, TlvWord(0x24, 8));
    w.U8(4, s.U8(19));
    w.U8(5, s.U8(52));
    w.U8(6, s.U8(53));
    return 8;
}

constexpr UniCmdTagTable kStaRecTags[] = {
    {20, nicUniCmdStaRecTagBasic, "nicUniCmdStaRecTagBasic"},
    {16, nicUniCmdStaRecTag01, "nicUniCmdStaRecTag01"},
    {16, nicUniCmdStaRecTag07, "nicUniCmdStaRecTag07"},
    {8, nicUniCmdStaRecTag09, "nicUniCmdStaRecTag09"},
    {16, nicUniCmdStaRecTag0A, "nicUniCmdStaRecTag0A"},
    {12, nicUniCmdStaRecTag15, "nicUniCmdStaRecTag15"},
    {16, nicUniCmdStaRecTag16, "nicUniCmdStaRecTag16"},
    {8, nicUniCmdStaRecTagHe6gCap, "nicUniCmdStaRecTagHe6gCap"},
    {28, nicUniCmdStaRecTagHeBasic, "nicUniCmdStaRecTagHeBasic"},
    {8, nicUniCmdStaRecTag24, "nicUniCmdStaRecTag24"},
};

// ---- beamforming

using BfBuilder = void (*)(ByteReader& b, ByteWriter& w);

// Beamforming builders write from offset 8: four fixed bytes and the element's tag word come
// first, the latter written by nicUniCmdBFAction. Legacy byte 0 is the action itself, so their
// reading starts behind it.
void nicUniCmdBFActionTag0(ByteReader& b, ByteWriter& w) { w.U8(8, b.U8(1)); }
void nicUniCmdBFActionTag1(ByteReader& b, ByteWriter& w) {
    w.U8(8, b.U8(1));
    w.U8(9, b.U8(2));
    // Legacy bytes 4 to 7 widen to 16-bit fields at 12, 14, 16 and 18, which is why the word after
    // them lands at 20.
    for (size_t i = 0; i < 4; ++i) w.U16(12 + 2 * i, b.U8(4 + i));
    w.U32(20, b.U32(8));
}
void nicUniCmdBFActionTxApply(ByteReader& b, ByteWriter& w) {
    w.U16(8, b.U8(1));
    w.U8(10, b.U8(2));
    w.U8(11, b.U8(3));
    w.U8(12, b.U8(4));
    w.U8(13, b.U8(5));
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "beamforming apply: wlan %u %u %u %u %u", b.U8(1), b.U8(2),
             b.U8(3), b.U8(4), b.U8(5));
}
void nicUniCmdBFActionTag3(ByteReader& b, ByteWriter& w) {
    w.U16(8, b.U8(2));
    w.U8(10, b.U8(1));
}
void nicUniCmdBFActionTag4(ByteReader& b, ByteWriter& w) {
    w.U8(8, b.U8(1));
    w.U8(9, b.U8(2));
    w.U8(10, b.U8(3));
}
// Sends only the three selector bytes; its row still reserves 68 bytes, the same length as the
// write form.
void nicUniCmdBFActionTagRead(ByteReader& b, ByteWriter& w) { nicUniCmdBFActionTag4(b, w); }
// Adds two 28-byte blocks to the selector bytes. The second starts at 4 + 28 = 32 in the legacy
// command and at 16 + 28 = 44 in the payload, and ends at 72, the full 4 + 68 bytes.
void nicUniCmdBFActionTagWrite(ByteReader& b, ByteWriter& w) {
    nicUniCmdBFActionTag4(b, w);
    w.Bytes(16, b.Bytes(4, 28));
    w.Bytes(44, b.Bytes(32, 28));
}
void nicUniCmdBFActionDataRead(ByteReader& b, ByteWriter& w) {
    w.U8(8, b.U8(1));
    w.U8(9, b.U8(2));
    w.U16(10, b.U16(6));
    w.U8(12, b.U8(3));
}

// Reads must cover the highest legacy byte the builder touches, since nicUniCmdBFAction tests the
// payload against this number before it calls the builder.
struct BfRow {
    uint32_t Length;   // of the element
    size_t Reads;      // legacy bytes the builder reads
    BfBuilder Builder;
};
// A row's position is both the legacy action code and the unified tag, so rows must not be
// reordered or inserted between others.
constexpr BfRow kBfRows[] = {
    {8, 2, nicUniCmdBFActionTag0},      {20, 12, nicUniCmdBFActionTag1},
    {12, 6, nicUniCmdBFActionTxApply},  {12, 3, nicUniCmdBFActionTag3},
    {8, 4, nicUniCmdBFActionTag4},      {68, 4, nicUniCmdBFActionTagRead},
    {68, 60, nicUniCmdBFActionTagWrite}, {12, 8, nicUniCmdBFActionDataRead},
};

}  // namespace

// The order of tests decides for ports with several roles: a station port with sub-state 0 wins at
// once, then the device role, then client, then group owner. A P2P port with both device and
// group-owner bits therefore yields 0x20000.
uint32_t nicUniCmdBssInfoConnType(const PortContext* port) {
    if (port == nullptr) return 0;
    if (port->PortType == PORT_TYPE_STATION && port->PortSubState == 0) return kConnStation;
    const uint32_t roles = port->CurrentOpMode;
    if ((roles & OP_MODE_P2P_DEVICE) != 0) return kConnP2pDevice;
    if (port->PortType == PORT_TYPE_P2P_CLIENT || (roles & OP_MODE_P2P_CLIENT) != 0) {
        return kConnP2pClient;
    }
    if (port->PortType == PORT_TYPE_P2P_GO || (roles & OP_MODE_P2P_GO) != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "port %u: group-owner BSS", port->PortNumber);
        return kConnGroupOwner;
    }
    return 0;
}

// An unknown code is logged and treated like 0x21.
uint32_t nicUniCmdStaRecConnType(uint8_t code) {
    switch (code) {
        case 0x21: return 0x10001;
        case 0x22: return 0x20001;
        case 0x41: return 0x10002;
        case 0x42: return 0x20002;
        default:
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "station record: connection code 0x%02x", code);
            return 0x10001;
    }
}

// Translates the class bits of StaRecPhyClass into the unified bitmap, where one class may set
// several bits. Flags 0x01, 0x08 and 0x10 together give 0x002 | 0x001 | 0x018 = 0x01B. Without a
// peer the answer is 0x010.
uint16_t nicUniCmdPhyTypeBitmap(const MacTableEntry* peer) {
    if (peer == nullptr) return 0x010;
    const uint8_t flags = StaRecPhyClass(peer);
    uint16_t bitmap = 0;
    if ((flags & 0x01) != 0) bitmap |= 0x002;
    if ((flags & 0x02) != 0) bitmap |= 0x004;
    if ((flags & 0x08) != 0) bitmap |= 0x001;
    if ((flags & 0x10) != 0) bitmap |= 0x018;
    if ((flags & 0x20) != 0) bitmap |= 0x020;
    if ((flags & 0x40) != 0) bitmap |= 0x1C0;
    return bitmap;
}

std::span<const UniCmdTagTable> nicUniCmdBssInfoTagTable() { return kBssInfoTags; }
std::span<const UniCmdTagTable> nicUniCmdStaRecTagTable() { return kStaRecTags; }

// Splits one legacy activation into a device entry and a BSS entry. Both are allocated before
// either is filled or appended, so a shortage of memory never leaves half a pair on the request.
NTSTATUS nicUniCmdBssActivateCtrl(PortContext* port, UniCmdRequest* request) {
    if (port == nullptr || request->LegacyId != FW_CMD_ID_NETWORK_ACTIVATE ||
        request->LegacyPayload.size() != NETWORK_ACTIVATE_CMD_LEN) {
        return Mismatch(__func__, request);
    }
    ByteReader l(request->LegacyPayload);
    const bool active = l.U8(1) != 0;
    UniCmdEntry* device = nicUniCmdAllocEntry(port, UNI_CMD_ID_DEV_INFO, 16);
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Four fixed bytes and the 32-byte basic element make 36; activation adds the 20-byte link
    // element for 56.
    UniCmdEntry* bss = nicUniCmdAllocEntry(port, UNI_CMD_ID_BSS_INFO, active ? 56 : 36);
    if (bss == nullptr) {
        // The device entry is not on the request yet, so it is still owned here and must be freed,
        // with the size of its header plus payload.
        FreeMemoryWithMetaData(device, sizeof(UniCmdEntry) + device->PayloadLength);
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no BSS entry", __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ByteWriter d({device->Payload, device->PayloadLength});
    d.U8(0, l.U8(3));
    d.U8(1, l.U8(0) == 4 ? 0xFE : 0xFF);
    d.U32(4, TlvWord(0x00, 12));
    d.U8(8, l.U8(1));
    d.U8(9, l.U8(11));
    d.Bytes(10, l.Bytes(4, 6));
    ByteWriter b({bss->Payload, bss->PayloadLength});
    b.U8(0, l.U8(0));
    WriteActivationBasic(port, l, b, 4);
    if (active) nicUniCmdBssInfoMld(port, b, 4 + kBasicLength);
    // The firmware learns of a device before its BSS and forgets the BSS
    // before the device.
    if (active) {
        nicUniCmdAppendEntry(request, device);
        nicUniCmdAppendEntry(request, bss);
    } else {
        nicUniCmdAppendEntry(request, bss);
        nicUniCmdAppendEntry(request, device);
    }
    return STATUS_SUCCESS;
}

NTSTATUS nicUniCmdSetBssInfo(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != FW_CMD_ID_BSS_INFO ||
        request->LegacyPayload.size() != BSS_INFO_CMD_LEN) {
        return Mismatch(__func__, request);
    }
    const uint8_t fixed[4] = {request->LegacyPayload[0], 0, 0, 0};
    return nicUniCmdAssembleTags(port, request, kBssInfoTags, UNI_CMD_ID_BSS_INFO, fixed);
}

NTSTATUS nicUniCmdSetBssRlm(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != FW_CMD_ID_BSS_RLM ||
        request->LegacyPayload.size() != BSS_RLM_CMD_LEN) {
        return Mismatch(__func__, request);
    }
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, UNI_CMD_ID_BSS_INFO, 4 + kRlmLength);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteReader l(request->LegacyPayload);
    ByteWriter w({entry->Payload, entry->PayloadLength});
    w.U8(0, l.U8(0));
    // Here the record starts at legacy offset 0, and the three elements go behind the four fixed
    // bytes.
    nicUniCmdSetBssRlmImpl(l, 0, w, 4);
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

NTSTATUS nicUniCmdUpdateStaRec(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != FW_CMD_ID_STA_REC_UPDATE ||
        request->LegacyPayload.size() != STA_REC_CMD_LEN) {
        return Mismatch(__func__, request);
    }
    // Eight fixed bytes precede the elements here, against four in the BSS commands; the first two
    // come from legacy bytes 12 and 54.
    const uint8_t fixed[8] = {request->LegacyPayload[12], request->LegacyPayload[54], 0, 0,
                              0, 0, 0, 0};
    return nicUniCmdAssembleTags(port, request, kStaRecTags, UNI_CMD_ID_STA_REC, fixed);
}

NTSTATUS nicUniCmdRemoveStaRec(PortContext* port, UniCmdRequest* request) {
    if (port == nullptr || request->LegacyId != FW_CMD_ID_STA_REC_REMOVE ||
        request->LegacyPayload.size() != STA_REC_REMOVE_CMD_LEN) {
        return Mismatch(__func__, request);
    }
    const std::span<const uint8_t> l = request->LegacyPayload;
    uint8_t wlanIndex = 0;
    // Kinds 0 and 2 need an existing peer, because the unified command carries its WlanIndex where
    // the legacy one names a station record. Other kinds go out with index 0.
    if (l[0] == 0 || l[0] == 2) {
        // STA_REC_INDEX_ALL names no single station, so it and anything above are not looked up
        // and end as a missing peer.
        const MacTableEntry* peer = l[1] < STA_REC_INDEX_ALL
                                        ? MlmeSyncMacTabMatchedStaRecIdx(port->Adapter, l[1])
                                        : nullptr;
        if (peer == nullptr) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: no peer with station record %u", __func__,
                     l[1]);
            return UNI_CMD_NO_SUCH_PEER;
        }
        wlanIndex = peer->WlanIndex;
    }
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, UNI_CMD_ID_STA_REC, 16);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter w({entry->Payload, entry->PayloadLength});
    w.U8(0, l[2]);
    w.U8(1, wlanIndex);
    w.U32(8, TlvWord(0x25, 8));
    w.U8(12, l[0]);
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

NTSTATUS nicUniCmdBFAction(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != FW_CMD_CLASS_NORMAL || request->LegacyExtendedId != 0x1E ||
        !Holds(request, 1)) {
        return Mismatch(__func__, request);
    }
    const uint8_t action = request->LegacyPayload[0];
    // The action indexes the table, so it is checked first; the row then tells how many payload
    // bytes its builder needs.
    if (action >= std::size(kBfRows)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: action %u unknown", __func__, action);
        return UNI_CMD_BUILDER_MISMATCH;
    }
    const BfRow& row = kBfRows[action];
    if (!Holds(request, row.Reads)) return Mismatch(__func__, request);
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, UNI_CMD_ID_BF, row.Length + 4);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteReader b(request->LegacyPayload);
    ByteWriter w({entry->Payload, entry->PayloadLength});
    // Written here for all actions: action 6, for example, gives tag 6 and length 68, a word of
    // 0x00440006 in a payload of 72 bytes.
    w.U32(4, TlvWord(action, row.Length));
    row.Builder(b, w);
    entry->QueryTag = action;
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}
