// Channel requests of the MLME and the Wi-Fi Direct listen state.
#include "driver/Common/mlme/mlmesync_chreq.h"

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "os/wdi/oids.h"

namespace {

// Asks the firmware for time on another channel, either as a single request with an optional
// timeout or for the listen phase of the Wi-Fi Direct device port. Starting a listen sets the
// receive filter and then requests the channel; stopping releases a held grant and, depending on
// the port's state, cancels the timer and restores the configured filter. The timer callback ends
// a listen by queueing an internal command, and stops it directly when queueing fails.
constexpr uint32_t kListenStopFlags = 0x10000140;
constexpr uint32_t kP2pStateListenKeepsFilter1 = 4;
constexpr uint32_t kP2pStateListenKeepsFilter2 = 7;

// Splits by number alone: 14 gives 1 and 36 gives 2.
uint8_t BandOfChannel(uint8_t channel) { return channel > 14 ? 2 : 1; }

bool GroupRunning(AdapterContext* adapter) {
    // A client port counts as running as soon as it exists, while a group owner must also have
    // reached the running state.
    if (GetPortByType(adapter, PORT_TYPE_P2P_CLIENT) != nullptr) return true;
    const PortContext* go = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    return go != nullptr && go->P2pGroupState == P2P_GROUP_RUNNING;
}

}  // namespace

NTSTATUS MlmeSyncRequestChannel(AdapterContext* adapter, PortContext* port, uint8_t channel,
                                uint8_t band, uint32_t durationMs, uint8_t armTimer) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    if (armTimer != 0) {
        // The flag is set before the timer is armed, so even a timer that fires at once finds it
        // set.
        port->ChannelRequestArmed = 1;
        PlatformArmTimer(port, &port->ChannelSwitchTimer, durationMs);
    }
    // The firmware gives off-channel requests their own time.
    const NTSTATUS status = ZqCmdChPrivilage(adapter, port, channel, band, CH_PRIVILEGE_REQUEST,
                                             CH_REQ_TYPE_OFF_CHANNEL, nullptr, nullptr, 0, 0);
    // The undo depends on armTimer, so a failed request that armed nothing leaves a timer from an
    // earlier call alone.
    if (status != STATUS_SUCCESS && armTimer != 0) {
        port->ChannelRequestArmed = 0;
        PlatformCancelTimer(&port->ChannelSwitchTimer, nullptr);
    }
    return status;
}

NTSTATUS MlmeSyncP2pSetListenState(AdapterContext* adapter, PortContext* port, uint32_t durationMs,
                                   uint8_t start) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* device = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    if (device == nullptr) return STATUS_UNSUCCESSFUL;
    // Applies only when the caller passes the device port itself; for another port the request
    // goes ahead beside the group.
    if (port == device && GroupRunning(adapter)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "listen beside a running group: no channel request");
        // No grant is requested here, so the callback that would follow one is called directly to
        // start the phase.
        if (start != 0) MlmeP2PListenPhaseStartCallback(device, 0);
        return STATUS_SUCCESS;
    }
    if (start != 0) {
        // The filter is set before the channel is requested, so it is in place when the listen
        // begins.
        ZqCmdSetCurrentPacketFilter(adapter, device, P2P_LISTEN_RX_FILTER);
        const uint8_t channel = device->ListenChannel;
        return ZqCmdChPrivilage(adapter, device, channel, BandOfChannel(channel),
                                CH_PRIVILEGE_REQUEST, CH_REQ_TYPE_LISTEN,
                                MlmeP2PListenPhaseStartCallback, device, 0, 0);
    }
    // This value stays if no grant is held, and is returned when the filter is left alone.
    NTSTATUS aborted = STATUS_UNSUCCESSFUL;
    if (adapter->ChPrivilegeHeld.load() == 1) {
        aborted = ZqCmdChPrivilage(adapter, device, adapter->ChPrivilegeChannel,
                                   adapter->ChPrivilegeBand, CH_PRIVILEGE_RELEASE,
                                   CH_REQ_TYPE_LISTEN, nullptr, nullptr, 0, 0);
    }
    (void)durationMs;
    if (device->KeepListenTimer == 0) PlatformCancelTimer(&device->P2pListenStaSwitchTimer, nullptr);
    // In these two discovery states the filter stays and the release status is returned. In other
    // states the configured filter comes back and its status is returned instead.
    if (device->P2pDiscoveryState != kP2pStateListenKeepsFilter1 &&
        device->P2pDiscoveryState != kP2pStateListenKeepsFilter2) {
        return ZqCmdSetCurrentPacketFilter(adapter, device, device->UserCfg.RxPacketFilter);
    }
    return aborted;
}

void MlmeP2pListenPhaseStopCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    if (owner == nullptr || owner->Adapter == nullptr) return;
    AdapterContext* adapter = owner->Adapter;
    const uint32_t index = adapter->ListenPortIndex;
    // The owner only leads to the adapter; the port to stop comes from ListenPortIndex, which is
    // checked against the array size first.
    PortContext* port = index < MAX_PORT_NUM ? adapter->Ports[index] : nullptr;
    if (port == nullptr) return;
    const uint32_t flags = adapter->AdapterFlags.load();
    // A single one of these flags is enough to skip the stop.
    if ((flags & kListenStopFlags) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "listen stop skipped: adapter flags 0x%08x", flags);
        return;
    }
    const uint32_t task = adapter->TaskCb.CurrentTaskOid;
    // The task, its pending state and the abort request must all hold; a pending task that is not
    // being aborted still gets its stop.
    if ((task == OID_WDI_TASK_SCAN || task == OID_WDI_TASK_P2P_DISCOVER) &&
        adapter->TaskCb.Pending.load() != 0 && adapter->TaskCb.AbortRequested.load() != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "listen stop skipped: the task is being aborted");
        return;
    }
    if ((flags & AF_SCAN_RUNNING) == 0) return;
    // If the command cannot be queued, the listen is stopped right here, so it does not run on
    // past its timer.
    if (ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_P2P_LISTEN_STOP, nullptr, 0) !=
        STATUS_SUCCESS) {
        p2pStopListenPhase(adapter, port);
    }
}
