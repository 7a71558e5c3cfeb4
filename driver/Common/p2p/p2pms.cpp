/*
 * Runs the Wi-Fi Direct work of the adapter as commands taken from a queue by one thread.
 * P2PCmdThread drains the queue into RunItem, which drops commands while the adapter is halting,
 * removed or suspended, and otherwise calls P2PCmdHandler with the command gate held. The handler
 * picks the action by command id: ending or resetting sessions, the periodic timers, owner beacon
 * updates, action frames and the listen phase. The gate keeps P2pShutdownAllGo from taking ports
 * down in the middle of a command. Most actions work on the device port and on a group port found
 * through an index in the port.
 */
#include "driver/Common/p2p/p2pms.h"

#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/p2p/p2p_cmd_gate.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_disco.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/Common/p2p/p2pms_frames.h"
#include "driver/Common/p2p/p2p_go_beacon.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/wditask.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"

namespace {

constexpr uint32_t kDoNotRun = AF_HALTING | AF_REMOVED | AF_SUSPENDED;
// Major version 6 in the high half and minor 30 (0x1E) in the low half.
constexpr uint32_t kNdisVersion630 = 0x6001E;
constexpr uint32_t kStaSwitchMs = 1000;
constexpr uint32_t kListenSwitchMs = 1500;
// Device discoverability at the owner: a client that answered, and one
// that stayed silent for 20 ticks (2 s).
constexpr uint32_t kStateWaitGoDiscoAck = 6;
// The sweep below moves an entry from either waiting or acknowledged to answered, a state it no
// longer acts on, so each exchange gets one response.
constexpr uint32_t kStateGoDiscoAckSuccess = 7;
constexpr uint32_t kStateGoDiscoAnswered = 0x21;
constexpr uint8_t kGoDiscoWaitTicks = 20;
constexpr uint8_t kStatusUnableToAccommodate = 2;
constexpr uint32_t kRequesterOffset = 10;
constexpr uint32_t kGroupFormationMs = 200'000;

// Gives null both for a number out of range and for an empty slot, so callers test the result
// once.
PortContext* PortOf(AdapterContext* adapter, uint32_t number) {
    return number < MAX_PORT_NUM ? adapter->Ports[number] : nullptr;
}

// A connect task counts only while its OID is current and it is still pending; both listen
// functions hold back for it.
bool ConnectTaskPending(AdapterContext* adapter) {
    const WdiTaskControlBlock& cb = adapter->TaskCb;
    return cb.CurrentTaskOid == OID_WDI_TASK_CONNECT && cb.Pending.load() == 1;
}

void ReturnToIdle(AdapterContext* adapter, PortContext* port) {
    // With discovery disabled nothing changes here, not even the connect state, so callers that
    // need it idle set it themselves.
    if (port->P2pDiscoveryState == P2P_DISABLE) return;
    PortContext* port0 = adapter->Ports[0];
    // While port 0 is connected the tick counter keeps running across the return to idle.
    if (port0 == nullptr || !MlmeCntlPortConnected(port0)) port->DiscoveryTickCounter = 0;
    port->P2pConnectState = P2P_CONNECT_IDLE;
    P2pEnterIdleState(adapter, port, 0, 2);
    // Clears the password id so that WSC elements built from this port stop announcing a selected
    // registrar.
    port->WpsSessionTail.DevPassId = P2P_DEV_PASS_ID_NONE;
}

void EndSessionAndIdle(AdapterContext* adapter, PortContext* port) {
    // The session being ended belongs to the group port, which may be missing; the port itself
    // returns to idle either way.
    PortContext* group = PortOf(adapter, port->P2pGroupPortIndex);
    if (group != nullptr) {
        P2pEndGroupSession(adapter, group);
        P2pStopGoSession(adapter, group);
    }
    port->P2pConnectState = P2P_CONNECT_IDLE;
    P2pDefaultListenChannel(adapter, port);
    ReturnToIdle(adapter, port);
    // An autonomous owner starts its group again, but only once the port has been through idle.
    if (port->GoIntent == P2P_GO_INTENT_AUTONOMOUS) P2pStartAutoGo(adapter, port);
}

void ResetConnect(AdapterContext* adapter, PortContext* port) {
    P2pContext* ctx = adapter->P2pContext;
    PortContext* group = PortOf(adapter, port->P2pGroupPortIndex);
    if (group != nullptr) P2pEndGroupSession(adapter, group);
    port->SearchCycleCounter = 0;
    port->P2pConnectState = P2P_CONNECT_IDLE;
    // A random setting from 10 to 34: a byte of 60 gives 60 % 25 + 10 = 20.
    port->ListenSetting = static_cast<uint8_t>(NextRandomByte(adapter) % 25 + 10);
    for (auto& e : ctx->GroupTab) {
        if (e.State > P2PSTATE_GO_DISCO_COMMAND) {
            uint8_t address[6];
            // The address is copied out because the delete works on the very record it would
            // otherwise point into.
            std::memcpy(address, e.DeviceAddr, 6);
            P2pGroupTabDelete(adapter, P2P_NO_ENTRY, address);
        }
    }
    // A delete by address can miss a record whose address no longer keys
    // it: the flags are cleared on every record afterwards.
    for (auto& e : ctx->GroupTab) {
        e.Flags &= static_cast<uint8_t>(~(P2P_ENTRY_GONEG_ANSWERED | P2P_ENTRY_INVITED));
    }
    const uint32_t cs = port->P2pConnectState;
    if ((cs >= P2P_INVITE && cs <= P2P_I_AM_CLIENT_ASSOC_AUTH) || cs > P2P_I_AM_GO_OP) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u connect state %s reset", port->PortNumber,
                 decodeP2pState(cs));
        port->P2pConnectState = P2P_CONNECT_IDLE;
    }
    ReturnToIdle(adapter, port);
    // Both PIN copies are wiped so that none carries over to the next session. With a length code
    // of 0, P2pSetWps takes no PIN from the port until a new one is set.
    std::memset(port->Pin, 0, sizeof(port->Pin));
    std::memset(port->WorkPin, 0, sizeof(port->WorkPin));
    port->PinLengthCode = 0;
}

