/*
 * Logs what received data frames contain, without changing them. Both entry points first test
 * whether the trace is on, then read the EtherType behind the LLC/SNAP header and branch on it.
 * RecvCheckSpecificFrame picks out echo replies, while RecvTraceFrameContent passes EAPOL and IPv4
 * frames to a helper each. Lengths are tested with Has before fields are logged, so a truncated
 * frame yields a shorter line or none.
 */
#include "driver/Common/recv_trace.h"

#include "driver/Common/bytes.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Offsets in the frame: 24-byte header, 8-byte LLC/SNAP header.
constexpr size_t kEtherType = 30;
constexpr size_t kPayload = 32;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeEapol = 0x888E;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kNextHeaderIcmpv6 = 58;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpv6EchoReply = 129;
constexpr uint32_t kLevel = DBG_LVL_TRACE;

bool TraceOn() { return os::TraceEnabled(DBG_DATAPATH, kLevel); }

// Network fields are big-endian while the reader's U16 is little-endian, hence the swap: the bytes
// 08 00 are read as 0x0008 and returned as 0x0800.
uint16_t Be16(ByteReader& r, size_t offset) {
    const uint16_t v = r.U16(offset);
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// Where the IPv4 header's options end (20 bytes when the length field is
// below the minimum).
size_t Ipv4Transport(ByteReader& r) {
    // The low four bits count 4-byte words. A value of 5 gives 20 bytes and offset 52, 6 gives
    // offset 56, and 3 is raised to the 20-byte minimum.
    const size_t ihl = size_t{r.U8(kPayload) & 0x0Fu} * 4;
    return kPayload + (ihl < 20 ? 20 : ihl);
}

// Tells the handshake messages apart by the flag bits of the key information field. 0x008A
// (pairwise, ack) is message 1, 0x010A (pairwise, mic) message 2, 0x13CA (ack, install, mic,
// secure) message 3 and 0x030A (mic, secure) message 4.
const char* EapolKeyKind(uint16_t info) {
    const bool pairwise = (info & 0x0008) != 0;
    const bool install = (info & 0x0040) != 0;
    const bool ack = (info & 0x0080) != 0;
    const bool mic = (info & 0x0100) != 0;
    const bool secure = (info & 0x0200) != 0;
    if (!pairwise) return ack ? "group key 1/2" : "group key 2/2";
    if (ack && !mic) return "4-way 1/4";
    if (ack && install) return "4-way 3/4";
    // Messages 2 and 4 both carry a MIC without an ack, so the stricter test with the secure bit
    // has to come first. Swapped, message 4 would be reported as 2/4.
    if (!ack && mic && secure) return "4-way 4/4";
    if (!ack && mic) return "4-way 2/4";
    return "key (other)";
}

const char* EapCodeName(uint8_t code) {
    switch (code) {
        case 1:
            return "request";
        case 2:
            return "response";
        case 3:
            return "success";
        case 4:
            return "failure";
        default:
            return "other";
    }
}

// The EAPOL header takes 4 bytes with the packet type in the second, so the body starts at payload
// offset 4.
void TraceEapol(uint32_t portNumber, ByteReader& r) {
    if (!r.Has(kPayload, 2)) return;
    const uint8_t type = r.U8(kPayload + 1);
    switch (type) {
        case 0:
            // Code, id and a 2-byte length come before the EAP type, so reading the type takes 5
            // bytes. Success and failure packets end after 4, and a frame that stops there is
            // logged with its code alone.
            if (r.Has(kPayload + 4, 5)) {
                DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX EAP %s id %u type %u", portNumber,
                         EapCodeName(r.U8(kPayload + 4)), r.U8(kPayload + 5), r.U8(kPayload + 8));
            } else if (r.Has(kPayload + 4, 1)) {
                DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX EAP %s", portNumber,
                         EapCodeName(r.U8(kPayload + 4)));
            }
            break;
        case 1:
            DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX EAPOL-Start", portNumber);
            break;
        case 2:
            DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX EAPOL-Logoff", portNumber);
            break;
        case 3:
            // Descriptor type at payload 4, key information behind it.
            if (r.Has(kPayload + 5, 2)) {
                DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX EAPOL-Key %s", portNumber,
                         EapolKeyKind(Be16(r, kPayload + 5)));
            }
            break;
        default:
            DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX EAPOL type %u", portNumber, type);
            break;
    }
}

// The fixed 20-byte header must be there before the protocol and header length count. The
// transport header then needs 8 bytes of its own, because options can push it further back.
void TraceIpv4(uint32_t portNumber, ByteReader& r) {
    if (!r.Has(kPayload, 20)) return;
    const uint8_t protocol = r.U8(kPayload + 9);
    const size_t at = Ipv4Transport(r);
    if (protocol == kProtoIcmp && r.Has(at, 8)) {
        DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX ICMP type %u code %u id %u seq %u", portNumber,
                 r.U8(at), r.U8(at + 1), Be16(r, at + 4), Be16(r, at + 6));
    } else if (protocol == kProtoUdp && r.Has(at, 8)) {
        DBGPRINT(DBG_DATAPATH, kLevel, "port %u RX UDP %u -> %u length %u", portNumber,
                 Be16(r, at), Be16(r, at + 2), Be16(r, at + 4));
    }
}

}  // namespace

void RecvCheckSpecificFrame(AdapterContext*, RxDmaqPacket* packet) {
    // The trace switch is tested first, so with tracing off a frame costs no parsing.
    if (!TraceOn() || packet == nullptr || packet->Header == nullptr) return;
    ByteReader r({packet->Header, packet->FrameLength});
    if (!r.Has(kEtherType, 2)) return;
    const uint16_t type = Be16(r, kEtherType);
    if (type == kEtherTypeIpv4) {
        const size_t at = Ipv4Transport(r);
        // The order of the tests matters: `at` means something only once the 20 header bytes are
        // known to be there, and the ICMP type only once 8 bytes follow it.
        if (r.Has(kPayload, 20) && r.U8(kPayload + 9) == kProtoIcmp && r.Has(at, 8) &&
            r.U8(at) == kIcmpEchoReply) {
            DBGPRINT(DBG_DATAPATH, kLevel, "RX echo reply seq %u", Be16(r, at + 6));
        }
    } else if (type == kEtherTypeIpv6) {
        // A 40-byte IPv6 header without extension headers.
        if (r.Has(kPayload, 48) && r.U8(kPayload + 6) == kNextHeaderIcmpv6 &&
            r.U8(kPayload + 40) == kIcmpv6EchoReply) {
            // The sequence number lies 6 bytes into the ICMPv6 header, so at 40 + 6 = 46. The 48
            // bytes tested above cover both headers.
            DBGPRINT(DBG_DATAPATH, kLevel, "RX ICMPv6 echo reply seq %u", Be16(r, kPayload + 46));
        }
    }
}

void RecvTraceFrameContent(PortContext* port, std::span<const uint8_t> frame) {
    if (!TraceOn() || port == nullptr) return;
    ByteReader r(frame);
    if (!r.Has(kEtherType, 2)) return;
    // EtherTypes other than EAPOL and IPv4, IPv6 among them, leave no line here.
    const uint16_t type = Be16(r, kEtherType);
    if (type == kEtherTypeEapol) {
        TraceEapol(port->PortNumber, r);
    } else if (type == kEtherTypeIpv4) {
        TraceIpv4(port->PortNumber, r);
    }
}
