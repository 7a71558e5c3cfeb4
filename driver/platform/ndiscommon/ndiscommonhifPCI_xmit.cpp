/*
 * Sends data frames by building a descriptor and a copy of the 802.11 header in the packet's DMA
 * buffer and placing the packet on a data ring. The station and the client-serving entries differ
 * in how they find the peer; both then open a peer section, take the lock of the chosen ring and
 * call the same locked body. That body checks the frame, classifies it, chooses key and
 * acknowledgement, reserves a descriptor and counts the frame as pending on the peer before the
 * ring sees it. If the ring refuses, the count and the packet's lengths are put back so the packet
 * can be queued again. The descriptor writer at the end also serves management frames.
 */
#include "driver/platform/ndiscommon/ndiscommonhifPCI_xmit.h"

#include <cstring>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/chips/txd_common.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

// While this adapter flag is set, the locked transmit lets only EAPOL frames through.
constexpr uint32_t kOnlyEapolFlag = 0x80000000;
constexpr uint8_t kFcToDs = 0x01;
constexpr uint8_t kFcFromDs = 0x02;
constexpr uint32_t kPacketIdMax = 99;
constexpr uint8_t kFcProtected = 0x40;

uint8_t NextPacketId(TxPathContext* tx) {
    // Ids run from 1 to 99: counter 98 gives 99 and counter 99 gives 1. Zero is left out because
    // the descriptor writer reads it as a frame without an id.
    return static_cast<uint8_t>(tx->PacketIdSeq.fetch_add(1, std::memory_order_relaxed) %
                                    kPacketIdMax +
                                1);
}

bool GroupAddress(const uint8_t* address) { return (address[0] & 0x01) != 0; }
bool AnyAddress(const uint8_t* address) {
    for (int i = 0; i < 6; ++i) {
        if (address[i] != 0) return true;
    }
    return false;
}

// The destination: address 3 when ToDS is set, else address 1.
const uint8_t* Destination(const uint8_t* header) {
    return (header[1] & kFcToDs) != 0 ? header + 16 : header + 4;
}

// A packet without a scatter-gather list counts as 0 elements, which the locked transmit refuses.
uint32_t ElementCount(const TxDmaqPacket* packet) {
    const auto* list = static_cast<const SCATTER_GATHER_LIST*>(packet->SgList);
    return list == nullptr ? 0 : list->NumberOfElements;
}

}  // namespace

// Queues 0 and 2 use ring 1 and the others ring 0, except that a P2P client port uses ring 1 for
// every queue while MultiChannel is set. The result also selects the ring lock, so the lock taken
// and the ring passed on must come from the same call.
uint32_t XmitRingOfQueue(AdapterContext* adapter, PortContext* port, uint32_t queue) {
    if (adapter->TxPathContext->MultiChannel.load() != 0 && port != nullptr &&
        port->PortType == PORT_TYPE_P2P_CLIENT) {
        return 1;
    }
    return queue == 0 || queue == 2 ? 1 : 0;
}

// Slot 0 is preferred for EAPOL and for frames to a single receiver; other frames fall back to the
// default key slot. EAPOL does not take that fallback, so a handshake before slot 0 is filled goes
// out without a key. A group-addressed data frame uses slot 0 only if that is the default key id.
XmitProtection XmitChooseKey(const PortContext* port, bool eapol, bool groupDestination) {
    XmitProtection out;
    if (port == nullptr) return out;
    auto usable = [&](uint8_t index) {
        // The bound keeps the management key slot, and any unset index beyond it, from being used
        // for data.
        if (index >= MGMT_KEY_SLOT) return false;
        const GroupKeySlot& slot = port->GroupKeys[index];
        return slot.Valid != 0 && slot.Cipher != CIPHER_ID_NONE && slot.KeyLength != 0;
    };
    uint8_t index = 0xFF;
    if (usable(0) && (eapol || !groupDestination)) {
        index = 0;
    } else if (!eapol && usable(port->DefaultKeyId)) {
        index = port->DefaultKeyId;
    }
    if (index == 0xFF) return out;
    const FwKeyCipher fw = ZqCmdKeyCipher(port->GroupKeys[index].Cipher);
    // Cipher 0 is how the caller recognises a frame without a key, so a cipher that maps to 0 is
    // returned as no key at all.
    if (fw.FwCipher == 0) return out;
    out.KeyIndex = index;
    out.FwCipher = fw.FwCipher;
    return out;
}