// A session the driver runs ends when its WPS walk runs out, or when its
// group owner found no client within 200 s of its start; the port returns
// to idle.
void EndSession(AdapterContext* adapter, PortContext* port, const char* why) {
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: %s, the session ends", port->PortNumber, why);
    P2pEndGroupSession(adapter, port);
    // Clearing the deadline and the formation mark keeps SessionTimers from ending the same
    // session again on the next pass.
    port->WpsWalkDeadline = 0;
    port->P2pFormationMark = 0;
    port->P2pConnectState = P2P_CONNECT_IDLE;
    if (port->P2pDiscoveryState != P2P_DISABLE) P2pEnterIdleState(adapter, port, 0, 2);
}

// Goes over the P2P ports in use and ends those whose WPS walk or group formation has run out. At
// most one of the two timers ends a port per pass, the walk being tested first.
void SessionTimers(AdapterContext* adapter) {
    const uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    for (PortContext* p : adapter->Ports) {
        if (p == nullptr || p->InUse == 0 || p->PortType < PORT_TYPE_P2P_DEVICE ||
            p->PortType > PORT_TYPE_P2P_CLIENT) {
            continue;
        }
        const PortContext* group = P2pGroupPortOf(adapter, p);
        const P2pGroupState* g = P2pGroupOf(adapter, group);
        // The role flag belongs to the adapter, not to a port: while it is set, no port's session
        // is ended here. The group's own record is the second source and may be missing.
        const bool hasClients = (adapter->P2pContext->RoleFlags & P2P_ROLE_GO_HAS_CLIENT) != 0 ||
                                (g != nullptr && g->HasClients != 0);
        const uint32_t cs = p->P2pConnectState;
        // A group that formed (a client joined the owner, or the client is
        // in its group) is not ended by either timer.
        if (hasClients || cs == P2P_I_AM_CLIENT_OP || cs >= P2P_I_AM_GO_OP) continue;
        // A deadline of 0 means no walk. Without that test every idle port would look expired.
        if (p->WpsWalkDeadline != 0 && now >= p->WpsWalkDeadline) {
            EndSession(adapter, p, "WPS walk time over");
            continue;
        }
        // An autonomous owner may wait for clients as long as it likes, so the formation limit
        // does not apply to it.
        if (p->P2pFormationMark != 1 || p->GoIntent == P2P_GO_INTENT_AUTONOMOUS) continue;
        const int64_t started = group != nullptr ? group->ApBeaconStartTime : 0;
        // The limit counts from the start of the owner's beacon; until the group port is marked as
        // started and has a start time there is nothing to measure.
        if (group == nullptr || group->P2pGoStartedMark == 0 || started == 0) continue;
        // System time is in units of 100 ns, so 200000 ms becomes 2000000000 units.
        if (static_cast<int64_t>(now) - started >= int64_t{kGroupFormationMs} * 10'000) {
            EndSession(adapter, p, "group formation time over");
        }
    }
}

