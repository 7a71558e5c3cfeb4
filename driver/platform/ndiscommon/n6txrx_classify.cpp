#include "driver/platform/ndiscommon/n6txrx_classify.h"

#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/platform/ndis6/ndis6common_cert.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// The frame as the classifiers see it: the bytes of the packet's first
// buffer, shifted by 2 for a QoS data frame; anything outside reads 0xFF.
class FrameView {
public:
    explicit FrameView(const TxDmaqPacket* packet)
        : bytes_(packet->Header), length_(packet->Header == nullptr ? 0 : packet->MappedLength) {
        qos_ = length_ > 0 && (bytes_[0] & 0x80) != 0 ? 2 : 0;
    }
    bool Data() const { return length_ > 0 && (bytes_[0] & 0x0C) == 0x08; }
    uint8_t U8(uint32_t offset) const {
        const uint32_t at = offset + qos_;
        return at < length_ ? bytes_[at] : 0xFF;
    }
    uint16_t Be16(uint32_t offset) const {
        return static_cast<uint16_t>(U8(offset) << 8 | U8(offset + 1));
    }
    bool Inside(uint32_t offset) const { return offset + qos_ < length_; }
    uint32_t Length() const { return length_; }
    // Writes a byte of the frame; one outside it is left unwritten.
    void Set(uint32_t offset, uint8_t value) const {
        const uint32_t at = offset + qos_;
        if (at < length_) bytes_[at] = value;
    }

private:
    uint8_t* bytes_;
    uint32_t length_;
    uint32_t qos_ = 0;
};

constexpr uint32_t kEtherTypeOffset = 30;
constexpr uint32_t kPayload = 32;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kNextHeaderIcmpv6 = 58;
constexpr uint8_t kEapolTypeEap = 0;
// Byte 51 of an EAP-TLS response with the length included: the handshake
// message type; 16 is the client key exchange.
constexpr uint8_t kTlsClientKeyExchange = 16;

struct ByteAt {
    uint8_t offset;
    uint8_t value;
};

// The TLS alert both certificate tests put in place of an EAP response: EAP
// and EAPOL length 17, a TLS message of 7 bytes holding one alert record
// (TLS 1.2, 2 bytes: fatal, 48 "unknown CA").
constexpr ByteAt kAlertBody[] = {{34, 0},  {35, 17}, {38, 0},  {39, 17}, {42, 0},
                                 {43, 0},  {44, 0},  {45, 7},  {46, 21}, {47, 3},
                                 {48, 3},  {49, 0},  {50, 2},  {51, 2},  {52, 48}};
// The issuer-keyed test also makes the frame an EAPOL-EAP response with the
// length-included flag; its identifier and type stay.
constexpr ByteAt kAlertResponse[] = {{32, 1}, {33, kEapolTypeEap}, {36, 2}, {41, 0x80}};

void RewriteToAlert(const FrameView& f, bool asResponse) {
    if (asResponse) {
        for (const ByteAt& b : kAlertResponse) f.Set(b.offset, b.value);
    }
    for (const ByteAt& b : kAlertBody) f.Set(b.offset, b.value);
}

struct Budget {
    uint8_t tx;
    uint32_t tp1;
    uint32_t rx;
};

}  // namespace

void DecideMaxTxRxProcessNumber(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    static constexpr Budget kByWidth[4] = {{128, 12, 16}, {128, 12, 64}, {255, 25, 128}, {255, 25, 256}};
    const Budget b = port->ChannelWidthCode < 4 ? kByWidth[port->ChannelWidthCode] : Budget{128, 1, 1};
    RegistrySettings& reg = adapter->Registry;
    port->TxBudget = reg.TpParameter3 != 0 ? static_cast<uint8_t>(reg.TpParameter3) : b.tx;
    if (reg.TpParameter1 == 0) reg.TpParameter1 = b.tp1;
    port->RxIndicationBatch.store(reg.TpParameter2 != 0 ? reg.TpParameter2 : b.rx,
                                  std::memory_order_relaxed);
}

uint8_t N6XmitCheckDHCPFrame(TxDmaqPacket* packet, uint16_t* etherType, uint8_t* groupKey,
                             uint8_t* ipv6Control) {
    *etherType = 0xFFFF;
    *groupKey = 0;
    *ipv6Control = 0;
    const FrameView f(packet);
    if (packet->FrameLength >= 1024 || !f.Data()) return 0;
    const uint16_t type = f.Be16(kEtherTypeOffset);
    *etherType = type;
    switch (type) {
        case ETHERTYPE_EAPOL: {
            if (!f.Inside(33)) return 0;
            const uint8_t eapolType = f.U8(33);
            if (eapolType == EAPOL_TYPE_KEY) {
                if ((f.U8(38) & 0x08) != 0) {
                    packet->EapolKey = 1;
                } else {
                    *groupKey = 1;
                }
            } else if (eapolType == EAPOL_TYPE_START) {
                if (PortContext* port = packet->Port; port != nullptr && port->Adapter != nullptr &&
                                                      port->Adapter->TxPathContext != nullptr) {
                    port->Adapter->TxPathContext->EapolStartSeen.store(1);
                }
            }
            return 0;
        }
        case ETHERTYPE_IPV6:
            if (f.U8(38) == kNextHeaderIcmpv6) {
                const uint8_t icmpType = f.U8(72);
                if (icmpType == 128 || icmpType == 129) return 0;
                *ipv6Control = 1;
                if (packet->Port != nullptr && packet->Port->Cfg.MPolicy != 1) {
                    packet->Port->Ipv6Control = 1;
                }
            }
            return 0;
        case ETHERTYPE_ARP:
            return 1;
        case ETHERTYPE_IPV4: {
            // DHCP: an IPv4 header of 20 bytes carrying UDP between ports 67 and 68.
            if (f.U8(kPayload) != 0x45 || f.U8(41) != kProtoUdp) return 0;
            const uint16_t src = f.Be16(52);
            const uint16_t dst = f.Be16(54);
            return (src == 68 && dst == 67) || (src == 67 && dst == 68) ? 1 : 0;
        }
        default:
            return 0;
    }
}

