/*
 * Builds the transmit descriptor of a frame by filling bit fields in its 32-bit words. What TxInfo
 * says about the frame goes in first: lengths, queue, station, type, acknowledgement and status
 * request. Rate choices follow, and a later one overwrites an earlier one: management, DHCP, ARP
 * and EAPOL frames get a basic rate, then a fixed rate set on port 0 replaces it. The order of the
 * blocks therefore matters.
 */
#include "driver/hal/chips/zqvarna2x_txd.h"

#include <cstring>

#include "driver/hal/chips/txd_common.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {
// Laid out as word 6 takes it from bit 16 up: 0x4B is mode 1 in bits 6-9 and rate code 0x0B in the
// low six bits.
constexpr uint32_t kBasicRate6M = 0x04B;  // PHY mode 1, OFDM rate code 0x0B
}

uint32_t AsicVarna2xCmdHeaderLength() { return 64; }

void AsicVarna2xXmitWriteTxD(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info) {
    if (adapter == nullptr || descriptor == nullptr || info == nullptr) return;
    MacTableEntry* peer = TxdPeer(info);
    TxdWords words(descriptor);
    uint32_t* dw = words.dw;
    const bool data = info->FrameType == FRAME_TYPE_DATA;
    const uint32_t portType = info->Port != nullptr ? info->Port->PortType : 0;
    const bool multiChannel =
        adapter->TxPathContext != nullptr && adapter->TxPathContext->MultiChannel.load() != 0;

    dw[1] |= 1u << 31;
    SetBits(dw[0], 0, 16, info->FrameLength + TXD_SIZE);
    // The field counts 2-byte units, so a 26-byte header is stored as 13.
    SetBits(dw[1], 11, 5, info->HeaderLength / 2);
    SetBits(dw[1], 16, 2, 2);

    uint32_t queue = info->Queue;
    // With several channels active, group-addressed frames and ports other than P2P go to queue 1,
    // and P2P unicast goes to queue 4. The exception is P2P unicast that is not data on a Wren
    // device, which keeps the caller's queue.
    if (multiChannel) {
        if ((portType != PORT_TYPE_P2P_GO && portType != PORT_TYPE_P2P_CLIENT) ||
            info->GroupAddressed != 0) {
            queue = 1;
        } else if (data) {
            queue = 4;
        } else if (adapter->PciDeviceId != PCI_DEVICE_ID_WREN) {
            queue = 4;
        }
    } else if (data && info->GroupAddressed != 0 && portType == PORT_TYPE_P2P_GO) {
        queue = 1;
    }
    SetBits(dw[0], 25, 7, queue);

    if (info->HeaderPad != 0) dw[1] |= 1u << 18;
    SetBits(dw[1], 0, 10, info->WlanIndex);
    SetBits(dw[1], 20, 3, info->Tid & 7);
    SetBits(dw[1], 24, 6, info->OwnMacIndex & 0x3F);
    if (!data) dw[0] |= 1u << 24;

    if (info->ManagementMark != 0) {
        SetBits(dw[2], 4, 2, info->FrameType);
        SetBits(dw[2], 0, 4, info->FrameSubtype);
    } else {
        SetBits(dw[7], 20, 2, info->FrameType);
        SetBits(dw[7], 16, 4, info->FrameSubtype);
    }
    if (info->GroupAddressed != 0) dw[2] |= 1u << 10;

    // This changes the caller's TxInfo, so the no-acknowledge bit below can only be set for frames
    // that are not data.
    if (data) info->Acknowledge = 1;
    if (info->Acknowledge == 0) dw[3] |= 1u;
    if (info->Cipher != 0) dw[3] |= 1u << 1;
    SetBits(dw[3], 11, 5, info->Queue == 7 ? 7 : 30);

    if (info->PacketId == 0 && data) {
        if (TxBaEstablished(peer, info->Tid)) {
            dw[7] |= 1u << 10;
        } else {
            dw[5] |= 1u << 10;
        }
    } else if (info->PacketId != 0 && ManagementWantsStatus(info)) {
        dw[5] |= 3u << 9;
        SetBits(dw[5], 0, 8, info->PacketId);
    }

    const bool dhcpOrArp = info->SpecialFrame != 0;
    const bool lowPower = adapter->Registry.BatteryLifeImprove != 0 && adapter->LowPowerMode != 0;
    if (info->ManagementMark != 0 || dhcpOrArp || info->Eapol != 0) {
        dw[3] |= 1u << 28;
        // Takes back the bit that an established block-ack session may have set above; these
        // frames go out at the basic rate instead.
        dw[7] &= ~(1u << 10);
        SetBits(dw[2], 30, 2, 2);
        SetBits(dw[6], 16, 10, kBasicRate6M);
        if (lowPower && (dhcpOrArp || info->Eapol != 0)) dw[2] |= 1u << 9;
    }

    // Antenna path: two transmit streams use both paths.
    if ((adapter->StreamConfig & 0xF) >= 2) SetBits(dw[7], 11, 5, 0x18);

    if (adapter->Registry.PingEnhance != 0 && info->PingTag != 0) {
        dw[3] |= 1u << 29;
    } else {
        dw[3] &= ~(1u << 29);
    }
    if (data) dw[3] &= ~(1u << 28);

    PortContext* port0 = adapter->Ports[0];
    // Port 0 decides for frames of every port. Its mode and rate land in the same bits 16-25 of
    // word 6 as the basic rate above, so a fixed rate also applies to management and EAPOL frames.
    if (port0 == nullptr || port0->FixedRateOn == 0) return;
    const uint32_t* word = &port0->FixedRateWord;
    SetBits(dw[2], 30, 2, 2);
    const uint32_t mode = READ_PHY_CFG_MODE(adapter, word);
    const uint32_t mcs = READ_PHY_CFG_MCS(adapter, word);
    SetBits(dw[6], 22, 4, mode);
    if (mode >= 5) DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "fixed rate: PHY mode %u", mode);
    SetBits(dw[6], 16, 6, mode == 1 ? OfdmRateCode(mcs) : mcs);
    SetBits(dw[6], 0, 3, READ_PHY_CFG_BW(adapter, word));
    SetBits(dw[6], 14, 2, READ_PHY_CFG_SHORT_GI(adapter, word));
    if (READ_PHY_CFG_STBC(adapter, word) != 0) dw[6] |= 1u << 29;
    SetBits(dw[6], 26, 3, READ_PHY_CFG_NSS(adapter, word));
    if (READ_PHY_CFG_LDPC(adapter, word) != 0) dw[6] |= 1u << 11;
    if (lowPower) dw[2] |= 1u << 9;
}
