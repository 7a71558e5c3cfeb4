/*
 * Chooses the channels the next discovery scan visits and steps the device port between searching
 * and listening. P2pScanChannelUpdate picks a list by discovery mode, keeps it in the port's
 * P2pScanList and, on the paths that reach HandOver, writes the adapter's ScanReq from it. When a
 * listen channel is granted, the start callback arms the phase timer; p2pStopListenPhase later
 * gives the channel back and either queues another scan request or completes the discovery.
 * P2pDiscoveryState and AF_SCAN_RUNNING tie these steps together, so a grant or stop that arrives
 * after the discovery has ended starts no new search.
 */
#include "driver/Common/p2p/p2p_listen.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_config.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "driver/platform/wdi/ndiswdi_p2p_types.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint8_t kSocial[3] = {1, 6, 11};
constexpr uint32_t kSocialEntries = 24;
constexpr uint32_t kTickLimit = 40;
constexpr uint32_t kLoadLimit = 80;
constexpr uint32_t kListenMarginMs = 100;
constexpr uint32_t kFormationCut = 11;
constexpr uint32_t kPortConnecting = 2;

// An index at or past MAX_PORT_NUM yields null instead of reading beyond Ports; a valid slot may
// be null too, so callers test the result.
PortContext* PortOf(AdapterContext* adapter, uint32_t n) {
    return n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
}

bool IsSocial(uint8_t channel) { return channel == 1 || channel == 6 || channel == 11; }

// The list handed to the adapter's scan request (or none: the firmware
// builds its own).
void HandOver(AdapterContext* adapter, PortContext* port, bool handOver) {
    ScanReqParams& scan = adapter->ScanReq;
    if (handOver) {
        const uint8_t n = std::min<uint8_t>(port->P2pScanListCount, P2P_SCAN_LIST_MAX);
        for (uint8_t i = 0; i < n; ++i) {
            scan.Channels[i].Channel = port->P2pScanList[i];
            // Channels below 15 get band code 1, the rest 2: channel 11 gives 1, channel 36 gives
            // 2.
            scan.Channels[i].Band = port->P2pScanList[i] < 15 ? 1 : 2;
        }
        scan.ChannelCount = n;
        // From here on P2pFillSocialChannels prefers a nonzero FixedListenChannel, and
        // p2pStopListenPhase leaves the discovery mode alone instead of switching it to 4.
        port->ListPrepared = 1;
        port->P2pScanMark = 1;
    } else {
        scan.ChannelCount = 0;
    }
    // An empty port list ends up here with count 0 as well, so it asks for all channels just as a
    // declined hand-over does.
    scan.ChannelKind = scan.ChannelCount != 0 ? SCAN_CHANNEL_LISTED : SCAN_CHANNEL_ALL;
}

// Any nonzero DiscoveryMode takes 20 ms whatever the list length and counts one targeted search
// per call. With mode 0 the length decides: 24 entries get 40 ms, 11 get 25 ms, 3 get 20 ms. Call
// it after P2pScanListCount is final.
void SetDwell(PortContext* port) {
    if (port->DiscoveryMode != 0) {
        port->TargetedSearchCount++;
        port->DwellTimeMs = 20;
    } else if (port->P2pScanListCount > 11) {
        port->DwellTimeMs = 40;
    } else if (port->P2pScanListCount >= 4) {
        port->DwellTimeMs = 25;
    } else {
        port->DwellTimeMs = 20;
    }
}

