/*
 * Builds the hardware transmit descriptor for one frame and tells how long a command header is.
 * AsicVarna3xXmitWriteTxD fills the descriptor words from the frame's TxInfo, then lets special
 * frames, port 0's fixed rate and P2P rules overwrite parts of them. Later blocks win over earlier
 * ones, so their order is part of the result.
 */
#include "driver/hal/chips/zqvarna3x_txd.h"

#include <cstring>

#include "driver/hal/chips/txd_common.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {
constexpr uint32_t kQueueP2pDevice = 0x11;
constexpr uint32_t kWlanIndexOwnAddress = 19;
constexpr uint16_t kSubtypeAuth = 11;
constexpr uint16_t kSubtypeAction = 13;

// A slot counts only while in use, so an owner left in a free slot does not match.
bool PortHasBssSlot(const AdapterContext* adapter, const PortContext* port) {
    for (const BssSlot& s : adapter->BssSlots) {
        if (s.InUse != 0 && s.Owner == port) return true;
    }
    return false;
}
}  // namespace

uint32_t AsicVarna3xCmdHeaderLength(AdapterContext* adapter) {
    // The RAM firmware takes unified commands, whose header is shorter than
    // the legacy one the boot ROM reads.
    constexpr uint32_t kUnified = 48;
    constexpr uint32_t kLegacy = 64;
    // A null adapter gets the legacy length, as does one whose firmware is not marked as running.
    return adapter != nullptr && adapter->FwRunningFlag.load() != 0 ? kUnified : kLegacy;
}

void AsicVarna3xXmitWriteTxD(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info) {
    if (adapter == nullptr || descriptor == nullptr || info == nullptr) return;
    MacTableEntry* peer = TxdPeer(info);
    TxdWords words(descriptor);
    uint32_t* dw = words.dw;
    PortContext* port = info->Port;
    const bool data = info->FrameType == FRAME_TYPE_DATA;
    const bool mgmt = info->FrameType == FRAME_TYPE_MGMT;
    const uint32_t portType = port != nullptr ? port->PortType : 0;
    const bool hasBssSlot = port != nullptr && PortHasBssSlot(adapter, port);

    // The length covers the descriptor as well as the frame.
    SetBits(dw[0], 0, 16, info->FrameLength + TXD_SIZE);
    SetBits(dw[0], 25, 7, info->Queue);
    if (!data) dw[0] |= 1u << 24;

    SetBits(dw[1], 0, 12, info->WlanIndex);
    SetBits(dw[1], 14, 2, 2);
    // The header length is stored in units of two bytes: 24 bytes become 12, 26 become 13.
    SetBits(dw[1], 16, 5, info->HeaderLength / 2);
    if (info->HeaderPad != 0) {
        dw[2] |= 1u << 10;
        dw[2] &= ~(1u << 11);
    }
    if (info->ManagementMark == 0) SetBits(dw[1], 21, 4, info->Tid & 0xF);
    if (hasBssSlot) SetBits(dw[1], 25, 6, info->OwnMacIndex & 0x3F);
    // Must follow the queue write above, because it replaces the same seven bits.
    if (portType == PORT_TYPE_P2P_DEVICE) SetBits(dw[0], 25, 7, kQueueP2pDevice);

    SetBits(dw[2], 4, 2, info->FrameType);
    SetBits(dw[2], 0, 4, info->FrameSubtype);
    SetBits(dw[3], 11, 5, info->Queue == 7 ? 7 : 30);

    if (info->GroupAddressed != 0) {
        dw[3] |= 1u | 1u << 4;
    } else {
        dw[6] |= 1u << 2;
    }

    // Data without a packet id takes one of two marks, depending on whether a block-ack agreement
    // exists for its TID. A frame with an id has that id stored when its status is wanted: some
    // management frames, and data with a ping tag.
    if (info->PacketId == 0 && data) {
        if (TxBaEstablished(peer, info->Tid)) {
            dw[3] |= 1u << 5;
        } else {
            dw[5] |= 1u << 10;
        }
    } else if (info->PacketId != 0 && (ManagementWantsStatus(info) || (data && info->PingTag != 0))) {
        dw[5] |= 3u << 9;
        SetBits(dw[5], 0, 8, info->PacketId);
    }

    if (mgmt) dw[6] |= 1u << 3;
    SetBits(dw[6], 4, 6, 1);
    SetBits(dw[7], 30, 2, 0);
    if (info->Cipher != 0) dw[3] |= 1u << 1;

    const bool dhcpOrArp = info->SpecialFrame != 0;
    const bool lowPower = adapter->Registry.BatteryLifeImprove != 0 && adapter->LowPowerMode != 0;
    if (info->ManagementMark != 0 || dhcpOrArp || info->Eapol != 0) {
        dw[1] |= 1u << 31;
        // Takes back the block-ack mark that the data branch above may have set.
        dw[3] &= ~(1u << 5);
        dw[3] |= 1u << 28;
        SetBits(dw[6], 16, 6, 1);
        SetBits(dw[6], 22, 4, 0x8);
        if (lowPower && (dhcpOrArp || info->Eapol != 0) && portType != PORT_TYPE_P2P_GO &&
            portType != PORT_TYPE_P2P_CLIENT) {
            dw[7] |= 1u << 13;
        }
    }
    dw[3] &= ~(1u << 29);

    PortContext* port0 = adapter->Ports[0];
    // Port 0's setting applies to frames of every port. It comes after the special-frame block so
    // that it replaces the rate bits written there: bits 16 to 25 are zeroed, then 22 to 25 filled
    // from the fixed-rate word.
    if (port0 != nullptr && port0->FixedRateOn != 0) {
        dw[1] |= 1u << 31;
        SetBits(dw[6], 16, 10, 0);
        SetBits(dw[6], 22, 4, READ_PHY_CFG_BW(adapter, &port0->FixedRateWord));
        if (lowPower) dw[7] |= 1u << 13;
    }

    if ((portType == PORT_TYPE_P2P_GO || portType == PORT_TYPE_P2P_CLIENT) && mgmt &&
        (info->FrameSubtype == SUBTYPE_PROBE_RSP || info->FrameSubtype == kSubtypeAuth)) {
        // An index already filled in is kept; only 0 is replaced, by 19.
        if ((dw[1] & 0xFFF) == 0) SetBits(dw[1], 0, 12, kWlanIndexOwnAddress);
        if (info->FrameSubtype == SUBTYPE_PROBE_RSP && port->GoMultiChannel != 0) {
            SetBits(dw[3], 11, 5, 2);
        }
        // Undoes the bit the fixed-rate block sets in low-power mode, so this must stay below it.
        dw[7] &= ~(1u << 13);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TXD: subtype %u WLAN index %u", info->FrameSubtype,
                 dw[1] & 0xFFF);
    }
    if (portType == PORT_TYPE_P2P_DEVICE && mgmt && info->FrameSubtype == kSubtypeAction &&
        (dw[1] & 0xFFF) == 0) {
        SetBits(dw[1], 0, 12, kWlanIndexOwnAddress);
    }
}
