#include "driver/Common/recv_data.h"

#include <bit>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/recv_reorder.h"
#include "driver/Common/recv_run.h"
#include "driver/Common/recv_security.h"
#include "driver/Common/recv_trace.h"
#include "driver/Common/recv_mgnt.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"

static_assert(RX_DUP_PEERS == MAX_LEN_OF_MAC_TABLE);

namespace {

constexpr uint32_t kHeaderLength = 24;
constexpr uint32_t kLlcSnapLength = 8;
constexpr uint8_t kFcTypeMgmt = 0;
constexpr uint8_t kFcTypeControl = 1;
constexpr uint8_t kFcTypeData = 2;
constexpr uint8_t kFcTypeExtension = 3;
constexpr uint16_t kFcQos = 0x0080;
constexpr uint16_t kFcToDs = 0x0100;
constexpr uint16_t kFcFromDs = 0x0200;
constexpr uint16_t kFcMoreFrag = 0x0400;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint16_t kFcOrder = 0x8000;
constexpr uint8_t kFcBeacon = 0x80;
constexpr uint8_t kFcBlockAckReq = 0x84;
constexpr uint32_t kBarLength = 20;
constexpr uint8_t kPhyModeHtFirst = 5;
constexpr uint8_t kPhyModeHtLast = 13;
constexpr uint8_t kQosAmsduPresent = 0x80;
constexpr uint8_t kAmsduHeaderAdjust = 2;
constexpr uint8_t kLlcSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
constexpr uint32_t kPortTypeStation = 1;
constexpr uint32_t kPortTypeP2pDevice = 3;
constexpr uint32_t kPortTypeP2pGo = 4;
constexpr uint32_t kPortTypeP2pClient = 5;
constexpr uint32_t kFilterMulticast = 0x2;
constexpr uint32_t kFilterAllMulticast = 0x4;
constexpr uint32_t kFilterBroadcast = 0x8;
constexpr uint8_t kNetworkTypeMonitor = 3;
constexpr uint32_t kHlkEarlyHold = 1u << 11;
constexpr uint8_t kSlotNonQos = 8;
constexpr uint8_t kRoleAp = 1;
constexpr uint8_t kAttemptDone = 5;
constexpr uint8_t kEapolTypeEap = 0;
constexpr uint8_t kEapTypeIdentity = 1;
constexpr uint32_t kBufferTag = os::PoolTag("22ZQ");

struct Hdr {
    uint16_t Fc = 0;
    uint8_t Type = 0;
    uint8_t Subtype = 0;
    uint16_t SeqCtl = 0;
};

// Inlined: returned through memory, the four fields cost a stalled reload at
// every call.
[[gnu::always_inline]] inline Hdr ReadHeader(std::span<const uint8_t> frame) {
    if (frame.size() >= kHeaderLength) [[likely]] {
        // The whole header is there: its fields are read without a check each.
        const uint8_t* b = frame.data();
        Hdr h;
        h.Fc = static_cast<uint16_t>(b[0] | (b[1] << 8));
        h.Type = (h.Fc >> 2) & 0x3;
        h.Subtype = (h.Fc >> 4) & 0xF;
        h.SeqCtl = static_cast<uint16_t>(b[22] | (b[23] << 8));
        return h;
    }
    ByteReader r(frame);
    Hdr h;
    h.Fc = r.U16(0);
    h.Type = (h.Fc >> 2) & 0x3;
    h.Subtype = (h.Fc >> 4) & 0xF;
    h.SeqCtl = r.U16(22);
    return h;
}

const uint8_t* Addr(std::span<const uint8_t> frame, uint32_t n) {
    const size_t offset = 4 + 6 * (n - 1);
    return frame.size() >= offset + 6 ? frame.data() + offset : nullptr;
}

bool SameAddr(const uint8_t* a, const uint8_t* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, 6) == 0;
}

bool GroupAddressed(std::span<const uint8_t> frame) {
    return frame.size() > 4 && (frame[4] & 1) != 0;
}

RxPathContext* Rx(AdapterContext* adapter) { return adapter->RxPathContext; }