// Mode 1: the listed device's operating channel, when the table knows it.
void ListedDevices(AdapterContext* adapter, PortContext* port) {
    // P2pContext is used below without a test; P2pScanChannelUpdate has already checked it.
    ScanReqParams& scan = adapter->ScanReq;
    const P2pDeviceFilterEntry& f = port->DiscoverFilter[0];
    // Only the first filter entry is consulted, and a request that already holds channels is left
    // as it is.
    if ((port->DiscoverFilterFlags & P2P_FILTER_DEVICES) != 0 && port->DiscoverFilterCount != 0 &&
        (f.MatchKind == P2P_MATCH_ADDRESS || f.MatchKind == P2P_MATCH_ADDRESS_SSID) &&
        scan.ChannelCount == 0) {
        uint8_t list[8] = {P2P_NO_ENTRY};
        P2pDiscoTabSearch(adapter, nullptr, f.DeviceAddr, list);
        // The range check keeps a search without a match from indexing past DiscoTab.
        if (list[0] < P2P_DISCO_TAB_SIZE) {
            const P2pDiscoEntry& e = adapter->P2pContext->DiscoTab[list[0]];
            // The lengths are compared first, so memcmp runs only over SSIDs of equal length.
            const bool ssidOk = f.MatchKind != P2P_MATCH_ADDRESS_SSID ||
                                (e.SsidLength == f.SsidLength &&
                                 std::memcmp(e.Ssid, f.Ssid, e.SsidLength) == 0);
            if (e.LegacyOnly == 0 && ssidOk && e.OpChannel != 0) {
                scan.Channels[0].Channel = e.OpChannel;
                scan.Channels[0].Band = e.OpChannel < 15 ? 1 : 2;
                scan.ChannelCount = 1;
            }
        }
    }
    port->P2pScanListFlag = 0;
    if (scan.ChannelCount == 1) {
        // One known channel fills the whole list, so the scan keeps returning to it instead of
        // visiting it once.
        std::fill_n(port->P2pScanList, P2P_SCAN_LIST_MAX, scan.Channels[0].Channel);
        port->P2pScanListCount = P2P_SCAN_LIST_MAX;
        SetDwell(port);
        HandOver(adapter, port, true);
        return;
    }
    SetDwell(port);
    HandOver(adapter, port, adapter->Registry.FWBuildScnChList == 0);
}

}  // namespace

void P2pEnterIdleState(AdapterContext* adapter, PortContext* port, uint8_t mode,
                       uint8_t listenSetting) {
    if (adapter == nullptr || port == nullptr) return;
    port->ListenSetting = listenSetting != 0 ? listenSetting : 2;
    // Mode and counter must be set before the update: it switches on the mode, and SetDwell raises
    // the counter. Entering with mode 2 therefore leaves TargetedSearchCount at 1, not 0.
    port->DiscoveryMode = mode;
    port->TargetedSearchCount = 0;
    P2pScanChannelUpdate(adapter, port);
    port->SearchCycleCounter = 0;
    port->P2pDiscoveryState = P2P_IDLE;
    port->ListPrepared = 1;
}

void P2pResetDiscoveryIdle(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    port->SearchCycleCounter = 0;
    port->P2pDiscoveryState = P2P_IDLE;
    // The remainder is 0 to 24, so a random byte of 255 gives 5 + 10 = 15.
    port->ListenSetting = static_cast<uint8_t>(NextRandomByte(adapter) % 25 + 10);
}

void P2pRestoreStateAfterScan(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->InUse == 0 ||
        port->PortType != PORT_TYPE_P2P_DEVICE || port->P2pDiscoveryState == P2P_DISABLE) {
        return;
    }
    // From other states the cycle count survives the return to idle, unless the operating-channel
    // scan step below clears it.
    if (port->P2pDiscoveryState == 1 || port->P2pDiscoveryState == P2P_IDLE) {
        port->SearchCycleCounter = 0;
    }
    port->P2pDiscoveryState = P2P_IDLE;
    // Only the states that wait on a scan advance; others stay, so calling this after an unrelated
    // scan does not move a formation on.
    switch (port->P2pConnectState) {
    case P2P_DO_GO_NEG_DONE_CLIENT:
    case P2P_DO_GO_SCAN_BEGIN:
        port->P2pConnectState = P2P_DO_GO_SCAN_DONE;
        break;
    case P2P_DO_GO_SCAN_OP_BEGIN:
        port->P2pConnectState = P2P_DO_GO_SCAN_OP_DONE;
        port->SearchCycleCounter = 0;
        break;
    default:
        break;
    }
}

void P2pFillSocialChannels(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    for (uint32_t i = 0; i < kSocialEntries; ++i) {
        // The remainder repeats 1, 6, 11 eight times: entry 4 is channel 6, entry 23 is channel
        // 11. A fixed channel takes all 24 places.
        port->P2pScanList[i] = (port->ListPrepared != 0 && port->FixedListenChannel != 0)
                                   ? port->FixedListenChannel
                                   : kSocial[i % 3];
    }
    port->P2pScanListCount = kSocialEntries;
    port->P2pScanListFlag = 0;
    // P2pScanChannelUpdate calls SetDwell after this fill, which replaces the 25 ms.
    port->DwellTimeMs = 25;
}

