/*
 * Takes management and control frames from the MLME and puts them on the PCIe command ring. The
 * request entry wraps a raw frame in a block, sends it through the bus-neutral name and then frees
 * the frame memory. The hard transmit picks the sending port, gives absence handling a chance to
 * hold the frame, and copies it behind the descriptor space of a pool packet. The sequence number
 * is written into that copy, the descriptor is built from a TxInfo, and the packet goes to the
 * ring. A failure after the packet was allocated returns it to its pool.
 */
#include "driver/platform/ndiscommon/ndiscommonhifPCI_mgmt.h"

#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/common.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/hal/chips/txd_common.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_xmit.h"

namespace {

constexpr uint32_t kMgmtPool = 1;
constexpr uint8_t kTypeManagement = 0;
constexpr uint8_t kTypeControl = 1;
constexpr uint8_t kSubtypeProbeReq = 4;
constexpr uint8_t kSubtypeProbeRsp = 5;
constexpr uint8_t kSubtypeBeacon = 8;
// Subtype 5 is also a probe response, so a subtype means something only together with the frame
// type.
constexpr uint8_t kSubtypeNdpa = 5;
constexpr uint8_t kSubtypeAction = 13;

bool IsP2pPort(const PortContext* port) {
    return port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_P2P_CLIENT;
}

bool SameAddress(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

// Port 0, or with more ports the one in use whose own address is the
// frame's address 2.
PortContext* SendingPort(AdapterContext* adapter, const uint8_t* frame) {
    uint32_t count = 0;
    for (PortContext* p : adapter->Ports) count += p != nullptr ? 1 : 0;
    // With a single port the address is not compared at all. When several ports exist and none in
    // use matches, port 0 is the fallback; it can be null, which the caller checks.
    if (count > 1) {
        for (PortContext* p : adapter->Ports) {
            if (p != nullptr && p->InUse != 0 && SameAddress(p->MacAddress, frame + 10)) return p;
        }
    }
    return adapter->Ports[0];
}

// The peer's WLAN index, 0 for a stranger. Read under the table's lock: a
// client that leaves is unlinked and its entry given back meanwhile.
uint8_t PeerWlanIndex(AdapterContext* adapter, PortContext* port, const uint8_t* address) {
    // Only the index leaves the lock, not the entry, because the entry may be released as soon as
    // the lock is dropped.
    uint8_t index = 0;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        if (SameAddress(e->Addr, address)) {
            index = e->WlanIndex;
            break;
        }
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    return index;
}

}  // namespace

NTSTATUS NdisCommonHifMlmeHardTransmit(HifPciContext* hif, const MlmeFrameBlock* block,
                                       uint8_t packetId) {
    return NdisCommonHifPciMlmeHardTransmit(hif, block, packetId);
}

NTSTATUS NdisCommonHifPciMlmeHardTransmit(HifPciContext* hif, const MlmeFrameBlock* block,
                                          uint8_t packetId) {
    if (hif == nullptr || block == nullptr || block->Frame == nullptr) return STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = hif->Adapter;
    const uint32_t length = block->Length;
    // The lower bound makes the fixed reads below valid: the addresses from offset 4 and the
    // sequence control in bytes 22 and 23. The upper bound of 4064 plus the 32-byte descriptor
    // just fills a 4096-byte buffer of pool 1.
    if (length < WLAN_HEADER_LENGTH || length > HIF_MGMT_MAX_FRAME) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "management frame of %u bytes refused", length);
        return STATUS_UNSUCCESSFUL;
    }
    PortContext* port = SendingPort(adapter, block->Frame);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // The group owner of a client port is absent: the frame waits for it.
    if (P2pHoldNoAMgmtPacket(adapter, port, block, packetId)) return STATUS_SUCCESS;
    // The first frame control byte holds the type in bits 2-3 and the subtype in bits 4-7: 0xD0
    // gives type 0, subtype 13 (action), and 0x54 gives type 1, subtype 5.
    const uint8_t type = (block->Frame[0] >> 2) & 3;
    const uint8_t subtype = block->Frame[0] >> 4;
    const bool probeReq = type == kTypeManagement && subtype == kSubtypeProbeReq;
    // Probe requests are exempt, so scanning still works while a channel switch or a detected
    // carrier silences the port's other frames.
    if (!probeReq && ((port->Cfg.IEEE80211H != 0 && port->ChannelSwitching != 0) ||
                      (port->Cfg.CarrierDetect != 0 && port->CarrierDetected != 0))) {
        return STATUS_UNSUCCESSFUL;
    }
    TxDmaqPacket* packet = TxDmaqAlloc(adapter, kMgmtPool);
    if (packet == nullptr) return STATUS_UNSUCCESSFUL;
    if (packet->DmaBuffer == nullptr || packet->DmaBufferSize < TXD_SIZE + length) {
        TxDmaqFree(adapter, packet);
        return STATUS_UNSUCCESSFUL;
    }

    TxInfo info{};
    info.FrameLength = static_cast<uint16_t>(length);
    info.HeaderLength = WLAN_HEADER_LENGTH;
    // Queue 4 stays for frames that are not management; management frames get queue 7 or 1 further
    // down.
    info.Queue = 4;
    info.ManagementMark = 1;
    info.Port = port;
    info.PacketId = packetId;
    info.OwnMacIndex = port->OwnMacIndex;
    info.OwnBssIndex = port->BssIndex;
    info.NetworkType = 1;
    info.FrameType = type;
    info.FrameSubtype = subtype;
    info.NdpaMark = block->NdpaMark;
    info.NotNdpa = block->NdpaMark != 1 ? 1 : 0;
    info.Acknowledge = 1;
    info.Connected = (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0 ? 1 : 0;

    const uint8_t* address1 = block->Frame + 4;
    const bool group = (address1[0] & 1) != 0;
    // The lowest bit of the first receiver address byte marks a group address. Such frames have no
    // single peer and go out under the port's default index.
    if (group) {
        info.WlanIndex = port->DefaultWlanIndex;
        info.GroupAddressed = 1;
    } else {
        info.WlanIndex = PeerWlanIndex(adapter, port, address1);
    }

    uint8_t* copy = packet->DmaBuffer + TXD_SIZE;
    // Later edits go into the copy, because the block's frame is const and stays the caller's.
    std::memcpy(copy, block->Frame, length);
    if (type == kTypeManagement && subtype == kSubtypeAction && IsP2pPort(port)) {
        // Wi-Fi Direct frames whose transmit status the formation needs,
        // and the group states their sending moves on.
        P2PTxCheckNeedStatus(adapter, port, {block->Frame, length}, &info.StatusTag);
        if (info.StatusTag == P2P_TX_STATUS_TAG) {
            ZQEnqueueInternalCmd(adapter, port, P2P_CMD_TRACE_ONLY, nullptr, 0);
        }
        // In a public action frame the four bytes follow category and action, at 24 + 2 = 26. In a
        // vendor-specific action frame they follow the category directly, at 25. The length test
        // keeps both compares inside the frame.
        if (length >= 31 && (std::memcmp(block->Frame + 26, P2P_OUI, 4) == 0 ||
                             std::memcmp(block->Frame + 25, P2P_OUI, 4) == 0)) {
            P2PTxUpdateGroupStates(adapter, port);
        }
    }
    // Control frames skip the numbering below because they carry no sequence control field;
    // writing bytes 22 and 23 would damage their contents.
    if (type == kTypeControl) {
        info.Acknowledge = 0;
        if (subtype >= 9) info.BlockAckMark = 1;
    } else {
        if (type == kTypeManagement) info.Queue = subtype == kSubtypeBeacon ? 7 : 1;
        // Every frame but a data frame of a connected peer numbers from the
        // adapter's management sequence.
        const uint16_t seq = static_cast<uint16_t>(
            hif->MgmtSequence.fetch_add(1, std::memory_order_relaxed) % 4096);
        // The low four bits of byte 22 are the fragment number and are kept. Sequence 0x123 puts 3
        // in the high half of byte 22 and 0x12 in byte 23; after 4095 the number starts again at
        // 0.
        copy[22] = static_cast<uint8_t>((copy[22] & 0x0F) | ((seq & 0x0F) << 4));
        copy[23] = static_cast<uint8_t>(seq >> 4);
        const bool probe =
            type == kTypeManagement && (subtype == kSubtypeProbeReq || subtype == kSubtypeProbeRsp);
        if (group || probe) info.Acknowledge = 0;
    }
    (void)kSubtypeNdpa;

    if (NdisCommonHifPciFreeDescriptorRequest(hif, HIF_MGMT_RING, 1, true) != STATUS_SUCCESS) {
        TxDmaqFree(adapter, packet);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Both lengths count the descriptor as well as the frame: a 100-byte frame gives 132.
    packet->DmaByteCount = TXD_SIZE + length;
    packet->FrameLength = TXD_SIZE + length;
    XmitWriteTxDv1(adapter, reinterpret_cast<TxDv1*>(packet->DmaBuffer), &info);
    const NTSTATUS status = N6PciTxSendCmd(hif, packet, HIF_MGMT_RING, HIF_NO_CMD_SLOT);
    // After a successful send the packet belongs to the ring, so it is freed here only when the
    // ring refused it.
    if (status != STATUS_SUCCESS) TxDmaqFree(adapter, packet);
    return status;
}

NTSTATUS NdisCommonHifPciMiniportMMRequest(HifPciContext* hif, uint8_t* frame, uint32_t length,
                                           uint8_t packetId) {
    if (frame == nullptr) return STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = hif != nullptr ? hif->Adapter : nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // A frame of length 0 is not sent but still reaches the free below.
    if (hif != nullptr && length != 0) {
        MlmeFrameBlock block;
        block.Valid = 1;
        block.Frame = frame;
        block.Length = length;
        block.NdpaMark = length >= 1 && ((frame[0] >> 2) & 3) == kTypeControl &&
                                 (frame[0] >> 4) == kSubtypeNdpa
                             ? 1
                             : 0;
        status = NdisCommonHifMlmeHardTransmit(hif, &block, packetId);
    }
    // The ring path sends from its own copy, so the frame memory is released whether or not the
    // send succeeded. The caller must not touch the frame afterwards.
    if (adapter != nullptr) MlmeFreeMemory(adapter, frame);
    return status;
}