void Periodic(AdapterContext* adapter, PortContext* port) {
    // Management frames held for an owner's absence that outlived it.
    if (P2pHeldNoAMgmtCount(adapter) != 0) ZQDeQueueNoAMgmtPacket(adapter);
    PortContext* device = adapter->P2pContext->DevicePort;
    // Held frames are released above even when discovery is off; the timers and counters below run
    // only while the device port has it enabled.
    if (device == nullptr || device->P2pDiscoveryState == P2P_DISABLE) return;
    SessionTimers(adapter);
    // These counters belong to the port the command names, which need not be the device port.
    port->SearchCycleCounter++;
    port->DiscoveryTickCounter++;
    for (auto& c : port->ExchangeCounters) c++;
    if (AdapterNdisVersion(adapter) >= kNdisVersion630) P2pMsTimeoutAction(adapter, port);
}

void UpdateGoBeacon(AdapterContext* adapter, PortContext* port, uint8_t followStation) {
    PortContext* go = PortOf(adapter, port->P2pGoPortIndex);
    // The index may lead to a slot that is unused or now serves another role, so the port is
    // checked before its beacon is rebuilt.
    if (go == nullptr || go->InUse == 0 || go->PortType != PORT_TYPE_P2P_GO) return;
    const NTSTATUS status = GOUpdateBeaconFrame(adapter, go, followStation);
    // A failure is only traced; the beacon is not retried until another command asks for it.
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u beacon not rebuilt (0x%08x)", go->PortNumber,
                 static_cast<uint32_t>(status));
    }
}

// Gives up a channel grant that is still held and puts the device port back into its listen phase
// if the OS wants it listening. Nothing is given up and no listen starts while a connect task is
// pending.
void ResumeListen(AdapterContext* adapter, PortContext* port) {
    const bool connectPending = ConnectTaskPending(adapter);
    const bool aborted = adapter->ChPrivilegeHeld.load() == 1 && !connectPending;
    if (aborted) ZqCmdChPrivilageAbort(adapter, port);
    for (PortContext* p : adapter->Ports) {
        if (p == nullptr) continue;
        // A connected client or owner port keeps the device from listening. The return comes
        // before ListenSuspended is cleared, so a later resume can still act on it.
        if ((p->PortType == PORT_TYPE_P2P_CLIENT || p->PortType == PORT_TYPE_P2P_GO) &&
            p->ConnectionState == 2) {
            return;
        }
    }
    // The grant given up above may have been the listen phase's own (an
    // answer sent while listening): a device the OS wants listening asks
    // for its channel again then too.
    PortContext* device = adapter->P2pContext->DevicePort;
    // Listening restarts if it was suspended or if the grant was just given up; with neither there
    // is nothing to resume.
    if (device == nullptr || connectPending || (device->ListenSuspended == 0 && !aborted) ||
        device->P2pListenWanted != 1) {
        return;
    }
    PortContext* port0 = adapter->Ports[0];
    // With the station on port 0 connected, a timer is armed before listening begins, to limit how
    // long the listen phase keeps the station waiting.
    if (port0 != nullptr && MlmeCntlPortConnected(port0)) {
        PlatformArmTimer(port, &port->P2pListenStaSwitchTimer, kStaSwitchMs);
    }
    // Cleared before the new phase is set, so a second resume does not start listening again
    // unless it was suspended anew or a grant was given up.
    device->ListenSuspended = 0;
    MlmeSyncP2pSetListenState(adapter, device, P2P_LISTEN_PHASE_MS, 1);
}

