// Channel switches announced by the connected access point.
#include "driver/Common/mlme/mlmesync_csa.h"

#include <algorithm>

#include "driver/Common/he/cnm.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

// Reacts to a channel switch announced by the access point in one of three ways: following it with
// the link kept, taking the link down and rebuilding the tables on the new channel, or
// disconnecting in a test mode. Following checks the channel against the adapter's list, settles
// width and centre, stores them in the port and the peer entry, and then sends the radio
// parameters. The other two routes take the link down first and then sleep, so they must run where
// blocking is allowed.
constexpr uint8_t kNoWideSwitch = 255;
// How long the rebuild waits for the air to settle on the new channel, and
// how long a test-mode disconnect waits after the link went down.
constexpr uint32_t kRebuildSettleUs = 1'000'000;
constexpr uint32_t kTestDisconnectWaitUs = 100'000;

// Byte 0 is the lowest. For 0x00248000, byte 1 is 128, the operating class, and byte 2 is 36, the
// new channel.
uint8_t ExtField(uint32_t ext, uint32_t byte) {
    return static_cast<uint8_t>(ext >> (8 * byte));
}

BssEntry* CandidateEntry(AdapterContext* adapter, int index) {
    BssTable& t = adapter->ConnectAttempt.CandidateTab;
    // Returns null for an index outside the table, so callers test the result before writing.
    if (index < 0 || index >= static_cast<int>(BSS_TABLE_SIZE)) return nullptr;
    return &t.Entries[index];
}

}  // namespace

// Maps an operating class to a width code: 1 for 40 MHz, 2 for 80, 3 for 160, 6 for 80+80 and 7
// for 320. Classes not listed give 0, which the caller treats as no wide channel.
uint8_t MlmeOpClassBandwidth(uint8_t operatingClass) {
    switch (operatingClass) {
        case 83: case 84: case 116: case 117: case 119: case 120:
        case 122: case 123: case 126: case 127: case 132:
            return 1;
        case 128: case 133:
            return 2;
        case 129: case 134:
            return 3;
        case 130: case 135:
            return 6;
        case 137:
            return 7;
        default:
            return 0;
    }
}

bool MlmeCsaChannelAllowed(AdapterContext* adapter, const PortContext* port, uint8_t channel) {
    if (adapter == nullptr || port == nullptr || channel == 0) return false;
    const uint32_t count = std::min<uint32_t>(adapter->ChannelListNum, CHANNEL_LIST_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        // The band must match as well, since the same number can exist in two bands; a 6 GHz row
        // does not admit a 2.4 GHz port.
        if (e.ChannelNum == channel && e.Band == port->Band) return true;
    }
    return false;
}