void Count(AdapterContext* adapter, RxDropReason reason) {
    Rx(adapter)->Dropped[reason].fetch_add(1, std::memory_order_relaxed);
}

void Free(AdapterContext* adapter, RxDmaqPacket* packet, RxDropReason reason) {
    Count(adapter, reason);
    RxDmaqFree(adapter, packet);
}

std::span<const uint8_t> FrameOf(const RxDmaqPacket* packet) {
    return {packet->Header, packet->FrameLength};
}

// The distribution-system bits a station takes data with: From-DS alone
// from its access point, neither bit from members of a BSS without one.
// Frames to the distribution system and four-address frames are never for
// a station, and their longer header would be read as the LLC/SNAP header
// by every later check.
bool StationDsBits(const PortContext* port, uint16_t fc) {
    const uint16_t ds = fc & (kFcToDs | kFcFromDs);
    return ds == kFcFromDs || (ds == 0 && (port->UserCfg.ConnectionFlags & CONN_FLAG_INFRA) == 0);
}

bool IsEapol(std::span<const uint8_t> payload) {
    return payload.size() >= sizeof(kLlcSnapEapol) &&
           std::memcmp(payload.data(), kLlcSnapEapol, sizeof(kLlcSnapEapol)) == 0;
}

// A record of this Part's own buffers, taken on first use.
uint8_t* HoldBuffer(AdapterContext* adapter, uint8_t** slot) {
    if (*slot == nullptr) {
        void* mem = nullptr;
        if (ALLOC_MEM(adapter, &mem, RX_HOLD_BUFFER_SIZE, kBufferTag) != STATUS_SUCCESS) {
            return nullptr;
        }
        *slot = static_cast<uint8_t*>(mem);
    }
    return *slot;
}


void RecvProcessPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                       const int8_t signal[3], const RxdLayout& layout) {
    if (packet->Header == nullptr || packet->RxDescriptor == nullptr) {
        Free(adapter, packet, RX_DROP_PARSE);
        return;
    }
    RxRunTally(adapter, RX_TALLY_RECEIVED, 1);
    const RxdFields fields = RxdFieldsOf(layout, packet);
    if (OspreyRecvCheckRxError(adapter, port, packet) != STATUS_SUCCESS) {
        Free(adapter, packet, fields.CipherErrors != 0 ? RX_DROP_SECURITY : RX_DROP_PARSE);
        return;
    }
    RxRunTally(adapter, RX_TALLY_RECEIVED_GOOD, 1);
    const std::span<const uint8_t> frame = FrameOf(packet);
    const Hdr h = ReadHeader(frame);
    const bool bar = frame.size() >= kBarLength && static_cast<uint8_t>(h.Fc) == kFcBlockAckReq;
    if (frame.size() <= kHeaderLength &&
        !(bar && (SameAddr(Addr(frame, 1), port->MacAddress) || GroupAddressed(frame)))) {
        Free(adapter, packet, h.Type == kFcTypeControl ? RX_DROP_CONTROL : RX_DROP_SHORT);
        return;
    }
    // A protocol version this station does not speak: nothing of the frame
    // means what its fields say (both generations).
    if ((h.Fc & 0x3) != 0) {
        Free(adapter, packet, RX_DROP_PROTOCOL);
        return;
    }
    switch (h.Type) {
        case kFcTypeData: {
            if (!StationDsBits(port, h.Fc)) {
                Free(adapter, packet, RX_DROP_NOT_OWN_BSS);
                return;
            }
            // The driver never has the hardware translate headers: a
            // descriptor that claims it describes a frame no check here can
            // judge.
            if (fields.HeaderTranslated) {
                Free(adapter, packet, RX_DROP_PARSE);
                return;
            }
            const bool duplicate =
                OspreyRecvCheckDuplicatePkt(adapter, port, fields, frame, packet);
            if (duplicate) {
                Free(adapter, packet, RX_DROP_DUPLICATE);
                return;
            }
            if (layout.Generation == 2 &&
                !OspreyRecvApplyDataPacketFilter(adapter, port, fields, frame)) {
                Free(adapter, packet, RX_DROP_FILTER);
                return;
            }
            if (!OspreyRecvProcessDataPkt(adapter, port, packet, signal, layout)) {
                RxDmaqFree(adapter, packet);
            }
            return;
        }
        case kFcTypeMgmt: {
            // Management may move agreements and keys: the data frames
            // received before it are reordered first.
            RxRunFlush(adapter);
            if (static_cast<uint8_t>(h.Fc) == kFcBeacon) {
                OspreyRecvUpdateLastRxBeaconTimeSamp(adapter, port, frame, fields);
            }
            const bool consumed = layout.Generation == 3
                                      ? Varna3xRecvProcessMgntPkt(adapter, port, packet, signal)
                                      : OspreyRecvProcessMgntPkt(adapter, port, packet, signal);
            if (!consumed) Free(adapter, packet, RX_DROP_MGMT);
            return;
        }
        case kFcTypeControl:
            // A block-ack request moves its agreement's window; the packet
            // goes back either way.
            if (bar && port->PhyMode >= kPhyModeHtFirst && port->PhyMode <= kPhyModeHtLast) {
                RxRunFlush(adapter);
                CntlEnqueueForRecv(adapter, port, fields.WlanIndex, packet->FrameLength,
                                   packet->Header);
            }
            Free(adapter, packet, RX_DROP_CONTROL);
            return;
        case kFcTypeExtension:
        default:
            Free(adapter, packet, RX_DROP_CONTROL);
            return;
    }
}

}  // namespace