// Starts the listen phase again without asking whether it was suspended or whether a group is
// connected, unlike ResumeListen.
void RestartListen(AdapterContext* adapter, PortContext* port) {
    const bool connectPending = ConnectTaskPending(adapter);
    PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr || device->P2pListenWanted != 1 ||
        (adapter->AdapterFlags.load() & AF_SUSPENDED) != 0) {
        return;
    }
    // The connect task goes first; the restart is put off by 1500 ms instead of being dropped.
    if (connectPending) {
        PlatformArmTimer(port, &port->SwitchP2pListenTimer, kListenSwitchMs);
        return;
    }
    MlmeSyncP2pSetListenState(adapter, device, P2P_LISTEN_PHASE_MS, 1);
}

// A synchronization event, signalled while nobody holds the gate.
struct Gate {
    KEVENT Free;
    // The event starts signalled, so the first to enter does not wait. A synchronization event
    // lets one waiter through and resets itself, which is what makes the gate exclusive.
    Gate() { KeInitializeEvent(&Free, os::EventType::Synchronization, true); }
};
Gate& TheGate() {
    // Built on first use, so the event is initialized once, before anyone can wait on it.
    static Gate gate;
    return gate;
}

void RunItem(AdapterContext* adapter, InternalCmdBuffer* item) {
    // The halt byte is not the only reason to hold back: a removed or
    // suspended device gets no Wi-Fi Direct work either.
    if ((adapter->AdapterFlags.load() & kDoNotRun) != 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_VERBOSE, "cmd 0x%08x dropped: adapter flags 0x%08x",
                 item->CommandId, adapter->AdapterFlags.load());
        return;
    }
    // Taken after the flag test and held until the handler returns, so commands and
    // P2pShutdownAllGo exclude each other.
    P2pCmdGateHeld gate;
    P2PCmdHandler(adapter, PortOf(adapter, item->PortNumber), item->CommandId, item->Payload,
                  item->PayloadLength);
}

}  // namespace

// The wait has no time limit. The gate does not count entries, so a thread that enters twice waits
// for itself; code reached from a command run by RunItem must not enter it again.
void P2pCmdGateEnter() { os::WaitForSingleObject(&TheGate().Free, nullptr); }

// Call this only from the holder: a leave without a matching enter would let a second thread in
// beside the one inside.
void P2pCmdGateLeave() { KeSetEvent(&TheGate().Free); }

