/*
 * Reacts to expired timers for periodic radio work, power control, channel switching and Wi-Fi
 * Direct. The usual path checks that the adapter is still running, looks at the port type or
 * pending state, and queues an internal command, so the work is left to that command's handler; in
 * a few cases the Wi-Fi Direct code is called directly. A timer may fire after its reason has
 * gone, which is why callbacks test state again before acting.
 */
#include "driver/Common/mlme/mlme_timers.h"

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/wditask.h"
#include "os/wdi/oids.h"

namespace {

constexpr uint32_t kP2pEcsaChSwitch = 0x20000017;

// The adapter of a callback's owner, or none when the adapter halts or has
// been removed: such a callback must not hand out new work.
AdapterContext* LiveAdapter(PortContext* owner, PlatformTimer* timer) {
    // A null owner yields no adapter, so a callback that got one back may use owner without a
    // further check.
    AdapterContext* adapter = owner != nullptr ? owner->Adapter : nullptr;
    if (adapter == nullptr) return nullptr;
    // One bit of the mask is enough to stop. The trace reads the flags again and may print a newer
    // value than the one tested.
    if ((adapter->AdapterFlags.load() & AF_STOP_MASK) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "%s: adapter stopping (flags 0x%08x)",
                 timer != nullptr ? timer->Name : "timer", adapter->AdapterFlags.load());
        return nullptr;
    }
    return adapter;
}

// Accepts a null timer or owner, since it may be called without LiveAdapter; a missing owner is
// shown as port 255.
void TraceNoWork(PortContext* owner, PlatformTimer* timer) {
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "%s fired on port %u: no work",
             timer != nullptr ? timer->Name : "timer",
             owner != nullptr ? owner->PortNumber : 0xFFu);
}

}  // namespace

void MlmeRadioPeriodicExecTimerCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    // The result is not looked at: if the command cannot be queued, this expiry does no work.
    ZQEnqueueInternalCmd(adapter, owner, INTERNAL_CMD_RADIO_PERIODIC, nullptr, 0);
}

void MlmePowerConsumptionCtrlTimerCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    ZQEnqueueInternalCmd(adapter, owner, INTERNAL_CMD_POWER_CONSUMPTION, nullptr, 0);
}

void MultiChannelMcastConTimerCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    PortContext* groupOwner = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    if (groupOwner == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "multicast phase ends: no group owner");
        return;
    }
    // The command goes to the group owner's port, not to the port the timer belongs to.
    ZQEnqueueInternalCmd(adapter, groupOwner, INTERNAL_CMD_MCC_MCAST_ABORT, nullptr, 0);
}

void MlmeAssocConnectionReqDelayTimerCallback(void*, PortContext* owner, PlatformTimer* timer,
                                              void*) {
    TraceNoWork(owner, timer);
}

// One timer serves several waits, so the cases are tried in order: a group owner's pending start,
// a stored action frame, then the return to listening. The first that applies ends the callback; a
// pending start therefore leaves a stored frame untouched.
void ChannelSwitchTimeoutCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    const P2pGroupState* g = P2pGroupOf(adapter, owner);
    if (owner->PortType == PORT_TYPE_P2P_GO && g != nullptr && g->StartPending.load() != 0) {
        ZQEnqueueInternalCmd(adapter, owner, P2P_CMD_GO_START_TIMEOUT, nullptr, 0);
        return;
    }
    // The channel time asked for an action frame ended without a grant: the
    // frame never went out, and the OS's task ends with a failure.
    if (ActionDropStoredFrame(adapter, owner, true)) return;
    // The channel time of a Wi-Fi Direct exchange is over: the device goes
    // back to listening if the OS wants it to.
    if (adapter->P2pContext != nullptr &&
        ZQEnqueueInternalCmd(adapter, owner, P2P_CMD_RESUME_LISTEN, nullptr, 0) == STATUS_SUCCESS) {
        return;
    }
    // Reached without a Wi-Fi Direct context, and also when the resume command could not be
    // queued.
    TraceNoWork(owner, timer);
}

void P2pListenSTASwitchTimeoutCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    // The task's OID and pending state are read under one lock so that they describe the same
    // task. The lock is released before anything is queued.
    NdisAcquireSpinLock(&adapter->TaskLock);
    const bool discovering = adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_P2P_DISCOVER &&
                             adapter->TaskCb.Pending.load() != 0;
    NdisReleaseSpinLock(&adapter->TaskLock);
    if (discovering) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "listen switch: the OS's discovery runs");
        return;
    }
    // The station side had its time: the device asks for its listen
    // channel again.
    PortContext* device = adapter->P2pContext->DevicePort;
    // Set before the command is queued, so the handler cannot run ahead of the flag. It belongs to
    // the device port, while the command carries the timer's owner.
    if (device != nullptr) device->ListenSuspended = 1;
    ZQEnqueueInternalCmd(adapter, owner, P2P_CMD_RESUME_LISTEN, nullptr, 0);
}

void SwitchP2PListenTimeoutCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    // The wish to listen may have been withdrawn while the timer ran; any value other than 1 means
    // there is nothing to restart.
    if (owner->P2pListenWanted != 1) {
        TraceNoWork(owner, timer);
        return;
    }
    ZQEnqueueInternalCmd(adapter, owner, P2P_CMD_RESTART_LISTEN, nullptr, 0);
}

void P2pEcsaChSwitchTimerCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    ZQEnqueueInternalCmd(adapter, owner, kP2pEcsaChSwitch, nullptr, 0);
}

// Unlike its neighbours, this one queues nothing: the switch timeout is handled within the timer
// callback itself, and only for a group owner.
void P2pEcsaChSwitchTimeoutCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    if (owner->PortType != PORT_TYPE_P2P_GO) {
        TraceNoWork(owner, timer);
        return;
    }
    P2pEcsaSwitchTimeout(adapter, owner);
}

void P2pEcsaGCTOCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = LiveAdapter(owner, timer);
    if (adapter == nullptr) return;
    P2pGroupState* g = P2pGroupOf(adapter, owner);
    if (owner->PortType != PORT_TYPE_P2P_CLIENT || g == nullptr) {
        TraceNoWork(owner, timer);
        return;
    }
    // No announcing beacon for 300 ms: the owner has moved.
    if (g->ClientSwitchPending.exchange(0) != 0) {
        ZQEnqueueInternalCmd(adapter, owner, P2P_CMD_CLIENT_ECSA, nullptr, 0);
    }
}