// The peer is kept with the packet for the receive section it was found in
// (the section's serial says which): the steps of one frame find it there
// instead of looking it up again, and a frame held for reordering and
// handled in a later pass looks it up anew.
MacTableEntry* RxPacketPeerLookUp(PortContext* port, RxDmaqPacket* packet, uint8_t wlanIndex,
                                  uint64_t section) {
    MacTableEntry* peer = MacTabRxPeerOfWlanIdx(port, wlanIndex);
    if (packet != nullptr && section != 0 && peer != nullptr) {
        RxPacketKeepPeer(packet, port, peer, section);
    }
    return peer;
}

MacTableEntry* RxPacketPeerByAddress(PortContext* port, const RxDmaqPacket* packet,
                                     const uint8_t* address) {
    if (address == nullptr) return nullptr;
    if (packet != nullptr && packet->RxPeer != nullptr && packet->RxPeerSection != 0 &&
        packet->RxPeerSection == MacTabRxSectionSerial() && packet->RxPeerPort == port &&
        std::memcmp(packet->RxPeer->Addr, address, sizeof(packet->RxPeer->Addr)) == 0) {
        return packet->RxPeer;
    }
    return MacTabRxPeerOfAddress(port, address);
}

PortContext* RecvGetMacContext(AdapterContext* adapter, std::span<const uint8_t> frame) {
    const bool group = GroupAddressed(frame);
    for (PortContext* port : adapter->Ports) {
        if (port == nullptr || port->InUse == 0) continue;
        if (group) {
            if (SameAddr(Addr(frame, 2), port->CurrentBssid) ||
                SameAddr(Addr(frame, 3), port->CurrentBssid)) {
                return port;
            }
        } else if (SameAddr(Addr(frame, 1), port->MacAddress)) {
            return port;
        }
    }
    return adapter->Ports[0];
}

void OspreyRecvProcessPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                             const int8_t signal[3]) {
    RecvProcessPacket(adapter, port, packet, signal, kRxdLayoutVarna2x);
}

void Varna3xRecvProcessPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                              const int8_t signal[3]) {
    RecvProcessPacket(adapter, port, packet, signal, kRxdLayoutVarna3x);
}

