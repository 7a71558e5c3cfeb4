#include "driver/platform/ndiscommon/n6txrx_classify.h"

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

private:
    const uint8_t* bytes_;
    uint32_t length_;
    uint32_t qos_ = 0;
};

constexpr uint32_t kEtherTypeOffset = 30;
constexpr uint32_t kPayload = 32;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kNextHeaderIcmpv6 = 58;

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
    port->RxIndicationBatch = reg.TpParameter2 != 0 ? reg.TpParameter2 : b.rx;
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

bool N6XmitCheckEAPFrame(AdapterContext*, TxDmaqPacket* packet, uint8_t* eapolType) {
    *eapolType = EAPOL_TYPE_NONE;
    const FrameView f(packet);
    if (!f.Data() || f.Be16(kEtherTypeOffset) != ETHERTYPE_EAPOL) return false;
    *eapolType = f.U8(33);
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
    if (adapter->Registry.PingEnhance != 0) info->PingTag = 1;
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