void MlmeProcessCSA(AdapterContext* adapter, PortContext* port, int candidateIndex,
                    MacTableEntry* entry, const CsaAnnouncement& csa, uint32_t extCsa,
                    uint8_t wideWidth) {
    if (adapter == nullptr || port == nullptr || entry == nullptr || candidateIndex < 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "channel switch: no port, entry or candidate");
        return;
    }
    const uint8_t extChannel = ExtField(extCsa, 2);
    if (csa.NewChannel == 0 && extChannel == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "channel switch without a new channel");
        return;
    }
    // The plain announcement wins when both carry a channel; the extended one fills in when the
    // plain one has none.
    const uint8_t channel = csa.NewChannel != 0 ? csa.NewChannel : extChannel;
    if (!MlmeCsaChannelAllowed(adapter, port, channel)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "channel switch to %u: not in the channel list", channel);
        return;
    }
    const uint8_t maxWidth = cnmBwToVhtOpChannelWidth(cnmGetBssMaxBw(adapter, port, port->Band));
    // A candidate index past the table skips this write, but the switch is still followed.
    if (BssEntry* e = CandidateEntry(adapter, candidateIndex)) e->Channel = channel;
    const uint8_t oldChannel = port->Channel;
    port->Channel = channel;
    // Clears the three low bits and keeps the rest. With the fields below, this removes the old
    // channel's width before the new one is worked out.
    entry->OpBandwidth &= static_cast<uint8_t>(~0x7u);
    entry->VhtChannelWidth = 0;
    entry->VhtCentreSeg0 = 0;
    entry->VhtCentreSeg1 = 0;
    entry->He6gWidth = 0;

    uint8_t requested = 0;
    // An explicit wide-bandwidth value comes first. The operating class is used only when the
    // channel came from the extended announcement, so a plain switch without a wide value ends at
    // width 0.
    if (wideWidth != kNoWideSwitch) {
        requested = wideWidth;
    } else if (csa.NewChannel == 0) {
        // Turns the class code into the VHT width scale: class 128 gives code 2 and width 1, class
        // 129 gives code 3 and width 2.
        switch (MlmeOpClassBandwidth(ExtField(extCsa, 1))) {
            case 2: case 6: requested = 1; break;
            case 3: case 7: requested = 2; break;
            default: requested = 0; break;
        }
    }
    // The announced width is capped by what the port supports: an announced 2 with a maximum of 1
    // gives 1.
    const uint8_t width = std::min(maxWidth, requested);
    // At width 0 the centre is the channel itself.
    uint8_t centre = channel;
    if (width != 0) {
        if (port->Band == BAND_6G) {
            He6gCentralChannelDecision(channel, width, channel, &centre);
            entry->He6gWidth = width;
            entry->He6gCentre = centre;
            entry->He6gSegment1 = 0;
        } else if (port->Band == BAND_5G) {
            // This helper takes the operating-class scale, so VHT width 1 is passed as 2 and a
            // larger one as 3.
            Vht5GCentralChannelDecision(adapter, channel, width == 1 ? 2 : 3, &centre);
        }
    }
    port->PortCentralChannel = centre;
    entry->VhtChannelWidth = width;
    entry->VhtCentreSeg0 = centre;
    entry->VhtCentreSeg1 = 0;
    std::atomic_ref<uint8_t>(port->CsaBeaconLossGrace).store(CSA_BEACON_LOSS_GRACE);
    ++port->CsaFollowed;
    // Sent after the port and entry fields are set, as the call is given the port and not the new
    // channel. A failed status is logged and nothing is rolled back.
    const NTSTATUS status = ZqCmdSetBssRlmParam(adapter, port, 0);
    // A group owner sharing the link's channel announces the move to its
    // clients.
    if (port->PortNumber == 0) P2pGoStartChannelSwitch(adapter, channel);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO,
             "channel switch followed: %u -> %u (width %u, centre %u), radio link 0x%08x",
             oldChannel, channel, width, centre, status);
}

void MlmeResetBssTableBaseCSA(AdapterContext* adapter, PortContext* port, int candidateIndex,
                              uint8_t oldChannel, uint8_t newChannel) {
    if (adapter == nullptr || port == nullptr) return;
    // Every check stands before the link goes down, so a repeated or empty announcement costs no
    // connection.
    if (port->Cfg.IEEE80211H == 0 || newChannel == 0 || newChannel == oldChannel) return;
    MlmeCntLinkDown(adapter, port, 0);
    // Only this port's messages go: the ring's lock stays, other ports'
    // messages keep their order and the message being handled is not
    // touched (it was taken off the ring before its action ran).
    const uint32_t flushed = MlmeQueueFlushPort(adapter, port);
    if (MlmeRepositLock(adapter)) {
        BssTableInit(&adapter->ScanTab);
        MlmeRepositUnlock(adapter);
    }
    MlmeRepositTableReset(adapter);
    // Sleep, not a busy stall: the MLME thread runs at passive level here
    // and other threads keep the processor.
    NdisCommonDelayUs(kRebuildSettleUs);
    // The link is already down here. If the channel is not listed, the port keeps its old channel
    // number and the tables stay empty.
    if (ChannelInListLookup(adapter, newChannel, 1)) {
        if (BssEntry* e = CandidateEntry(adapter, candidateIndex)) e->Channel = newChannel;
        port->Channel = newChannel;
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "802.11h switch: tables rebuilt on channel %u (%u queued "
                 "messages dropped)", newChannel, flushed);
    } else {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "802.11h switch: channel %u is not in the channel list",
                 newChannel);
    }
}

bool MlmeTriggerDisconnectByCSA(AdapterContext* adapter, PortContext* port, uint8_t oldChannel,
                                uint8_t newChannel) {
    if (adapter == nullptr || port == nullptr) return false;
    // The last comparison stops a second disconnect when the port is already on the new channel,
    // even if the caller's old channel differs.
    if (adapter->Registry.HwedTestModeEn == 0 || newChannel == 0 || newChannel == oldChannel ||
        newChannel == port->Channel) {
        return false;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "test mode: switch %u -> %u takes the link down", oldChannel,
             newChannel);
    MlmeCntLinkDown(adapter, port, 0);
    NdisCommonDelayUs(kTestDisconnectWaitUs);
    // True tells the caller that the link was taken down; each refusal above returns false with
    // the link untouched.
    return true;
}