NTSTATUS OspreyRecvCheckRxError(AdapterContext* adapter, PortContext*,
                                const RxDmaqPacket* packet) {
    if (packet->Header == nullptr || packet->RxDescriptor == nullptr) return STATUS_UNSUCCESSFUL;
    // The security engine failed the frame's MIC or ICV, or held no key for
    // it: its body is not what was sent, or not decrypted at all.
    if (RxdFieldsOf(RxdLayoutOfPacket(adapter, packet), packet).CipherErrors != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

bool OspreyRecvCheckDuplicatePkt(AdapterContext* adapter, PortContext* port,
                                 const RxdFields& fields, std::span<const uint8_t> frame,
                                 RxDmaqPacket* packet) {
    packet->Flags = 0;
    if (adapter->Defaults.NetworkType == kNetworkTypeMonitor) return false;
    MacTableEntry* peer =
        fields.WlanIndex == RXD_NO_WLAN_INDEX ? nullptr : RxPacketPeer(port, packet, fields.WlanIndex);
    if (peer == nullptr || frame.size() < kHeaderLength) return false;
    const Hdr h = ReadHeader(frame);
    const bool qos = (h.Fc & kFcQos) != 0;
    ByteReader r(frame);
    if (qos && (r.U8(kHeaderLength) & kQosAmsduPresent) != 0) return false;
    const auto index = static_cast<size_t>(peer - adapter->MacTab.Entries);
    if (index >= RX_DUP_PEERS) return false;
    RxPathContext::DupHistory& d = Rx(adapter)->Dup[index];
    if (std::memcmp(d.Addr, peer->Addr, 6) != 0) {
        d = {};
        std::memcpy(d.Addr, peer->Addr, 6);
    }
    const uint8_t slot = qos ? static_cast<uint8_t>(r.U8(kHeaderLength) & 0x7) : kSlotNonQos;
    const uint16_t seq = h.SeqCtl >> 4;
    const uint8_t fragment = h.SeqCtl & 0xF;
    // Only numbers written since the history started count: a fresh peer's
    // first frame is never a duplicate of the zeroed history. All eight are
    // compared at once and the unwritten ones masked off.
    using SeqLanes = uint16_t __attribute__((vector_size(16)));
    static_assert(sizeof(d.Seq[slot]) == sizeof(SeqLanes));
    constexpr SeqLanes kLane = {0, 1, 2, 3, 4, 5, 6, 7};
    SeqLanes kept;
    std::memcpy(&kept, d.Seq[slot], sizeof(kept));
    const auto hits = (kept == seq) & (kLane < static_cast<uint16_t>(d.Filled[slot]));
    uint64_t words[2];
    static_assert(sizeof(hits) == sizeof(words));
    std::memcpy(words, &hits, sizeof(words));
    bool found = (words[0] | words[1]) != 0;
    if (found && fragment != 0) found = false;
    if (!found) {
        d.Seq[slot][d.Next[slot]] = seq;
        d.Next[slot] = static_cast<uint8_t>((d.Next[slot] + 1) % 8);
        if (d.Filled[slot] < 8) ++d.Filled[slot];
    }
    packet->Flags = found ? 1 : 0;
    if (port->Cfg.RxCheckDupFrame == 0) return false;
    return found;
}

bool OspreyRecvApplyDataPacketFilter(AdapterContext* adapter, PortContext* port,
                                     const RxdFields& fields, std::span<const uint8_t> frame) {
    if (port->PortType == kPortTypeP2pDevice || port->PortType == kPortTypeP2pGo ||
        port->PortType == kPortTypeP2pClient) {
        return true;
    }
    const uint32_t filter = port->UserCfg.RxPacketFilter;
    switch (fields.AddressType) {
        case RXD_ADDR_NONE:
        case RXD_ADDR_UNICAST:
            return true;
        case RXD_ADDR_MULTICAST: {
            if ((filter & kFilterAllMulticast) != 0) return true;
            if ((filter & kFilterMulticast) == 0) return false;
            const uint8_t* a1 = Addr(frame, 1);
            const PortOpState& op = adapter->PortOp[port->PortNumber];
            const uint32_t n = op.MulticastCount < OPMODE_MULTICAST_SLOTS ? op.MulticastCount
                                                                          : OPMODE_MULTICAST_SLOTS;
            for (uint32_t i = 0; i < n; ++i) {
                if (SameAddr(a1, op.MulticastList[i])) return true;
            }
            return false;
        }
        case RXD_ADDR_BROADCAST:
        default:
            return (filter & kFilterBroadcast) != 0;
    }
}

bool OspreyRecvProcessDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                              const int8_t signal[3], const RxdLayout& layout) {
    RxPathContext* rx = Rx(adapter);
    const uint32_t portIndex = port->PortNumber;
    RxPathContext::PortRecv& pr = rx->PortRx[portIndex];
    const RxdFields fields = RxdFieldsOf(layout, packet);
    const uint32_t conn = port->UserCfg.ConnectionFlags;
    std::span<const uint8_t> frame = FrameOf(packet);
    Hdr h = ReadHeader(frame);

    // The early-frame hold of an RSN association, else a connected link.
    if ((adapter->Registry.Hlk_feature_optional & kHlkEarlyHold) != 0 &&
        port->PortType == kPortTypeStation && pr.AssocStarted != 0 &&
        port->Cipher.AuthAlgorithm >= 6 && port->Cipher.AuthAlgorithm <= 11 &&
        (layout.Generation == 2 || (conn & CONN_FLAG_INFRA) == 0)) {
        pr.HoldMark = 1;
    } else if ((conn & CONN_FLAG_MEDIA_CONNECTED) == 0) {
        Count(adapter, RX_DROP_NOT_CONNECTED);
        return false;
    }
    // Null data.
    if ((h.Fc & 0x4C) == 0x48) {
        Count(adapter, RX_DROP_NULL_DATA);
        return false;
    }
    // The protected-frame mark the transmit path reads. A protected
    // frame the chip did not decrypt (its descriptor names no cipher) holds
    // ciphertext where its body should be: unless the host decrypts, none
    // of it is read as the frame's.
    if ((h.Fc & kFcProtected) != 0) {
        if (fields.CipherMode == 0 && port->HostCipherMode == 0) {
            Count(adapter, RX_DROP_SECURITY);
            return false;
        }
        if (layout.Generation == 2 && (conn & CONN_FLAG_MEDIA_CONNECTED) != 0) {
            rx->ProtectedFrameSeen.store(1, std::memory_order_relaxed);
        }
    }
    // How much of the header goes.
    ByteReader r(frame);
    uint32_t d = 0;
    uint8_t tid = 0;
    bool amsdu = false;
    const bool qos = (h.Fc & 0x8C) == 0x88;
    if (qos) {
        tid = fields.Tid;
        d = 2;
        if ((r.U8(kHeaderLength) & kQosAmsduPresent) != 0) {
            d = kAmsduHeaderAdjust + 16;
            amsdu = true;
        }
    }
    if ((h.Fc & kFcOrder) != 0) {
        if (qos) {
            d += 4;
        } else if ((conn & CONN_FLAG_HTC_LENGTH) != 0 && r.Has(kHeaderLength, 2) &&
                   r.U16(kHeaderLength) <= 0x600 && r.U16(kHeaderLength) < frame.size()) {
            d += 2;
        }
    }
    // The subtype is kept; a QoS frame becomes plain data. The header
    // is moved below as a whole: the first byte is written in place only
    // where the A-MSDU check reads the frame first (a byte store followed by
    // the header's wide loads would stall the move).
    packet->Tid = static_cast<int16_t>(h.Subtype);
    const uint8_t fc0 =
        qos ? static_cast<uint8_t>(packet->Header[0] & ~kFcQos) : packet->Header[0];
    // An A-MSDU whose first subframe does not match the link is dropped
    // whole; the agreement moves past it. Every part is judged before any
    // other drop: a first part dropped unjudged (one shorter than an
    // LLC/SNAP header, say) would leave its later parts without a verdict.
    // The check reads the frame within its length.
    if (amsdu) {
        packet->Header[0] = fc0;
        const uint8_t offset = static_cast<uint8_t>(d - 14);
        const bool attack = layout.Generation == 3
                                ? Varna3xAmsduAttackDetection(adapter, port, packet, offset)
                                : OspreyAmsduAttackDetection(adapter, port, packet, offset);
        if (attack) {
            RxRunFlush(adapter);
            NdisAcquireSpinLock(BaReorderLock(port));
            UpdateLastIndSeqForDroppedFrame(adapter, port, packet, tid);
            NdisReleaseSpinLock(BaReorderLock(port));
            adapter->RxAmsduAttackDrops.fetch_add(1, std::memory_order_relaxed);
            Count(adapter, RX_DROP_SECURITY);
            return false;
        }
    }
    // Everything behind the header is read only when the frame holds the
    // shrunk header and a whole LLC/SNAP header.
    if (frame.size() < kHeaderLength + d + kLlcSnapLength) {
        Count(adapter, RX_DROP_SHORT);
        return false;
    }
    // The 24 header bytes move forward over what goes: read whole before
    // any is written, as the two places overlap.
    if (d > 0) {
        // Moved as three words in registers, the first byte replaced in its
        // word: a byte stored into a copy on the stack and the copy loaded
        // back wide would stall the move on every frame (the empty asm keeps
        // the compiler from building that copy anyway).
        static_assert(kHeaderLength == 3 * sizeof(uint64_t));
        static_assert(std::endian::native == std::endian::little);
        uint64_t w0;
        uint64_t w1;
        uint64_t w2;
        std::memcpy(&w0, packet->Header, 8);
        std::memcpy(&w1, packet->Header + 8, 8);
        std::memcpy(&w2, packet->Header + 16, 8);
        w0 = (w0 & ~uint64_t{0xFF}) | fc0;
        asm("" : "+r"(w0));
        std::memcpy(packet->Header + d, &w0, 8);
        std::memcpy(packet->Header + d + 8, &w1, 8);
        std::memcpy(packet->Header + d + 16, &w2, 8);
        packet->Header += d;
        packet->FrameLength -= d;
    }
    frame = FrameOf(packet);
    h = ReadHeader(frame);
    const std::span<const uint8_t> payload = frame.subspan(kHeaderLength);
    // Frames that must not pass before the link is protected.
    const bool invalid = layout.Generation == 3
                             ? Varna3xDetectRxInvalidEAPOL(adapter, port, packet, payload)
                             : OspreyDetectRxInvalidEAPOL(adapter, port, packet, payload);
    if (invalid) {
        Count(adapter, RX_DROP_SECURITY);
        return false;
    }
    // EAPOL.
    const bool eapol = !fields.HeaderTranslated && IsEapol(payload);
    bool held = false;
    // EAPOL frames to a station are unicast: a group-addressed one is
    // anyone's forgery.
    if (eapol && GroupAddressed(frame)) {
        Count(adapter, RX_DROP_SECURITY);
        return false;
    }
    if (eapol) {
        if (packet->Flags != 0) {
            Count(adapter, RX_DROP_DUPLICATE);
            return false;
        }
        if (pr.HoldMark != 0) {
            held = true;
            pr.HeldLength = 0;
        }
        if (port->PortType == kPortTypeStation) {
            rx->Signal[portIndex].EapolProtected = (h.Fc & kFcProtected) != 0;
        }
    } else if (fields.BssField == RXD_BSS_NOT_OWN) {
        Count(adapter, RX_DROP_NOT_OWN_BSS);
        return false;
    }
    // The sender belongs to the port's BSS. A held frame is taken only
    // from the access point the station is associating with.
    const uint8_t* sender = (conn & CONN_FLAG_INFRA) != 0 ? Addr(frame, 2) : Addr(frame, 3);
    if (held) {
        if (!SameAddr(Addr(frame, 2), adapter->ConnectAttempt.TargetBssid)) {
            Count(adapter, RX_DROP_NOT_OWN_BSS);
            return false;
        }
    } else if (!SameAddr(sender, port->CurrentBssid)) {
        Count(adapter, RX_DROP_NOT_OWN_BSS);
        return false;
    }
    // The OS's exemption list and exclude-unencrypted.
    if (!eapol && port->HostCipherMode == 0 &&
        RecvCheckExemptionList(adapter, port, frame, 0) != 0) {
        Count(adapter, RX_DROP_SECURITY);
        return false;
    }
    if ((port->Cfg.EnduranceTest & 1) != 0) RecvTraceFrameContent(port, frame);
    // By address type. Group frames meet the replay check here, unicast
    // frames when they are handed on in sequence order.
    switch (fields.AddressType) {
        case RXD_ADDR_MULTICAST:
        case RXD_ADDR_BROADCAST: {
            // A protected group frame under a key index the station holds
            // no group key of was never decrypted with a key it trusts.
            if ((h.Fc & kFcProtected) != 0 && port->HostCipherMode == 0 &&
                (port->RxGroupKeys.load(std::memory_order_relaxed) & (1u << fields.KeyIndex)) ==
                    0) {
                Count(adapter, RX_DROP_SECURITY);
                return false;
            }
            const uint64_t pn = RxdPacketNumber(packet);
            const bool allowed =
                layout.Generation == 3
                    ? Varna3xRecvCheckRxPktPnAllowed(adapter, port, packet, pn, tid)
                    : OspreyRecvCheckRxPktPnAllowed(adapter, port, packet, pn, tid);
            if (!allowed) {
                adapter->RxReplayDrops.fetch_add(1, std::memory_order_relaxed);
                Count(adapter, RX_DROP_SECURITY);
                return false;
            }
            return OspreyRecvProcessBroadMcastDataPkt(adapter, port, packet, tid);
        }
        case RXD_ADDR_UNICAST:
            break;
        default:
            if (adapter->Defaults.NetworkType != kNetworkTypeMonitor) {
                Count(adapter, RX_DROP_FILTER);
                return false;
            }
            break;
    }
    RxRunTally(adapter, RX_TALLY_DATA_BYTES, packet->FrameLength);
    if (adapter->Registry.HotspotMCCTputOptimization != 0) {
        // A shared radio's stay times read the station's and the client's
        // own counters.
        const uint32_t role = MccRoleOfPortType(port->PortType);
        if (role == MCC_ROLE_STATION || role == MCC_ROLE_CLIENT) {
            adapter->MccRoleRxBytes[role].fetch_add(packet->FrameLength, std::memory_order_relaxed);
        }
    }
    return OspreyRecvProcessUnicastDataPkt(adapter, port, packet, tid, held, signal);
}

bool OspreyRecvProcessBroadMcastDataPkt(AdapterContext* adapter, PortContext* port,
                                        RxDmaqPacket* packet, uint8_t tid) {
    RxPathContext* rx = Rx(adapter);
    rx->GroupData.fetch_add(1, std::memory_order_relaxed);
    const std::span<const uint8_t> frame = FrameOf(packet);
    const Hdr h = ReadHeader(frame);
    if ((h.Fc & kFcMoreFrag) != 0 || (h.SeqCtl & 0xF) != 0) {
        Count(adapter, RX_DROP_FRAGMENT);
        return false;
    }
    if (packet->FrameLength > RXD_BUFFER_LIMIT) {
        Count(adapter, RX_DROP_SHORT);
        return false;
    }
    if ((h.Fc & kFcFromDs) != 0 && SameAddr(Addr(frame, 3), port->MacAddress)) {
        Count(adapter, RX_DROP_ECHO);
        return false;
    }
    // Indicated at once: the port's batch goes with it, in order.
    HifPciContext* hif = adapter->HifPciContext;
    RxRunFlush(adapter);
    const uint8_t batching = hif->RxIndicatePending.exchange(0, std::memory_order_relaxed);
    NdisCommonReportEthFrameToLLC(adapter, port, packet, tid, false, false);
    hif->RxIndicatePending.store(batching, std::memory_order_relaxed);
    return true;
}

bool OspreyRecvProcessUnicastDataPkt(AdapterContext* adapter, PortContext* port,
                                     RxDmaqPacket* packet, uint8_t tid, bool held,
                                     const int8_t signal[3]) {
    RxPathContext* rx = Rx(adapter);
    RxPathContext::PortRecv& pr = rx->PortRx[port->PortNumber];
    const RxdLayout& layout = RxdLayoutOfPacket(adapter, packet);
    const RxdFields fields = RxdFieldsOf(layout, packet);
    uint8_t wlanIndex = fields.WlanIndex;
    if (wlanIndex == RXD_NO_WLAN_INDEX) wlanIndex = MlmeSyncMacTabRoleTypeToWlanIdx(port, kRoleAp);
    if (packet->FrameLength == kHeaderLength || packet->FrameLength > RXD_BUFFER_LIMIT) {
        Count(adapter, RX_DROP_SHORT);
        return false;
    }
    RxRunTally(adapter, RX_TALLY_UNICAST_DATA, 1);
    const std::span<const uint8_t> frame = FrameOf(packet);
    const std::span<const uint8_t> payload = frame.subspan(kHeaderLength);
    if (held) {
        // The early frame waits for the association to complete.
        uint8_t* buffer = HoldBuffer(adapter, &pr.HeldFrame);
        if (buffer == nullptr || frame.size() > RX_HOLD_BUFFER_SIZE) {
            Count(adapter, RX_DROP_NO_RECORD);
            return false;
        }
        std::memcpy(buffer, frame.data(), frame.size());
        pr.HeldLength = static_cast<uint32_t>(frame.size());
        pr.HeldTid = tid;
        RxDmaqFree(adapter, packet);
        return true;
    }
    const auto general = layout.Generation == 3 ? Varna3xProcGeneralUcDataPkt
                                                                : OspreyProcGeneralUcDataPkt;
    if (!IsEapol(payload)) {
        RecvCheckSpecificFrame(adapter, packet);
        return general(adapter, port, packet, tid, signal);
    }
    if (pr.ConnectAttemptState < kAttemptDone) {
        ByteReader r(payload);
        const bool identity = pr.ConnectAttemptState >= 1 && r.Has(0, 17) &&
                              r.U8(9) == kEapolTypeEap && r.U8(16) == kEapTypeIdentity;
        if (!identity) return general(adapter, port, packet, tid, signal);
        if (pr.EapIdCapture != 0 && frame.size() <= RX_HOLD_BUFFER_SIZE) {
            uint8_t* buffer = HoldBuffer(adapter, &pr.EapIdFrame);
            if (buffer == nullptr) {
                Count(adapter, RX_DROP_NO_RECORD);
                return false;
            }
            std::memcpy(buffer, frame.data(), frame.size());
            pr.EapIdLength = static_cast<uint32_t>(frame.size());
        }
        RxDmaqFree(adapter, packet);
        return true;
    }
    RxRunFlush(adapter);
    MlmeEnqueueForRecv(adapter, port, wlanIndex, signal[0], signal[1], signal[2],
                       packet->FrameLength, packet->Header);
    RxDmaqFree(adapter, packet);
    return true;
}

void OspreyRecvUpdateLastRxBeaconTimeSamp(AdapterContext* adapter, PortContext* port,
                                          std::span<const uint8_t> frame,
                                          const RxdFields& fields) {
    if (fields.BssField == RXD_BSS_NOT_OWN) return;
    const uint32_t conn = port->UserCfg.ConnectionFlags;
    const Hdr h = ReadHeader(frame);
    if ((conn & CONN_FLAG_BEACON_TRACK) != 0 ||
        ((conn & CONN_FLAG_INFRA) != 0 && (h.Fc & kFcFromDs) != 0 && port->PortNumber == 0)) {
        // Once per pass, not per frame: the pass's time, and stores only
        // when they change what is there.
        auto& last = Rx(adapter)->LastBeaconTime;
        const int64_t now = RxRunTime(adapter);
        if (last.load(std::memory_order_relaxed) != now) last.store(now);
        auto& missed = Rx(adapter)->PortRx[port->PortNumber].MissedBeacons;
        if (missed.load(std::memory_order_relaxed) != 0) missed.store(0);
    }
}

void RecvFlushPendingIndication(AdapterContext* adapter) {
    if (adapter->RxPathContext == nullptr || adapter->RxPathContext->LocksReady == 0) return;
    for (uint32_t p = 0; p < MAX_PORT_NUM; ++p) {
        if (adapter->Ports[p] == nullptr) continue;
        Ndis6CommonFlushPortBatch(adapter, p);
    }
}

bool IsAnyPortLowLatencyMode(AdapterContext* adapter) {
    for (uint32_t p = 0; p < MAX_PORT_NUM; ++p) {
        const PortContext* port = adapter->Ports[p];
        if (port == nullptr) continue;
        if ((port->PortType == kPortTypeP2pGo || port->PortType == kPortTypeP2pClient) &&
            adapter->RxPathContext->PortRx[p].LowLatency != 0) {
            return true;
        }
    }
    return false;
}