void P2pScanChannelUpdate(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr) return;
    // Only the low four bits choose the case, while SetDwell tests the whole value: mode 0x10
    // lands in the default case yet gets the 20 ms dwell.
    switch (port->DiscoveryMode & 0xF) {
    case 1:
        ListedDevices(adapter, port);
        break;
    case 2:
    case 4:
        P2pFillSocialChannels(adapter, port);
        SetDwell(port);
        HandOver(adapter, port, true);
        break;
    case 3:
        port->P2pScanListFlag = 0;
        SetDwell(port);
        HandOver(adapter, port, adapter->Registry.FWBuildScnChList == 0);
        break;
    default: {
        // Up to tick 40 the request in ScanReq is not touched. The port's own list is rewritten
        // only when the group port is active and port 0 is connected; otherwise it stays as it
        // was.
        if (port->DiscoveryTickCounter <= kTickLimit) {
            PortContext* group = PortOf(adapter, port->P2pGroupPortIndex);
            PortContext* port0 = adapter->Ports[0];
            if (group == nullptr || group->InUse == 0 || group->PortNumber == 0 ||
                !MlmeCntlPortConnected(port0)) {
                return;
            }
            const uint8_t own = port->Channel;
            std::memcpy(port->P2pScanList, kSocial, 3);
            port->P2pScanListCount = 3;
            // A port on channel 36 gets 1, 6, 11, 36; one on channel 6 keeps three entries. These
            // counts of 3 and 4 are what the later branch recognises as the short list.
            if (!IsSocial(own)) port->P2pScanList[port->P2pScanListCount++] = own;
            port->P2pScanListFlag = 0;
            port->DwellTimeMs = 25;
            return;
        }
        // The period's unicast receive count is not kept apart from the
        // other load counter, which nothing writes: both read as idle.
        const uint32_t load = 0;
        if (load < kLoadLimit) {
            // A short list is widened to the adapter's channels; a longer one falls back to the
            // social channels on the next update, except for an operating client. Lists of fewer
            // than three entries pass through unchanged.
            if (port->P2pScanListCount == 3 || port->P2pScanListCount == 4) {
                // The lock covers both the count and the copy, so they describe the same channel
                // list.
                NdisAcquireSpinLock(&adapter->ChannelListLock);
                uint32_t n = std::min<uint32_t>(adapter->ChannelListNum, P2P_SCAN_LIST_MAX);
                // This relies on the numeric order of the connect states: those above
                // P2P_I_AM_CLIENT_OP scan just the first 11 channels, so a list of 24 is cut to
                // 11.
                if (port->P2pConnectState > P2P_I_AM_CLIENT_OP && n > kFormationCut) {
                    n = kFormationCut;
                }
                for (uint32_t i = 0; i < n; ++i) {
                    port->P2pScanList[i] = adapter->ChannelList[i].ChannelNum;
                }
                NdisReleaseSpinLock(&adapter->ChannelListLock);
                port->P2pScanListCount = static_cast<uint8_t>(n);
                port->P2pScanListFlag = 0;
            } else if (port->P2pScanListCount > 4 && port->P2pConnectState != P2P_I_AM_CLIENT_OP) {
                P2pFillSocialChannels(adapter, port);
            }
        }
        SetDwell(port);
        HandOver(adapter, port, port->P2pScanListCount != 0);
        break;
    }
    }
}

bool MlmeP2PIsListenAllowed(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return false;
    // Counted from the OS's request: every search part restarts the scan's
    // own start time, and a listen phase must not outlast the discovery.
    const uint32_t elapsed = GetTimeElapsedInMsec(adapter, adapter->OsScanRequestTime);
    const uint32_t budget = port->P2pDiscoveryTimeMs;
    // Returning here keeps the unsigned subtraction below from wrapping. With a budget of 3000 ms
    // and a 300 ms listen, 2600 ms elapsed leaves 400 and is allowed; 2601 leaves 399 and is
    // refused.
    if (elapsed >= budget) return false;
    return budget - elapsed >= port->ListenDurationMs + kListenMarginMs;
}

bool P2PIsScanAllowed(AdapterContext* adapter, PortContext*) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return true;
    const PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr || device->InUse == 0 || device->P2pDiscoveryState == P2P_DISABLE) {
        return true;
    }
    for (const PortContext* p : adapter->Ports) {
        if (p == nullptr) continue;
        // Only device and group owner ports hold a scan back; the task state of other port types
        // is not considered.
        if ((p->PortType == PORT_TYPE_P2P_DEVICE || p->PortType == PORT_TYPE_P2P_GO) &&
            p->P2pTaskState > P2PMS_STATE_IDLE) {
            DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "scan held: port %u in %s", p->PortNumber,
                     decodeP2pState(p->P2pTaskState));
            return false;
        }
    }
    return true;
}