// The result is true in every case, also for a missing port or an unknown id, so it does not tell
// whether the command did anything.
bool P2PCmdHandler(AdapterContext* adapter, PortContext* port, P2pCmdWord commandId,
                   uint8_t* payload, uint32_t payloadLength) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr) return true;
    switch (commandId) {
    case P2P_CMD_END_SESSION_IDLE:
        EndSessionAndIdle(adapter, port);
        break;
    case P2P_CMD_RESET_CONNECT:
        ResetConnect(adapter, port);
        break;
    case P2P_CMD_PERIODIC:
        Periodic(adapter, port);
        break;
    case P2P_CMD_GROUP_FORMATION_TIMEOUT:
        P2pGPTimeOutHandle(adapter, port);
        break;
    case P2P_CMD_RESET_SCAN_TICK:
        adapter->OneSecondCounter.store(0);
        break;
    case P2P_CMD_UPDATE_GO_BEACON:
        UpdateGoBeacon(adapter, port, 0);
        break;
    case P2P_CMD_GO_BEACON_ABSENCE:
        UpdateGoBeacon(adapter, port, 1);
        break;
    case P2P_CMD_ACTION_FRAME_ACK:
        if (port->P2pPendingRequest != nullptr) {
            MlmeP2pMsPublicActionFrameGotAck(adapter, port);
        } else {
            DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: acknowledgement without a request",
                     port->PortNumber);
        }
        break;
    case P2P_CMD_ACTION_FRAME_RECEIVED:
        P2pMsIndicatePublicActionFrameRecv(adapter, port, payload, payloadLength);
        break;
    case P2P_CMD_ACTION_SEND:
        // A send forces the machine into its send state first; the acknowledgement and plain
        // machine commands go on from the state it is in.
        port->P2pPublicActionState = P2P_SEND_STATE;
        MlmeP2pMsPublicActionFrameStateMachineExec(adapter, port, payload, payloadLength);
        break;
    case P2P_CMD_ACTION_GOT_ACK:
    case P2P_CMD_ACTION_MACHINE:
        MlmeP2pMsPublicActionFrameStateMachineExec(adapter, port, payload, payloadLength);
        break;
    case P2P_CMD_ACTION_WAIT_TIMEOUT:
        P2pMsPublicActionFrameWaitTimerTimeoutExec(adapter, port);
        break;
    case P2P_CMD_TRACE_ONLY: {
        uint32_t word = 0;
        // Copied rather than read through a cast because the payload need not be aligned. Under 4
        // bytes the trace shows 0.
        if (payload != nullptr && payloadLength >= 4) std::memcpy(&word, payload, 4);
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: action-frame note %u bytes 0x%08x",
                 port->PortNumber, payloadLength, word);
        break;
    }
    case P2P_CMD_RESUME_LISTEN:
        ResumeListen(adapter, port);
        break;
    case P2P_CMD_RESTART_LISTEN:
        RestartListen(adapter, port);
        break;
    case P2P_CMD_STOP_LISTEN:
        p2pStopListenPhase(adapter, port);
        break;
    case P2P_CMD_SEND_TASK_TIMEOUT:
        if (adapter->ChPrivilegeHeld.load() == 1) ZqCmdChPrivilageAbort(adapter, port);
        // A send that timed out ends on the same path as an acknowledged one. The command is
        // queued, not called, so it runs on its own later and is ignored if no request is pending
        // by then.
        ZQEnqueueInternalCmd(adapter, port, P2P_CMD_ACTION_FRAME_ACK, nullptr, 0);
        break;
    case P2P_CMD_ECSA_SWITCH:
        P2pMsHandleEcsaChSwitch(adapter, port);
        break;
    case P2P_CMD_GO_START_TIMEOUT:
        P2pMsStartGoTimeout(adapter, port);
        break;
    case P2P_CMD_CLIENT_ECSA:
        P2pMsClientEcsa(adapter, port);
        break;
    case P2P_CMD_NOA_RELEASE:
        ZQDeQueueNoAMgmtPacket(adapter);
        break;
    default:
        // 0x2000000E, 0x20000010 to 0x20000012 and unknown ids: nothing.
        break;
    }
    return true;
}

// The context must be an adapter whose P2pContext exists, since the queue and the thread record
// are reached through it unchecked.
void P2PCmdThread(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->P2pContext->P2pCmdThread, [](AdapterContext* ad) {
        NdisCommonDrainCmdQueue(ad, &ad->P2pContext->P2pCmdQueue, RunItem,
                                ZqReturnInternalCmdBuffer);
    }, true);
}