namespace {

// Compared with the packet's Path: this value selects the per-client key choice instead of the
// station one.
constexpr uint8_t kPathServesClients = 1;
constexpr uint32_t kClientAssociated = 2;

// The key a frame to a client goes under: its own pairwise key once the OS
// installed it (EAPOL too, from then on), else none; a group-addressed
// frame the port's default group key.
XmitProtection XmitChooseClientKey(const PortContext* port, const MacTableEntry* peer, bool eapol,
                                   bool groupDestination) {
    XmitProtection out;
    if (port == nullptr || peer == nullptr) return out;
    uint8_t cipher = 0;
    uint8_t index = 0xFF;
    if (!groupDestination) {
        // The cipher the key went in with: the entry's own, else that of
        // the pairwise slot it passed through.
        cipher = peer->PairwiseCipher != CIPHER_ID_NONE ? peer->PairwiseCipher
                                                        : port->GroupKeys[0].Cipher;
        // Both the installed mark and a known cipher are needed. If the entry has no cipher but
        // slot 0 does, slot 0's cipher is used with key index 0.
        if (peer->KeyValid != 0 && cipher != CIPHER_ID_NONE) index = 0;
    } else if (!eapol && port->DefaultKeyId < MGMT_KEY_SLOT) {
        const GroupKeySlot& slot = port->GroupKeys[port->DefaultKeyId];
        if (slot.Valid != 0 && slot.Cipher != CIPHER_ID_NONE && slot.KeyLength != 0) {
            cipher = slot.Cipher;
            index = port->DefaultKeyId;
        }
    }
    if (index == 0xFF) return out;
    const FwKeyCipher fw = ZqCmdKeyCipher(cipher);
    if (fw.FwCipher == 0) return out;
    out.KeyIndex = index;
    out.FwCipher = fw.FwCipher;
    return out;
}

}  // namespace

// Returns null if neither lookup finds an entry. The caller should be inside a MacTabRxSection for
// as long as it uses the result.
MacTableEntry* XmitStaPeer(PortContext* port) {
    if (port == nullptr) return nullptr;
    // The AP's entry: the one of the current BSSID, which the join, the
    // station record and the pairwise key name; the role's entry when the
    // port has no BSSID yet.
    MacTableEntry* peer = AnyAddress(port->CurrentBssid)
                              ? MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid)
                              : nullptr;
    if (peer == nullptr) {
        peer = MlmeSyncMacTabMatchedWlanIdx(port, MlmeSyncMacTabRoleTypeToWlanIdx(port, 1));
    }
    return peer;
}

NTSTATUS NdisCommonHifPciXmitHardTransmit(HifPciContext* hif, TxDmaqPacket* packet) {
    // The peer stays this frame's until it is on the ring (see the drain pass).
    MacTabRxSection peers(hif->Adapter);
    // A null packet is carried on as a null port and ring 0; the locked body then refuses it.
    PortContext* port = packet != nullptr ? packet->Port : nullptr;
    MacTableEntry* peer = XmitStaPeer(port);
    const uint32_t ring =
        port != nullptr ? XmitRingOfQueue(hif->Adapter, port, packet->QueueIndex) : 0;
    TxPassTally tally;
    tally.Now = os::Clock::SystemTime();
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    const NTSTATUS status = NdisCommonHifPciXmitHardTransmitLocked(hif, packet, peer, ring, &tally);
    // The tally is published while the ring lock is still held and folded into the adapter only
    // after the release, which keeps the lock time short.
    N6PciTxPassPublish(hif->Adapter, &tally);
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    N6PciTxPassFold(hif->Adapter, &tally);
    return status;
}

