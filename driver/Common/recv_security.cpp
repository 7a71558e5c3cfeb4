#include "driver/Common/recv_security.h"

#include <atomic>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv_data.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr size_t kHeaderLength = 24;
constexpr uint16_t kFcToDs = 0x0100;
constexpr uint16_t kFcFromDs = 0x0200;
constexpr uint16_t kFcMoreFrag = 0x0400;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint16_t kEtherTypeEapol = 0x888E;
constexpr uint8_t kSlotNonQos = 16;
constexpr uint8_t kPartWhole = 0;
constexpr uint8_t kPartLast = 1;
constexpr uint8_t kPartMiddle = 2;
constexpr uint8_t kPartFirst = 3;
constexpr uint32_t kAuthOpen = 1;
constexpr uint8_t kLlcSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

std::span<const uint8_t> FrameOf(const RxDmaqPacket* packet) {
    if (packet->Header == nullptr) return {};
    return {packet->Header, packet->FrameLength};
}

uint16_t Fc(std::span<const uint8_t> frame) {
    return frame.size() >= 2 ? static_cast<uint16_t>(frame[0] | (frame[1] << 8)) : 0;
}

const uint8_t* Transmitter(std::span<const uint8_t> frame) {
    return frame.size() >= 16 ? frame.data() + 10 : nullptr;
}

MacTableEntry* PeerOf(PortContext* port, std::span<const uint8_t> frame) {
    const uint8_t* a2 = Transmitter(frame);
    return a2 == nullptr ? nullptr : MlmeSyncMacTabMatchedBssid(port, a2);
}

// The transmitter's peer of a received packet (the one the frame's earlier
// steps found, when it is that address).
MacTableEntry* PeerOf(PortContext* port, const RxDmaqPacket* packet,
                      std::span<const uint8_t> frame) {
    return RxPacketPeerByAddress(port, packet, Transmitter(frame));
}

// Descriptor words both generations share.
uint32_t ByteCount(const RxDmaqPacket* p) {
    return p->RxDescriptor == nullptr ? 0 : (p->RxDescriptor[0] | (p->RxDescriptor[1] << 8));
}
uint8_t AmsduPart(const RxDmaqPacket* p) {
    return p->RxDescriptor == nullptr ? 0 : p->RxDescriptor[16] & 0x3;
}
bool GroupAddressed(const RxDmaqPacket* p) {
    return p->RxDescriptor != nullptr && (p->RxDescriptor[14] & 0x2) != 0;
}
uint8_t KeyIndex(const RxDmaqPacket* p) {
    return p->RxDescriptor == nullptr ? 0 : (p->RxDescriptor[6] >> 5) & 0x3;
}

RxdFields Fields(AdapterContext* adapter, const RxDmaqPacket* p) {
    return RxdFieldsOf(RxdLayoutOfPacket(adapter, p), p);
}

bool OpenSystem(const PortContext* port) { return port->Cipher.AuthAlgorithm <= kAuthOpen; }

bool SameAddr(const uint8_t* a, const uint8_t* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, 6) == 0;
}

}  // namespace

bool OspreyAmsduAttackDetection(AdapterContext* adapter, PortContext* port,
                                const RxDmaqPacket* packet, uint8_t subframeOffset) {
    if (adapter == nullptr || port == nullptr || packet == nullptr) return false;
    const std::span<const uint8_t> frame = FrameOf(packet);
    MacTableEntry* peer = PeerOf(port, packet, frame);
    if (peer == nullptr) return true;
    // A descriptor's claim that the hardware translated the header is no
    // reason to skip the check: the driver never asks for translation.
    if (ByteCount(packet) <= 14) return false;
    const uint16_t fc = Fc(frame);
    // The data branch has made the frame plain data; the subtype it kept
    // still tells a QoS frame.
    const bool qos = (packet->Tid >= 0 && (packet->Tid & 0x8) != 0) || (fc & 0x8C) == 0x88;
    const uint8_t slot =
        qos && frame.size() > kHeaderLength ? frame[kHeaderLength] & 0xF : kSlotNonQos;
    const uint8_t part = AmsduPart(packet);
    if (part == kPartWhole) return true;
    const uint16_t seq = frame.size() >= kHeaderLength
                             ? static_cast<uint16_t>((frame[22] | (frame[23] << 8)) >> 4)
                             : 0;
    MacBaPeerState& s = peer->Ba;
    if (part == kPartFirst) {
        const size_t at = kHeaderLength + subframeOffset;
        bool mismatch = false;
        if ((fc & kFcFromDs) != 0) {
            mismatch = frame.size() < at + 6 || !SameAddr(frame.data() + at, port->MacAddress);
        } else if ((fc & kFcToDs) != 0) {
            mismatch = frame.size() < at + 12 || !SameAddr(frame.data() + at + 6, Transmitter(frame));
        }
        s.AmsduVerdict[slot] = mismatch ? 1 : 0;
        s.AmsduSeq[slot] = seq;
        if (mismatch) DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "A-MSDU seq %u refused", seq);
        return mismatch;
    }
    // A middle or last part passes only behind the first part of the same
    // A-MSDU, judged and accepted: one whose first part was refused, dropped
    // before it was judged or lost on the air has no verdict to go by.
    const bool attack = s.AmsduVerdict[slot] != 0 || s.AmsduSeq[slot] != seq;
    if (attack) DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "A-MSDU seq %u part refused", seq);
    if (part == kPartLast) {
        s.AmsduVerdict[slot] = 0;
        s.AmsduSeq[slot] = 0xFFFF;
    }
    return attack;
}