void MlmeP2PListenPhaseStartCallback(void* devicePort, uint32_t) {
    auto* port = static_cast<PortContext*>(devicePort);
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    const uint32_t flags = adapter->AdapterFlags.load();
    if ((flags & (AF_HALTING | AF_SURPRISE_REMOVED)) != 0) return;
    // The grant can arrive after the discovery is over; arming the timer then would time a phase
    // nobody is running.
    if ((flags & AF_SCAN_RUNNING) == 0) return;
    const uint32_t state = port->P2pDiscoveryState;
    if (state != P2P_SEARCH && state != P2P_LISTEN) return;
    adapter->ListenPortIndex = port->PortNumber;
    // Cancelling first makes the phase count from this grant, not from an earlier arming.
    PlatformCancelTimer(&adapter->P2pListenPhaseTimer, nullptr);
    PlatformArmTimer(port, &adapter->P2pListenPhaseTimer, port->ListenDurationMs);
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u listens %u ms on channel %u", port->PortNumber,
             port->ListenDurationMs, port->ListenChannel);
}

void p2pStopListenPhase(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The discovery may have ended while the stop waited for its turn: the
    // listen channel still goes, but no search starts again.
    const bool discovering = (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0 &&
                             port->P2pDiscoveryState == P2P_LISTEN;
    const NTSTATUS stopped = MlmeSyncP2pSetListenState(adapter, port, port->ListenDurationMs, 0);
    if (!discovering) return;
    // A failed release or a refused split scan ends the discovery, and it is still reported as a
    // success.
    if (stopped != STATUS_SUCCESS || !MlmeSyncIsSplitScanAllowed(adapter, port)) {
        port->P2pDiscoveryState = P2P_SEARCH;
        // The last search part's end was taken by its scan-done: this end
        // is a new one.
        MlmeSyncScanEndArm(adapter);
        MlmeSyncScanComplete(adapter, port, STATUS_SUCCESS);
        return;
    }
    port->P2pDiscoveryState = P2P_SEARCH;
    // Mode 4 makes P2pScanChannelUpdate build the social channel list.
    if (port->ListPrepared == 0) port->DiscoveryMode = 4;
    // If the request cannot be queued, no later scan would finish the discovery, so it is
    // completed here.
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgScanReq, 0, 0, nullptr)) {
        MlmeSyncScanEndArm(adapter);
        MlmeSyncScanComplete(adapter, port, STATUS_SUCCESS);
    }
}

void P2pDefaultListenChannel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr) return;
    const PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr || device->InUse == 0 || device->P2pDiscoveryState == P2P_DISABLE) return;
    PortContext* group = P2pGroupPortOf(adapter, port);
    if (group == nullptr) return;
    // A station link up or coming up keeps the radio where it is.
    const PortContext* port0 = adapter->Ports[0];
    if (group->InUse != 0 && group->PortNumber != 0 && port0 != nullptr &&
        (MlmeCntlPortConnected(port0) || port0->ConnectionState == kPortConnecting)) {
        return;
    }
    // The ranges depend on the numeric order of the connect states; inserting or moving one
    // changes which ports return to their listen channel.
    const uint32_t cs = group->P2pConnectState;
    const bool idleOrJoining = cs < P2P_ANY_IN_FORMATION_AS_GO ||
                               (cs >= P2P_ANY_IN_FORMATION_AS_CLIENT && cs <= P2P_DO_GO_SCAN_DONE) ||
                               (cs >= P2P_DO_WPS_ENROLLEE && cs <= 26) ||
                               cs == P2P_I_AM_CLIENT_ASSOC_AUTH || cs == P2P_I_AM_CLIENT_OP;
    // An autonomous group owner keeps its channel, and a listen channel of 0 is never written to
    // the port.
    if (!idleOrJoining || group->GoIntent == P2P_GO_INTENT_AUTONOMOUS || group->ListenChannel == 0) {
        return;
    }
    group->Channel = group->ListenChannel;
    // At 20 MHz the centre channel equals the primary one, so both fields and the width code must
    // change together.
    group->PortCentralChannel = group->ListenChannel;
    group->ChannelWidthCode = 0;
    DecideMaxTxRxProcessNumber(group);
}