// The caller holds the lock of the given ring and keeps the peer alive through a section. On any
// status but success the packet remains the caller's. A lack of descriptors returns
// STATUS_INSUFFICIENT_RESOURCES and the EAPOL-only state STATUS_NDIS_ADAPTER_NOT_READY, so that
// callers can tell these from a refused frame.
NTSTATUS NdisCommonHifPciXmitHardTransmitLocked(HifPciContext* hif, TxDmaqPacket* packet,
                                                MacTableEntry* peer, uint32_t ring,
                                                TxPassTally* tally) {
    AdapterContext* adapter = hif->Adapter;
    // The mark is cleared before this frame is classified; otherwise one left by an earlier frame
    // could get this one refused at the EAPOL start test below.
    TxPathContext* tx = adapter->TxPathContext;
    // Only a frame that is an EAPOL start sets the mark: a plain store per
    // frame would dirty the line for every frame of every pass.
    if (tx->EapolStartSeen.load(std::memory_order_relaxed) != 0) tx->EapolStartSeen.store(0);
    PortContext* port = packet != nullptr ? packet->Port : nullptr;
    const uint32_t elements = packet != nullptr ? ElementCount(packet) : 0;
    // The mapped length must cover the WLAN header because that many bytes are read from it here
    // and copied into the DMA buffer. The element limit is the most the pointer block behind the
    // descriptor can take.
    if (port == nullptr || elements == 0 || elements > APPEND_TXD_MAX_SG ||
        packet->FrameLength < TX_MIN_FRAME || packet->FrameLength > TX_MAX_FRAME ||
        packet->Header == nullptr || packet->MappedLength < WLAN_HEADER_LENGTH) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "hard transmit: packet refused (%u elements)",
                 elements);
        return STATUS_UNSUCCESSFUL;
    }
    if ((port->Cfg.IEEE80211H != 0 && port->ChannelSwitching != 0) ||
        (port->Cfg.CarrierDetect != 0 && port->CarrierDetected != 0)) {
        return STATUS_UNSUCCESSFUL;
    }

    TxInfo info{};
    if (peer == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "hard transmit: port %u has no peer",
                 port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    info.WlanIndex = peer->WlanIndex;
    info.Peer = peer;
    const uint8_t* header = packet->Header;
    const uint8_t* destination = Destination(header);
    const bool group = GroupAddress(destination);

    info.Port = port;
    info.Queue = packet->QueueIndex;
    info.Acknowledge = 1;
    info.HeaderLength = WLAN_HEADER_LENGTH;
    info.OwnBssIndex = port->BssIndex;
    info.Tid = packet->Tid;
    info.OwnMacIndex = port->OwnMacIndex;
    info.NetworkType = 1;
    // This follows the peer's index, not the destination. A station's broadcast goes to the access
    // point's entry, so group is true while this field stays 0.
    info.GroupAddressed = info.WlanIndex == port->DefaultWlanIndex ? 1 : 0;
    info.Connected = port->PortType >= PORT_TYPE_P2P_DEVICE ? 1 : 0;
    info.MayAggregate = 1;

    uint8_t groupKey = 0;
    uint8_t ipv6Control = 0;
    // The call also fills in the EtherType, which the ARP and EAPOL tests below depend on, so it
    // has to come before them.
    const uint8_t dhcpOrArp = XmitCheckDHCPFrame(packet, &info.EtherType, &groupKey, &ipv6Control);
    if (dhcpOrArp != 0) {
        if (info.EtherType == ETHERTYPE_ARP) {
            info.Arp = 1;
        } else {
            info.Dhcp = 1;
        }
        // A group-addressed DHCP or ARP frame gets a nonzero packet id, which keeps it out of the
        // descriptor writer's branch for data frames with id 0.
        if (group) {
            info.SpecialFrame = 1;
            info.PacketId = NextPacketId(tx);
        }
    }
    info.CheckOutputs[0] = groupKey;
    info.CheckOutputs[1] = ipv6Control;
    if (tx->RtpPort.load() != 0) {
        const uint16_t before = tx->RtpExpected.load();
        XmitCheckRTPFrame(adapter, packet);
        // The check reports a match only through its side effect: a changed expected value means
        // that this frame belonged to the watched RTP stream.
        if (tx->RtpExpected.load() != before) info.Rtp = 1;
    }
    if (port->PortType == PORT_TYPE_STATION) XmitCheckAndTagSpecificFrame(adapter, packet, &info);
    if (tx->EapolStartSeen.load() == 1 && adapter->Registry.BlockEAPStart == 1) {
        return STATUS_UNSUCCESSFUL;
    }
    if (info.EtherType == ETHERTYPE_EAPOL) info.Eapol = 1;
    if (info.EtherType == ETHERTYPE_ARP) info.SpecialFrame = 1;
    // This must follow all the tests that can mark a frame special, since the block ack decision
    // below relies on it.
    if (info.SpecialFrame != 0 || info.Eapol != 0) info.MayAggregate = 0;
    if ((adapter->AdapterFlags.load(std::memory_order_relaxed) & kOnlyEapolFlag) != 0 &&
        info.Eapol == 0) {
        return STATUS_NDIS_ADAPTER_NOT_READY;
    }

    // Originator block ack: TIDs above 7 have no session.
    if (TxBaEstablished(peer, packet->Tid) && info.MayAggregate != 0 && !group) {
        // An agreement frame needs an established session for its TID, permission to aggregate and
        // a single receiver. The flag is also kept in the packet for use after this call.
        info.AgreementFrame = 1;
    }
    packet->AgreementFrame = info.AgreementFrame;

    const bool fourAddress = (header[1] & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs);
    // A queue's no-ack policy comes first; such a frame does not get the GroupKey mark even if it
    // is group-addressed. Otherwise group and four-address frames outside an agreement go
    // unacknowledged and are counted as group frames after the send.
    if (info.Queue < TX_QUEUE_COUNT && port->NoAck[info.Queue] != 0) {
        info.Acknowledge = 0;
    } else if (info.AgreementFrame == 0 && (group || fourAddress)) {
        info.Acknowledge = 0;
        info.GroupKey = 1;
    }
    if (port->QosEnabled != 0) info.QosData = 1;

    const XmitProtection protection = packet->Path == kPathServesClients
                                          ? XmitChooseClientKey(port, peer, info.Eapol != 0, group)
                                          : XmitChooseKey(port, info.Eapol != 0, group);
    info.KeyIndex = protection.KeyIndex;
    info.Cipher = protection.FwCipher;

    // This comes before any change to the packet's lengths or the peer's count, so running out of
    // descriptors needs no undoing.
    if (NdisCommonHifPciFreeDescriptorRequest(hif, ring, 1, false) != STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The count is a plain field that other processors also change, hence the atomic reference. It
    // goes up before the packet reaches the ring, because the completion that lowers it may run at
    // once.
    std::atomic_ref<uint32_t> peerPending(peer->TxPendingCount);
    peerPending.fetch_add(1, std::memory_order_relaxed);
    // The report finds the peer again by the index the frame went out with.
    packet->WlanIndex = peer->WlanIndex;

    uint8_t* buffer = packet->DmaBuffer;
    packet->DmaByteCount = TX_HEAD_SIZE;
    // The buffer holds 32 bytes of descriptor, 32 of pointer block and then the 24-byte header.
    // With the four QoS bytes that makes 92 of its 96 bytes.
    std::memcpy(buffer + TX_HEAD_SIZE, header, WLAN_HEADER_LENGTH);
    packet->DmaByteCount += WLAN_HEADER_LENGTH;
    // The header now travels in the buffer, so the data pointer moves past it and the original
    // header stays unchanged for a retry.
    packet->Data = packet->Header + WLAN_HEADER_LENGTH;
    uint8_t* copied = buffer + TX_HEAD_SIZE;
    if (info.QosData != 0) {
        // Sets the subtype to 8, QoS data, and leaves the type bits alone: 0x08 becomes 0x88. The
        // other branch clears the subtype, turning 0x88 back into 0x08.
        copied[0] = static_cast<uint8_t>((copied[0] | 0x80) & ~0x70);
        const uint8_t noAck = info.Queue < TX_QUEUE_COUNT ? port->NoAck[info.Queue] : 0;
        // The TID fills the low four bits and the acknowledgement policy bits 5-6: TID 5 with
        // policy 1 gives 0x25.
        buffer[QOS_CONTROL_OFFSET] = static_cast<uint8_t>((packet->Tid & 0x0F) | (noAck & 3) << 5);
        buffer[QOS_CONTROL_OFFSET + 1] = 0;
        // The pad behind the QoS field lies inside the 96-byte buffer.
        buffer[QOS_CONTROL_OFFSET + 2] = 0;
        buffer[QOS_CONTROL_OFFSET + 3] = 0;
        // The header grows to 26 bytes and two bytes of pad bring it to 28, a multiple of four.
        // Both byte counts therefore rise by 4, while HeaderLength rises by only 2.
        info.HeaderLength += 2;
        info.HeaderPad = 2;
        packet->DmaByteCount += 4;
        packet->FrameLength += 4;
    } else {
        copied[0] = static_cast<uint8_t>(copied[0] & 0x0F);
    }
    // The chip encrypts a frame whose header says protected under the key
    // of its receiver; a frame without an installed key never says so.
    if (info.Cipher != 0) {
        // Set or cleared explicitly, because the bit copied from the OS's header need not agree
        // with the key chosen here.
        copied[1] = static_cast<uint8_t>(copied[1] | kFcProtected);
    } else {
        copied[1] = static_cast<uint8_t>(copied[1] & ~kFcProtected);
    }
    // Taken before the head is added, since the descriptor writer adds the descriptor size itself.
    // A 1500-byte QoS frame is recorded as 1504, while the packet's own length becomes 1504 + 64 =
    // 1568.
    info.FrameLength = static_cast<uint16_t>(packet->FrameLength);
    info.FrameType = static_cast<uint16_t>((copied[0] >> 2) & 3);
    info.FrameSubtype = static_cast<uint16_t>(copied[0] >> 4);
    packet->FrameLength += TX_HEAD_SIZE;
    XmitWriteTxDv1(adapter, reinterpret_cast<TxDv1*>(buffer), &info);
    info.ForceDoorbell =
        (info.Eapol != 0 || info.PingTag != 0 || info.SpecialFrame != 0) ? 1 : 0;
    // Read before the packet goes on the ring: from then on a report or a
    // drop on another processor may complete and free it.
    const uint32_t frameBytes = packet->FrameLength;
    const uint32_t portType = port->PortType;
    const uint8_t tid = packet->Tid;
    // Only frames with a DS bit and a TID below 8 advance a sequence counter; the bound also keeps
    // the TxSeq index valid.
    const bool sequenced = (copied[1] & (kFcToDs | kFcFromDs)) != 0 && tid < 8;
    const NTSTATUS status =
        N6PciTxSendPktLocked(hif, packet, ring, info.ForceDoorbell != 0, tally);
    if (status == STATUS_SUCCESS) {
        // Counted once the frame is on the ring: a frame the ring turns away
        // comes back through the queue and must not take a second sequence
        // number.
        tally->Bytes += frameBytes;
        if (adapter->Registry.HotspotMCCTputOptimization != 0) {
            // Each role's own counter feeds the stay times of a shared radio.
            const uint32_t role = MccRoleOfPortType(portType);
            if (role != MCC_ROLE_NONE) {
                adapter->MccRoleTxBytes[role].fetch_add(frameBytes, std::memory_order_relaxed);
            }
        }
        // The peer may still be used here, unlike the packet, because the caller's section keeps
        // it alive. Its sequence number wraps from 4095 to 0.
        if (info.GroupKey != 0) ++tally->GroupFrames;
        if (sequenced) peer->TxSeq[tid] = static_cast<uint16_t>((peer->TxSeq[tid] + 1) % 4096);
    } else {
        // Reverses the pending count taken before the send; without this the peer would appear to
        // have a frame in flight forever.
        TxPendingCountDrop(peer);
        // The packet goes back to its queue as it came.
        packet->FrameLength -= TX_HEAD_SIZE + (info.QosData != 0 ? 4 : 0);
        packet->Data = packet->Header;
    }
    return status;
}

// A frame of a port that serves clients goes to the client it is addressed
// to (an associated one) or, group-addressed, to the port's group entry.
MacTableEntry* XmitApClient(PortContext* port, const TxDmaqPacket* packet, bool keptOnly,
                            bool* final) {
    *final = true;
    // A null result with final set means that the frame has no valid receiver. With final cleared
    // it means only that the kept peers did not include it, and a full lookup may still find one.
    if (port == nullptr || packet == nullptr || packet->Header == nullptr ||
        packet->MappedLength < WLAN_HEADER_LENGTH) {
        return nullptr;
    }
    const uint8_t* destination = Destination(packet->Header);
    const bool group = GroupAddress(destination);
    MacTableEntry* peer = nullptr;
    if (keptOnly) {
        peer = group ? MacTabRxKeptPeerOfWlanIdx(port, port->DefaultWlanIndex)
                     : MacTabRxKeptPeerOfAddress(port, destination);
        if (peer == nullptr) {
            *final = false;
            return nullptr;
        }
    } else {
        peer = group ? MacTabRxPeerOfWlanIdx(port, port->DefaultWlanIndex)
                     : MacTabRxPeerOfAddress(port, destination);
    }
    // The association state is checked only for a single receiver, because the port's group entry
    // does not stand for an associated client.
    if (peer == nullptr || (!group && peer->AssocState != kClientAssociated)) return nullptr;
    return peer;
}

NTSTATUS NdisCommonHifPciApXmitHardTransmit(HifPciContext* hif, TxDmaqPacket* packet) {
    PortContext* port = packet != nullptr ? packet->Port : nullptr;
    if (hif == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Within the drain's section the clients found last are kept: a run of
    // frames to a few clients walks the table once per client.
    MacTabRxSection peers(hif->Adapter);
    // Not examined afterwards: a lookup that is not limited to kept peers leaves it true.
    bool final = false;
    MacTableEntry* peer = XmitApClient(port, packet, false, &final);
    if (peer == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "AP transmit: no associated client for the frame");
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t ring = XmitRingOfQueue(hif->Adapter, port, packet->QueueIndex);
    TxPassTally tally;
    tally.Now = os::Clock::SystemTime();
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    const NTSTATUS status = NdisCommonHifPciXmitHardTransmitLocked(hif, packet, peer, ring, &tally);
    N6PciTxPassPublish(hif->Adapter, &tally);
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    N6PciTxPassFold(hif->Adapter, &tally);
    return status;
}

NTSTATUS NdisCommonHifXmitHardTransmit(AdapterContext* adapter, TxDmaqPacket* packet) {
    if (adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    return NdisCommonHifPciXmitHardTransmit(adapter->HifPciContext, packet);
}

NTSTATUS NdisCommonHifApXmitHardTransmit(AdapterContext* adapter, TxDmaqPacket* packet) {
    if (adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    return NdisCommonHifPciApXmitHardTransmit(adapter->HifPciContext, packet);
}

NTSTATUS ChkTxSwStatus(AdapterContext* adapter, PortContext* port) {
    const uint32_t flags = adapter->AdapterFlags.load(std::memory_order_relaxed);
    // A running scan alone does not refuse the frame; the port must also be paused for it. The
    // other two flags refuse frames on every port.
    if ((flags & (0x80 | AF_HALTING)) != 0 ||
        ((flags & AF_SCAN_RUNNING) != 0 && port->TxPausedForScan != 0)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "ChkTxSwStatus: port %u refused", port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void XmitWriteTxDv1(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info) {
    // A chip's own writer replaces the whole layout below, including the fixed-rate part.
    if (adapter->ChipOps.XmitWriteTxD != nullptr) {
        adapter->ChipOps.XmitWriteTxD(adapter, descriptor, info);
        return;
    }
    TxdWords words(descriptor);
    uint32_t* dw = words.dw;
    const bool data = info->FrameType == FRAME_TYPE_DATA;
    MacTableEntry* peer = TxdPeer(info);
    // The descriptor counts itself in the length: a 1504-byte frame is written as 1536.
    SetBits(dw[0], 0, 16, info->FrameLength + TXD_SIZE);
    SetBits(dw[0], 26, 5, info->Queue);
    if (info->ManagementMark != 0) dw[0] |= 1u << 31;
    SetBits(dw[1], 0, 8, info->WlanIndex);
    // Data frames give the header length in two-byte units, so 26 becomes 13; other frames give it
    // in bytes, so 24 stays 24.
    SetBits(dw[1], 8, 5, data ? (info->HeaderLength & 0x3E) / 2 : info->HeaderLength & 0x1F);
    dw[1] |= 3u << 14;
    if (info->HeaderPad != 0) dw[1] |= 1u << 17;
    SetBits(dw[1], 21, 3, info->Tid);
    SetBits(dw[1], 24, 2, data ? 0 : 2);
    SetBits(dw[1], 26, 6, info->OwnMacIndex);
    if (info->BasicRateTag != 0) {
        SetBits(dw[2], 0, 4, info->FrameSubtype);
        SetBits(dw[2], 4, 2, info->FrameType);
    } else {
        // Type and subtype share one number here: QoS data, type 2 and subtype 8, gives 40, and an
        // action frame gives 13.
        SetBits(dw[7], 16, 14, info->FrameType * 16u + info->FrameSubtype);
    }
    if ((info->GroupBit0 & 1) != 0) dw[2] |= 1u << 10;
    // In this layout a data frame leaves with the no-ack bit clear whatever the caller chose, and
    // the change is written back into info. Only other frame types can set the bit.
    if (data) info->Acknowledge = 1;
    if (info->Acknowledge == 0) dw[3] |= 1u;
    if (info->Cipher != 0) dw[3] |= 1u << 1;
    SetBits(dw[3], 11, 5, info->Queue == 7 ? 15 : 30);
    if (info->PacketId == 0 && data) {
        if (TxBaEstablished(peer, info->Tid)) {
            dw[7] |= 1u << 30;
        } else {
            dw[5] |= 1u << 9;
        }
    } else if (info->PacketId != 0 && ManagementWantsStatus(info)) {
        dw[5] |= 3u << 9;
        SetBits(dw[5], 0, 8, info->PacketId);
    }
    // Has to follow the block ack choice above, because it clears bit 30 of word 7 which that
    // choice may have set, and replaces the rate fields of word 6.
    if (info->BasicRateTag != 0 || info->ForceDoorbell != 0 || info->AfterSpecial != 0) {
        dw[7] &= ~(1u << 30);
        dw[2] |= 1u << 29 | 1u << 31;
        SetBits(dw[6], 16, 6, 0x0B);
        SetBits(dw[6], 22, 3, 1);
        dw[6] &= ~(1u << 31);
    }
    dw[5] &= ~(3u << 12);
    // Clears for data frames the bit that the block above may just have set, so the order of the
    // two matters.
    if (data) dw[2] &= ~(1u << 29);
    PortContext* port0 = adapter->Ports[0];
    // The fixed rate comes from port 0 whichever port sends. It is applied last so that it
    // overrides the rate fields written above.
    if (port0 == nullptr || port0->FixedRateOn == 0) return;
    const uint32_t* word = &port0->FixedRateWord;
    dw[2] |= 1u << 31;
    dw[6] &= ~(1u << 31);
    const uint32_t mode = READ_PHY_CFG_MODE(adapter, word);
    const uint32_t mcs = READ_PHY_CFG_MCS(adapter, word);
    SetBits(dw[6], 22, 3, mode);
    if (mode > 4) DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "fixed rate: PHY mode %u", mode);
    // Mode 1 needs its rate index translated into an OFDM rate code; the other modes write the
    // index as it is. A mode above 4 is logged but still written.
    SetBits(dw[6], 16, 6, mode == 1 ? OfdmRateCode(mcs) : mcs);
    SetBits(dw[6], 0, 3, READ_PHY_CFG_BW(adapter, word));
    if (READ_PHY_CFG_SHORT_GI(adapter, word) != 0) dw[6] |= 1u << 30;
    if (READ_PHY_CFG_STBC(adapter, word) != 0) dw[6] |= 1u << 27;
    SetBits(dw[6], 25, 2, READ_PHY_CFG_NSS(adapter, word));
    if (READ_PHY_CFG_LDPC(adapter, word) != 0) dw[6] |= 1u << 29;
}