bool Varna3xAmsduAttackDetection(AdapterContext* adapter, PortContext* port,
                                 const RxDmaqPacket* packet, uint8_t subframeOffset) {
    return OspreyAmsduAttackDetection(adapter, port, packet, subframeOffset);
}

bool OspreyDetectRxInvalidEAPOL(AdapterContext* adapter, PortContext* port,
                                const RxDmaqPacket* packet, std::span<const uint8_t> payload) {
    if (adapter == nullptr || port == nullptr || packet == nullptr) return false;
    const std::span<const uint8_t> frame = FrameOf(packet);
    MacTableEntry* peer = PeerOf(port, packet, frame);
    if (peer == nullptr) return true;
    const RxdFields f = Fields(adapter, packet);
    if (ByteCount(packet) <= 14) return false;
    // EAPOL only behind the whole LLC/SNAP header: an EtherType of 88 8E
    // behind anything else is data, and must meet the data rules.
    const bool eapolSnap = payload.size() >= sizeof(kLlcSnapEapol) &&
                           std::memcmp(payload.data(), kLlcSnapEapol, sizeof(kLlcSnapEapol)) == 0;
    uint16_t etherType = eapolSnap ? kEtherTypeEapol : 0;
    const uint16_t seqCtl =
        frame.size() >= kHeaderLength ? static_cast<uint16_t>(frame[22] | (frame[23] << 8)) : 0;
    if (f.Fragment && (seqCtl & 0xF) != 0) etherType = 0;
    const bool eapol = etherType == kEtherTypeEapol;
    const bool isProtected = (Fc(frame) & kFcProtected) != 0;
    switch (port->PortSubState) {
        case 2:
        case 3: {
            if (eapol) {
                const uint8_t* a3 = frame.size() >= 22 ? frame.data() + 16 : nullptr;
                if (SameAddr(a3, port->CurrentBssid)) return false;
                MacTableEntry* named = a3 == nullptr ? nullptr : MlmeSyncMacTabMatchedBssid(port, a3);
                if (named == nullptr) return true;
                return !(port->HostCipherMode != 0 || OpenSystem(port) ||
                         named->Ba.PairwiseKeyInstalled != 0);
            }
            return !(port->HostCipherMode != 0 || OpenSystem(port) || isProtected);
        }
        case 0:
            if (eapol || port->HostCipherMode != 0 || OpenSystem(port)) return false;
            return peer->Ba.PairwiseKeyInstalled == 0 || !isProtected;
        default:
            return false;
    }
}

bool Varna3xDetectRxInvalidEAPOL(AdapterContext* adapter, PortContext* port,
                                 const RxDmaqPacket* packet, std::span<const uint8_t> payload) {
    return OspreyDetectRxInvalidEAPOL(adapter, port, packet, payload);
}

uint32_t RecvCheckExemptionList(AdapterContext* adapter, PortContext* port,
                                std::span<const uint8_t> frame, uint8_t extraOffset) {
    if (adapter == nullptr || port == nullptr || frame.size() < kHeaderLength) return 0;
    // Without a list and without exclude-unencrypted nothing is refused.
    if (port->ExemptionCount == 0 && port->ExcludeUnencrypted == 0) return 0;
    const bool unicast = (frame[4] & 1) == 0;
    const uint16_t fc = Fc(frame);
    const bool isProtected = (fc & kFcProtected) != 0;
    ByteReader r(frame);
    const size_t at = 30u + extraOffset;
    const bool hasType = r.Has(at, 2);
    const uint16_t etherType = hasType ? static_cast<uint16_t>((frame[at] << 8) | frame[at + 1]) : 0;
    const uint32_t count =
        port->ExemptionCount < RX_EXEMPTION_SLOTS ? port->ExemptionCount : RX_EXEMPTION_SLOTS;
    for (uint32_t i = 0; hasType && i < count; ++i) {
        const RxExemptionEntry& e = port->Exemptions[i];
        if (e.EtherType != etherType) continue;
        const bool covers = (e.PacketType == 1 && unicast) || (e.PacketType == 2 && !unicast) ||
                            e.PacketType == 3;
        if (!covers) continue;
        if (e.Action == 1) return isProtected ? RECV_EXEMPTION_REFUSE : 0;
        if (e.Action == 2) {
            MacTableEntry* peer = PeerOf(port, frame);
            const bool keyMapping = peer != nullptr && peer->Ba.KeyMappingKey != 0;
            if (unicast && !isProtected && keyMapping && adapter->MgmtProtection == 1) {
                const bool eapolSnap = r.Has(kHeaderLength, 8) &&
                                       std::memcmp(frame.data() + kHeaderLength, kLlcSnapEapol,
                                                   sizeof(kLlcSnapEapol)) == 0;
                return eapolSnap ? 0 : RECV_EXEMPTION_REFUSE;
            }
            return 0;
        }
        break;
    }
    const uint16_t seqCtl = static_cast<uint16_t>(frame[22] | (frame[23] << 8));
    if (port->ExcludeUnencrypted != 0 && !isProtected && (fc & kFcMoreFrag) == 0 &&
        (seqCtl & 0xF) == 0) {
        (unicast ? port->ExcludedUnicast : port->ExcludedGroup)
            .fetch_add(1, std::memory_order_relaxed);
        return RECV_EXEMPTION_REFUSE;
    }
    return 0;
}