uint8_t XmitCheckDHCPFrame(TxDmaqPacket* packet, uint16_t* etherType, uint8_t* groupKey,
                           uint8_t* ipv6Control) {
    return N6XmitCheckDHCPFrame(packet, etherType, groupKey, ipv6Control);
}

bool N6XmitCheckEAPFrame(AdapterContext* adapter, TxDmaqPacket* packet, uint8_t* eapolType) {
    *eapolType = EAPOL_TYPE_NONE;
    const FrameView f(packet);
    if (!f.Data() || f.Be16(kEtherTypeOffset) != ETHERTYPE_EAPOL) return false;
    const uint8_t type = f.U8(33);
    *eapolType = type;
    if (adapter == nullptr || type != kEapolTypeEap) return true;
    const RegistrySettings& reg = adapter->Registry;
    CertTestState& cert = adapter->CertTest;
    // The test network's rule: the response carrying the station's client
    // key exchange becomes the alert, once per arming by a key installation.
    // Each mark is taken with one exchange: two ports' send threads never
    // both rewrite on one mark.
    if (reg.fgCertSCV != 0 && f.U8(51) == kTlsClientKeyExchange && CertTestScvNetwork(adapter) &&
        cert.ScvArmed.exchange(0, std::memory_order_relaxed) == 1) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "EAP response rewritten to a TLS alert (test network)");
        RewriteToAlert(f, false);
        return true;
    }
    // The test CA's rule: only once the whole certificate message was seen
    // (the last frame inspected was not a fragment of a longer one).
    if (reg.BlockEAPStart != 0 && cert.MoreFragments.load(std::memory_order_relaxed) == 0 &&
        cert.LengthIncluded.load(std::memory_order_relaxed) == 0 &&
        cert.FakeCaSeen.exchange(0, std::memory_order_relaxed) == 1) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "EAP response rewritten to a TLS alert (test CA)");
        RewriteToAlert(f, true);
    }
    return true;
}

void N6XmitCheckAndTagSpecificFrame(AdapterContext* adapter, TxDmaqPacket* packet, TxInfo* info) {
    const FrameView f(packet);
    if (!f.Data()) return;
    const uint16_t type = f.Be16(kEtherTypeOffset);
    uint16_t sequence = 0;
    if (type == ETHERTYPE_IPV4 && f.U8(41) == kProtoIcmp && f.U8(52) == 8) {
        sequence = f.Be16(58);
    } else if (type == ETHERTYPE_IPV6 && f.U8(38) == kNextHeaderIcmpv6 && f.U8(72) == 128) {
        sequence = f.Be16(78);
    } else {
        return;
    }
    info->Icmp = 1;
    adapter->TxPathContext->LastEchoTime.store(os::Clock::SystemTime());
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "echo request %u, MSDU %u", sequence, packet->MsduId);
    if (adapter->Registry.PingEnhance != 0) {
        info->PingTag = 1;
        MlmePowerConsumptionPingTagged(adapter);
    }
}

void XmitCheckAndTagSpecificFrame(AdapterContext* adapter, TxDmaqPacket* packet, TxInfo* info) {
    N6XmitCheckAndTagSpecificFrame(adapter, packet, info);
}

void N6XmitCheckRTPFrame(AdapterContext* adapter, TxDmaqPacket* packet) {
    TxPathContext* tx = adapter->TxPathContext;
    const uint32_t rtpPort = tx->RtpPort.load();
    const FrameView f(packet);
    if (rtpPort == 0 || !f.Data()) return;
    if (f.Be16(kEtherTypeOffset) != ETHERTYPE_IPV4 || (f.U8(kPayload) >> 4) != 4 ||
        f.U8(41) != kProtoUdp || f.Be16(54) != rtpPort || !f.Inside(63)) {
        return;
    }
    const uint16_t s = f.Be16(62);
    const uint16_t expected = tx->RtpExpected.load();
    if (s != expected) {
        tx->RtpGaps.fetch_add(1, std::memory_order_relaxed);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "RTP sequence %u, expected %u (gap %u)", s, expected,
                 static_cast<uint16_t>(s - expected));
    }
    tx->RtpExpected.store(static_cast<uint16_t>(s + 1));
}

void XmitCheckRTPFrame(AdapterContext* adapter, TxDmaqPacket* packet) {
    N6XmitCheckRTPFrame(adapter, packet);
}