void P2pMsClearClientPort(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    // Every slot is looked at, so a port entered more than once is fully removed.
    for (auto& slot : adapter->P2pClientPorts) {
        if (slot == port) slot = nullptr;
    }
}

// Releases what the port owns. Pointers and lengths are zeroed after each free, so a second call
// finds nothing left in them to free.
void P2pMsFreeBuffer(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr) return;
    for (uint32_t i = 0; i < P2P_ADDITIONAL_IE_KINDS; ++i) {
        if (port->AdditionalIes[i] != nullptr) {
            // The free takes the recorded length along with the pointer, so the length may be
            // cleared only afterwards.
            FreeMemoryWithMetaData(port->AdditionalIes[i], port->AdditionalIeLengths[i]);
        }
        port->AdditionalIes[i] = nullptr;
        port->AdditionalIeLengths[i] = 0;
    }
    if (port->SecondaryDevTypes != nullptr) {
        FreeMemoryWithMetaData(port->SecondaryDevTypes, port->SecondaryDevTypesLength);
    }
    port->SecondaryDevTypes = nullptr;
    port->SecondaryDevTypesLength = 0;
    port->SecondaryDevTypeCount = 0;
    P2pMsFreeActionFrames(port);
    // Drops the adapter's pointer to this port, so that code such as Periodic and the sweep finds
    // null and stops instead of using a port being torn down.
    if (adapter != nullptr && adapter->P2pContext != nullptr &&
        adapter->P2pContext->DevicePort == port) {
        adapter->P2pContext->DevicePort = nullptr;
    }
}

// A missing adapter or context counts as no owner running.
bool P2pGroupOwnerRunning(AdapterContext* adapter) {
    return adapter != nullptr && adapter->P2pContext != nullptr &&
           (adapter->P2pContext->RoleFlags & P2P_ROLE_GO_RUNNING) != 0;
}

// Answers the device discoverability request stored in the device port, once the client asked for
// has acknowledged or has stayed silent too long. Each call is one tick of that wait.
void P2pGoDiscoverabilitySweep(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr) return;
    // Only one request is stored, so all entries answered in a sweep use the same requester
    // address and token.
    const uint8_t* requester = device->P2pDevDiscRequest + kRequesterOffset;
    const uint8_t token = device->P2pDevDiscRequest[P2P_PA_TOKEN_OFFSET];
    for (P2pGroupEntry& e : adapter->P2pContext->GroupTab) {
        if (e.State == kStateGoDiscoAckSuccess) {
            P2PSendDevDiscoRsp(adapter, device, P2P_STATUS_SUCCESS, token, requester);
            e.State = kStateGoDiscoAnswered;
        } else if (e.State == kStateWaitGoDiscoAck) {
            // The entry's exchange byte counts the ticks of the wait.
            if (++e.ExchangeByte < kGoDiscoWaitTicks) continue;
            // The counter is raised before the test: starting from 0, nineteen sweeps go on
            // waiting and the twentieth sends this refusal.
            P2PSendDevDiscoRsp(adapter, device, kStatusUnableToAccommodate, token, requester);
            e.State = kStateGoDiscoAnswered;
            // Reset so that a later wait on the same entry starts counting from 0.
            e.ExchangeByte = 0;
        }
    }
}

void P2pShutdownAllGo(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    // Waits for a running command to finish and keeps new ones out until all ports are down. For
    // that reason it must not be called by code that already holds the gate.
    P2pCmdGateHeld gate;
    for (PortContext* p : adapter->Ports) {
        if (p == nullptr || p->InUse == 0) continue;
        // Device and client ports are taken down here as well as group owners.
        if (p->PortType == PORT_TYPE_P2P_DEVICE || p->PortType == PORT_TYPE_P2P_GO ||
            p->PortType == PORT_TYPE_P2P_CLIENT) {
            P2pMsDown(adapter, p);
        }
    }
}