namespace {

// The packet-number comparison proper, apart from the checks every frame
// passes through, so that an unprotected frame pays only for those.
[[gnu::noinline]] bool ReplayCheck(AdapterContext* adapter, PortContext* port,
                                   const RxDmaqPacket* packet, std::span<const uint8_t> frame,
                                   uint64_t packetNumber, uint8_t tid) {
    // Frames the reordering releases from its timer or a tear-down come here
    // outside a receive pass.
    MacTabRxSection peers(adapter);
    MacTableEntry* peer = PeerOf(port, packet, frame);
    if (peer == nullptr) return true;
    uint64_t* counter = nullptr;
    uint16_t* amsduSeq = nullptr;
    if (GroupAddressed(packet)) {
        const uint8_t keyIndex = KeyIndex(packet);
        counter = &peer->Ba.GroupReplay[keyIndex];
        amsduSeq = &peer->Ba.GroupReplayAmsduSeq[keyIndex];
    } else {
        const bool qos = packet->Tid >= 0 && (packet->Tid & 0x8) != 0;
        const uint8_t slot = qos ? (tid & 0xF) : kSlotNonQos;
        counter = &peer->Ba.UcReplay[slot];
        amsduSeq = &peer->Ba.UcReplayAmsduSeq[slot];
    }
    const uint16_t seq = frame.size() >= kHeaderLength
                             ? static_cast<uint16_t>((frame[22] | (frame[23] << 8)) >> 4)
                             : 0xFFFF;
    const uint8_t part = AmsduPart(packet);
    // A new key resets the counters from the control path while frames are
    // still checked here.
    std::atomic_ref<uint64_t> last(*counter);
    std::atomic_ref<uint16_t> lastAmsdu(*amsduSeq);
    const uint64_t seen = last.load(std::memory_order_relaxed);
    const uint64_t expected = seen + 1 >= RX_PN_LIMIT ? 0 : seen + 1;
    if (packetNumber >= expected) {
        last.store(packetNumber, std::memory_order_relaxed);
        lastAmsdu.store(part == kPartFirst ? seq : 0xFFFF, std::memory_order_relaxed);
        return true;
    }
    // The later parts of an A-MSDU share its packet number: they pass behind
    // the first part of the same sequence number that this check accepted,
    // never on their own (a replayed A-MSDU's first part is refused, and
    // its later parts with it).
    if ((part == kPartMiddle || part == kPartLast) && packetNumber == seen &&
        lastAmsdu.load(std::memory_order_relaxed) == seq) {
        if (part == kPartLast) lastAmsdu.store(0xFFFF, std::memory_order_relaxed);
        return true;
    }
    DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "replayed packet number refused");
    return false;
}

}  // namespace

bool OspreyRecvCheckRxPktPnAllowed(AdapterContext* adapter, PortContext* port,
                                   const RxDmaqPacket* packet, uint64_t packetNumber,
                                   uint8_t tid) {
    if (adapter == nullptr || port == nullptr || packet == nullptr) return true;
    const std::span<const uint8_t> frame = FrameOf(packet);
    // No descriptor (a reassembled frame, checked fragment by fragment) or no
    // packet number group: nothing to compare.
    if ((Fc(frame) & kFcProtected) == 0 || packet->RxDescriptor == nullptr ||
        packet->RxDescriptorGroup[RXD_GROUP_1] == nullptr) {
        return true;
    }
    if (port->HostCipherMode != 0) return true;
    return ReplayCheck(adapter, port, packet, frame, packetNumber, tid);
}

bool Varna3xRecvCheckRxPktPnAllowed(AdapterContext* adapter, PortContext* port,
                                    const RxDmaqPacket* packet, uint64_t packetNumber,
                                    uint8_t tid) {
    return OspreyRecvCheckRxPktPnAllowed(adapter, port, packet, packetNumber, tid);
}
