/*
 * Shares the radio between a station link and a Wi-Fi Direct link that sit on different channels.
 * When a link comes up, its stay times are sent and the held channel is either released at once or
 * left to a timer, whose callback queues a command for the switch; MultiChannelSwitchExec serves
 * the wait flags and turns multi-channel operation on. While it is on, a periodic routine measures
 * throughput per role and divides the stay times anew. Link down, group owner stop and recovery
 * undo these marks. Role and wait flags are atomic words, while the absence state and the waiters'
 * marks are guarded by the port's DataLocks[0].
 */
#include "driver/Common/mlme/mlme_mcc.h"

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif_mcc.h"
#include "os/kernel/dispatcher.h"

namespace {

// Quota rows of the configuration (microseconds).
enum QuotaRow : uint32_t {
    // The values are indexes into Defaults.MccQuotaUs, so they must keep the order of that array.
    kStaQuota = 0,
    kStaQuotaForGo = 1,
    kGoQuota = 2,
    kGoBrake = 3,
    kGcQuota = 4,
    kStaGcQuota = 5,
    kGoMcastQuota = 6,
    kStaMcastQuota = 7,
};

constexpr uint32_t kSwitchDelayMs = 500;
constexpr uint32_t kClientSwitchDelayMs = 2000;
// 500 ms in units of 100 ns, which makes 5,000,000. The waits pass it negated, which the kernel
// takes as a time relative to now.
constexpr int64_t kChannelWait100ns = 500 * 10'000;
constexpr uint32_t kAfterAbsenceUs = 40'000;
constexpr uint32_t kScenarioSeveralClients = 12;
constexpr uint32_t kScenarioNoClientIdle = 10;
constexpr uint32_t kScenarioNoClientBusy = 11;

// Classes of a throughput: low, high, very high.
enum TputClass : uint32_t { kLow = 0, kHigh = 1, kVeryHigh = 2 };

// There is no range check here, so pass a QuotaRow value and not a computed number.
uint32_t Quota(const AdapterContext* adapter, QuotaRow row) {
    return adapter->Defaults.MccQuotaUs[row];
}
uint32_t Scenario(const AdapterContext* adapter, uint32_t index) {
    // An index past the end of the table reads as 0 instead of running over it.
    return index < MCC_SCENARIO_TIME_COUNT ? adapter->Defaults.MccScenarioTimes[index] : 0;
}

// Without a P2P context the flags read as 0 and the setters below do nothing, so callers need no
// test of their own.
uint32_t RoleFlags(const AdapterContext* adapter) {
    return adapter->P2pContext != nullptr ? adapter->P2pContext->RoleFlags.load() : 0;
}
uint32_t WaitFlags(const AdapterContext* adapter) {
    return adapter->P2pContext != nullptr ? adapter->P2pContext->MultiChannelFlags.load() : 0;
}
void Change(std::atomic<uint32_t>& word, uint32_t set, uint32_t clear) {
    // Clears and sets in one atomic step; a failed exchange reloads cur and tries again, so a bit
    // changed by another thread is not lost. Clearing comes first, so a bit in both masks ends up
    // set: 0110 with set 0001 and clear 0010 gives 0101.
    uint32_t cur = word.load();
    while (!word.compare_exchange_weak(cur, (cur & ~clear) | set)) {
    }
}
void SetWaitFlags(AdapterContext* adapter, uint32_t set, uint32_t clear) {
    if (adapter->P2pContext == nullptr) return;
    Change(adapter->P2pContext->MultiChannelFlags, set, clear);
}
void SetRoleFlags(AdapterContext* adapter, uint32_t set, uint32_t clear) {
    if (adapter->P2pContext == nullptr) return;
    Change(adapter->P2pContext->RoleFlags, set, clear);
}

bool Connected(const PortContext* port) {
    return port != nullptr && (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
}
PortContext* StationPort(AdapterContext* adapter) {
    // The port named in the P2P context wins over the lookup by type. Callers still test the
    // result for null.
    if (adapter->P2pContext != nullptr && adapter->P2pContext->StationPort != nullptr) {
        return adapter->P2pContext->StationPort;
    }
    return GetPortByType(adapter, PORT_TYPE_STATION);
}
PortContext* GoPort(AdapterContext* adapter) { return adapter->P2pGoPort; }
PortContext* ClientPort(AdapterContext* adapter) { return adapter->P2pClientPorts[0]; }

// Multi-channel operation on or off; the transmit path keeps its own copy
// (it sends each link on its own ring while the radio is shared). Returns
// the state before.
uint8_t SetMccActive(AdapterContext* adapter, uint8_t on) {
    if (adapter->TxPathContext != nullptr) adapter->TxPathContext->MultiChannel.store(on);
    // The exchange hands the old value to one caller alone, so if two paths end the operation
    // together, just one sees it as on and does the transmit ring work.
    return adapter->MccActive.exchange(on);
}

void AbortHeldChannel(AdapterContext* adapter, PortContext* port) {
    // With no channel held there is nothing to give back. A failed release is logged and not
    // reported to the caller.
    if (port == nullptr || adapter->ChPrivilegeHeld.load() != 1) return;
    const NTSTATUS status =
        ZqCmdChPrivilage(adapter, port, adapter->ChPrivilegeChannel, adapter->ChPrivilegeBand,
                         CH_PRIVILEGE_RELEASE, 0, nullptr, nullptr, 0, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "channel release for port %u: 0x%08x", port->PortNumber,
                 static_cast<uint32_t>(status));
    }
}

// Sends x for the station and y for its peer unless both are what was
// last sent for them.
void SendPair(AdapterContext* adapter, PortContext* station, PortContext* peer, uint32_t x,
              uint32_t y) {
    // One changed value is enough to send both: after 30000 and 20000, the pair 30000 and 25000
    // sends two commands, while a repeat of the first pair sends none.
    if (station->MccLastStayTimeUs == x && peer->MccLastStayTimeUs == y) return;
    ZQCmdUpdateStayTime(adapter, station, x);
    ZQCmdUpdateStayTime(adapter, peer, y);
}

uint32_t StationClass(const AdapterContext* adapter, uint32_t s) {
    // A value equal to a threshold falls in the class above it.
    if (s < adapter->Registry.MccStaLTputThreshold) return kLow;
    if (s < adapter->Registry.MccStaHTputThreshold) return kHigh;
    return kVeryHigh;
}

// Keeps the throughput routine from changing the stay times of a group owner without clients while
// its start task is still running.
bool StartApPending(const AdapterContext* adapter) {
    return adapter->TaskCb.Active != 0 && adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_START_AP;
}

}  // namespace

// Compares the port with one other live link, looked for in the order station, group owner,
// client; the first one found decides. A difference in primary channel, central channel or
// bandwidth means that the two cannot share one radio setting.
bool MultiChannelDecision(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return false;
    AdapterContext* adapter = port->Adapter;
    PortContext* comparand = nullptr;
    uint32_t codeBase = 0;
    // Taken from the P2P context without the fallback of StationPort. Without a context the role
    // flags are 0 too, so the answer is then false.
    PortContext* station = adapter->P2pContext != nullptr ? adapter->P2pContext->StationPort
                                                          : nullptr;
    const uint32_t roles = RoleFlags(adapter);
    // The port is never compared with itself. The station must be connected, while the group owner
    // and the client count by their role flags.
    if (station != nullptr && station != port && Connected(station)) {
        comparand = station;
        codeBase = 1;
    } else if ((roles & P2P_ROLE_GO_RUNNING) != 0 && GoPort(adapter) != nullptr &&
               GoPort(adapter) != port) {
        comparand = GoPort(adapter);
        codeBase = 4;
    } else if ((roles & P2P_ROLE_CLIENT_LINK_UP) != 0 && ClientPort(adapter) != nullptr &&
               ClientPort(adapter) != port) {
        comparand = ClientPort(adapter);
        codeBase = 7;
    }
    // With no other live link there is nothing to share the radio with.
    if (comparand == nullptr) return false;
    uint32_t difference = 0;
    // The first difference found sets the code. Against a group owner, another primary channel
    // gives 4, the same primary with another central channel 5, and a different bandwidth alone 6.
    // The code goes to the trace; callers learn only whether it is nonzero.
    if (comparand->Channel != port->Channel) {
        difference = codeBase;
    } else if (comparand->PortCentralChannel != port->PortCentralChannel) {
        difference = codeBase + 1;
    } else if (comparand->OperatingBw != port->OperatingBw) {
        difference = codeBase + 2;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "port %u against port %u: difference %u", port->PortNumber,
             comparand->PortNumber, difference);
    return difference != 0;
}

// True tells the caller to release the held channel now. False means that the timer has been armed
// and the switch is left to MultiChannelSwitchExec.
bool MultiChannelPrivAbortDecision(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return false;
    // A held channel can go at once in two cases: no group owner or client is up and no client is
    // waiting, or the other link uses the same channel settings. In the remaining cases, and when
    // no channel is held, the switch is deferred.
    if (adapter->ChPrivilegeHeld.load() == 1) {
        const uint32_t roles = RoleFlags(adapter);
        if ((roles & (P2P_ROLE_GO_RUNNING | P2P_ROLE_CLIENT_LINK_UP)) == 0 &&
            (WaitFlags(adapter) & MCC_WAIT_CLIENT_CONNECTION) == 0) {
            return true;
        }
        if (!MultiChannelDecision(port)) return true;
    }
    if (port->PortType == PORT_TYPE_STATION) {
        // MultiChannelSwitchExec picks the station's path by the wait flag and clears both marks
        // there. They are set before the timer is armed, so the deferred run finds them.
        port->MccSwitchDeferred.store(1);
        SetWaitFlags(adapter, MCC_WAIT_STA_CONNECTION, 0);
    }
    // A client that comes up beside a connected first port waits 2000 ms; the other cases wait 500
    // ms.
    const uint32_t delay = port->PortType == PORT_TYPE_P2P_CLIENT && Connected(adapter->Ports[0])
                               ? kClientSwitchDelayMs
                               : kSwitchDelayMs;
    PlatformArmTimer(port, &adapter->MultiChannelSwitchTimer, delay);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "port %u: channel switch deferred %u ms", port->PortNumber,
             delay);
    return false;
}

void MultiChannelSwitchTimerCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    AdapterContext* adapter = owner != nullptr ? owner->Adapter : nullptr;
    // Once the adapter is stopping, a late timer queues nothing.
    if (adapter == nullptr || (adapter->AdapterFlags.load() & AF_STOP_MASK) != 0) return;
    // The callback only queues the command, so the switch and its firmware commands do not run in
    // the timer's context.
    ZQEnqueueInternalCmd(adapter, owner, INTERNAL_CMD_MCC_SWITCH, nullptr, 0);
}

void MultiChannelSTAStartNewConnection(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // Turns the operation on but never off; that is left to link down, group owner stop and
    // recovery.
    if ((RoleFlags(adapter) & (P2P_ROLE_GO_RUNNING | P2P_ROLE_CLIENT_LINK_UP)) != 0 &&
        MultiChannelDecision(port)) {
        SetMccActive(adapter, 1);
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "station port %u: multi-channel operation",
                 port->PortNumber);
    }
}

void MultiChannelCLIInStartNewConnection(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    PortContext* client = ClientPort(adapter);
    if (client == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "client switch without a client port");
        return;
    }
    // A caller may pass no port, in which case the client port itself is compared.
    if (Connected(adapter->Ports[0]) && MultiChannelDecision(port != nullptr ? port : client)) {
        SetMccActive(adapter, 1);
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "client port %u: multi-channel operation",
                 client->PortNumber);
    }
}

void MultiChannelSwitchExec(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    const uint32_t waiting = WaitFlags(adapter);
    // One wait is served per run, the station's before the client's. The flag is cleared before
    // the work, so a second run does not repeat it.
    if ((waiting & MCC_WAIT_STA_CONNECTION) != 0) {
        SetWaitFlags(adapter, 0, MCC_WAIT_STA_CONNECTION);
        port->MccSwitchDeferred.store(0);
        MultiChannelSTAStartNewConnection(adapter, port);
        // The held channel goes back last, when the transmit path already knows whether the radio
        // is shared.
        AbortHeldChannel(adapter, adapter->Ports[0]);
    } else if ((waiting & MCC_WAIT_CLIENT_CONNECTION) != 0) {
        SetWaitFlags(adapter, 0, MCC_WAIT_CLIENT_CONNECTION);
        // The role bit must be set before the decision, because MultiChannelDecision considers the
        // client as the other link only when it is set.
        SetRoleFlags(adapter, P2P_ROLE_CLIENT_LINK_UP, 0);
        MultiChannelCLIInStartNewConnection(adapter, port);
        AbortHeldChannel(adapter, ClientPort(adapter));
    }
}

// Picks the pair from the adapter's own ports and ignores the port argument. A running group owner
// beside a connected station takes precedence, and the client's quotas are then not looked at.
void MultiChannelUpdateMCCStayTime(AdapterContext* adapter, PortContext*) {
    if (adapter == nullptr) return;
    PortContext* station = StationPort(adapter);
    if (station == nullptr) return;
    PortContext* go = GoPort(adapter);
    PortContext* client = ClientPort(adapter);
    const bool optimised = adapter->Registry.HotspotMCCTputOptimization != 0;
    if (go != nullptr && (RoleFlags(adapter) & P2P_ROLE_GO_RUNNING) != 0 && Connected(station)) {
        // Channel 0 on either side does not count as apart: station 36 and group owner 149 are
        // apart, 0 and 149 are not.
        const bool apart =
            station->Channel != go->Channel && station->Channel != 0 && go->Channel != 0;
        // On one channel there is no time to divide, unless McastPhaseA asks for the multicast
        // quotas anyway.
        if (!apart && go->McastPhaseA == 0) return;
        const bool phase = go->McastPhaseA != 0 || go->McastPhaseB != 0;
        if (!optimised && (go->GoHotspot != 0 || phase) && adapter->Defaults.SAPStayTimeEnable == 1) {
            // The mode is recorded only after the command succeeded, so a failed one leaves the
            // earlier value.
            if (ZQCmdUpdateMiracastMode(adapter, 1) == STATUS_SUCCESS) adapter->MccCurrMiraMode = 1;
        }
        if (!phase) {
            ZQCmdUpdateStayTime(adapter, go, Quota(adapter, kGoQuota));
            ZQCmdUpdateGoBrakeTime(adapter, go, Quota(adapter, kGoBrake));
            // The station's share depends on what the group owner is for: a hotspot leaves it
            // kStaQuota, another group owner kStaQuotaForGo.
            ZQCmdUpdateStayTime(adapter, station,
                                Quota(adapter, go->GoHotspot != 0 ? kStaQuota : kStaQuotaForGo));
        } else {
            // Either phase selects the multicast pair, and no brake time is sent with it.
            ZQCmdUpdateStayTime(adapter, go, Quota(adapter, kGoMcastQuota));
            ZQCmdUpdateStayTime(adapter, station, Quota(adapter, kStaMcastQuota));
        }
        return;
    }
    if (client != nullptr && Connected(client) && Connected(station)) {
        ZQCmdUpdateStayTime(adapter, client, Quota(adapter, kGcQuota));
        ZQCmdUpdateStayTime(adapter, station, Quota(adapter, kStaGcQuota));
    }
}

// Chooses stay times from the measured throughput of each role. The two group owner blocks exclude
// each other by GoClientAssociated; the client block runs after them, so its scenario number is
// the one that remains when it applies.
void MCCStaytimeUpdateBasedOnTput(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* station = StationPort(adapter);
    if (station == nullptr) return;
    const RegistrySettings& reg = adapter->Registry;
    const uint32_t s = adapter->MccCurrStaTputKbps.load(std::memory_order_relaxed);
    const uint32_t g = adapter->MccCurrGOTputKbps.load(std::memory_order_relaxed);
    const uint32_t k = adapter->MccCurrGCTputKbps.load(std::memory_order_relaxed);
    const uint8_t preferred = adapter->GoPreferredChannel;
    PortContext* go = GoPort(adapter);
    // A group owner with clients.
    if (go != nullptr && go->GoClientAssociated == 1 && go->McastPhaseA == 0 &&
        go->McastPhaseB == 0) {
        // Above three entries the fixed quotas apply whatever the throughput. Below three, this
        // block leaves scenario and stay times alone.
        if (go->GoPeerEntries > 3) {
            adapter->MccCurrScenario = kScenarioSeveralClients;
            SendPair(adapter, station, go, Quota(adapter, kStaQuota), Quota(adapter, kGoQuota));
        } else if (go->GoPeerEntries == 3 && (preferred != 0 || go->GoHotspot == 0)) {
            const uint32_t sc = StationClass(adapter, s);
            uint32_t gc = kHigh;
            // The very high class needs a preferred channel; without one the group owner stops at
            // high, however fast it is.
            if (g < reg.MccGOLTputThreshold) {
                gc = kLow;
            } else if (preferred != 0 && g >= reg.MccGOHTputThreshold) {
                gc = kVeryHigh;
            }
            // Station class 1 and owner class 2 with a preferred channel give 1 * 3 + 2 + 1 = 6.
            // Without one, classes 1 and 1 give 21 + 3 + 1 = 25. The ranges are 1 to 9 and 21 to
            // 28, so they do not meet.
            adapter->MccCurrScenario = preferred != 0 ? sc * 3 + gc + 1 : 21 + sc * 3 + gc;
            // Each station class takes three pairs of entries. Classes 1 and 2 give 2 + 6 + 4 =
            // 12: entry 12 is the station's time and 13 the group owner's. The last pair is 18 and
            // 19, just before the client's rows.
            const uint32_t row = 2 + sc * 6 + gc * 2;
            SendPair(adapter, station, go, Scenario(adapter, row), Scenario(adapter, row + 1));
        }
    }
    // A group owner without a client.
    if (go != nullptr && go->GoClientAssociated == 0 && go->McastPhaseA != 1 &&
        go->McastPhaseB != 1 && !StartApPending(adapter)) {
        const uint32_t mbps = adapter->MccCurrStaTputMbps.load(std::memory_order_relaxed);
        // This threshold is compared with the Mbit/s reading, not with the kbit/s values used
        // above.
        if (mbps < reg.MccNoGoClientStaTputThreshold) {
            adapter->MccCurrScenario = kScenarioNoClientIdle;
            // Makes the same test as SendPair, but sends the group owner's time before the
            // station's.
            if (station->MccLastStayTimeUs != Quota(adapter, kStaQuota) ||
                go->MccLastStayTimeUs != Quota(adapter, kGoQuota)) {
                ZQCmdUpdateStayTime(adapter, go, Quota(adapter, kGoQuota));
                ZQCmdUpdateStayTime(adapter, station, Quota(adapter, kStaQuota));
            }
        } else {
            adapter->MccCurrScenario = kScenarioNoClientBusy;
            SendPair(adapter, station, go, Scenario(adapter, MCC_SCEN_NO_CLIENT),
                     Scenario(adapter, MCC_SCEN_NO_CLIENT + 1));
        }
    }
    // A client.
    PortContext* client = ClientPort(adapter);
    if (client != nullptr && adapter->P2pClientPorts[0] != nullptr) {
        const uint32_t sc = StationClass(adapter, s);
        // A client has two classes, so each station class takes four entries in the table instead
        // of six.
        const uint32_t kc = k < reg.MccGCLTputThreshold ? kLow : kHigh;
        adapter->MccCurrScenario = 21 + sc * 3 + kc;
        // Station class 2 and client class 1 give 20 + 8 + 2 = 30: entry 30 for the station and 31
        // for the client. The rows start at 20, after those of the group owner.
        const uint32_t row = 20 + sc * 4 + kc * 2;
        SendPair(adapter, station, client, Scenario(adapter, row), Scenario(adapter, row + 1));
    }
}

// Ends a multicast phase and goes back to normal stay times. At most one of the two blocks acts,
// since the first needs GoHotspot set and the second needs it clear.
void MultiChannelMcastConAbortExec(PortContext* port, const uint8_t*) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    const bool optimised = adapter->Registry.HotspotMCCTputOptimization != 0;
    if (optimised && port->GoHotspot != 0 && port->McastPhaseB != 0) {
        // Cleared before the update, because MultiChannelUpdateMCCStayTime chooses the multicast
        // quotas as long as either phase is set.
        port->McastPhaseB = 0;
        if (adapter->GoPreferredChannel == 0) {
            adapter->MccCurrScenario = 0;
            MultiChannelUpdateMCCStayTime(adapter, port);
        }
    }
    if (port->GoHotspot == 0 && port->PortType == PORT_TYPE_P2P_GO && port->McastPhaseA != 0) {
        port->McastPhaseA = 0;
        // With the optimisation on nothing is sent here; the cleared phase lets
        // MCCStaytimeUpdateBasedOnTput choose the pair again from the throughput.
        if (!optimised) MultiChannelUpdateMCCStayTime(adapter, port);
    }
}

void MultiChannelSetCentralCh(AdapterContext* adapter, PortContext* port, uint8_t centralChannel,
                              uint8_t secondaryOffset, uint16_t support40) {
    // Without 40 MHz support or a secondary channel nothing is stored, and the earlier central
    // channel stays in place.
    if (adapter == nullptr || port == nullptr || secondaryOffset == 0 || support40 != 1) return;
    // Port types other than client and group owner are filed under the station's role.
    uint32_t role = MCC_ROLE_STATION;
    if (port->PortType == PORT_TYPE_P2P_CLIENT) role = MCC_ROLE_CLIENT;
    if (port->PortType == PORT_TYPE_P2P_GO) role = MCC_ROLE_GO;
    port->MccCentralCh[role] = centralChannel;
    port->MccSecondaryOffset[role] = secondaryOffset;
    // This is the value MultiChannelDecision compares: two ports on primary channel 36 still
    // differ if one has central channel 38 and the other 36.
    port->PortCentralChannel = centralChannel;
}

// Waits until the port's channel is present, for at most 500 ms. It can block, so it must not be
// called with a spin lock held.
NTSTATUS MultiChannelWaitForChannelGrant(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    KEVENT* presence = &port->DataEvents[1];
    // Reset before the state is read. A reset after the lock is released could wipe a signal that
    // had just come in, and the wait would run to its timeout.
    KeResetEvent(presence);
    NdisAcquireSpinLock(&port->DataLocks[0]);
    if (port->BssAbsent == 0) {
        NdisReleaseSpinLock(&port->DataLocks[0]);
        return STATUS_SUCCESS;
    }
    // Set under the same lock as the test above, so the port cannot become present in between
    // without the signalling side seeing a waiter.
    port->PresenceWaiting = 1;
    NdisReleaseSpinLock(&port->DataLocks[0]);
    int64_t timeout = -kChannelWait100ns;
    const NTSTATUS status = os::WaitForSingleObject(presence, &timeout);
    // Compared with STATUS_SUCCESS itself because STATUS_TIMEOUT is not an error code and would
    // pass NT_SUCCESS. The mark is withdrawn so that a later report does not signal for a waiter
    // that has left.
    if (status != STATUS_SUCCESS) {
        NdisAcquireSpinLock(&port->DataLocks[0]);
        port->PresenceWaiting = 0;
        NdisReleaseSpinLock(&port->DataLocks[0]);
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "port %u waited for its channel: 0x%08x", port->PortNumber,
             static_cast<uint32_t>(status));
    return status;
}

bool MultiChannelPortPresent(PortContext* port) {
    if (port == nullptr) return false;
    // The answer is a snapshot; the port may go absent as soon as the lock is released.
    NdisAcquireSpinLock(&port->DataLocks[0]);
    const bool present = port->BssAbsent == 0;
    NdisReleaseSpinLock(&port->DataLocks[0]);
    return present;
}

// The reverse of MultiChannelWaitForChannelGrant: it waits until the port becomes absent, on the
// other event and with its own mark. The reset, test and mark follow the same order for the same
// reason.
void WaitForChannelGrant(PortContext* port) {
    if (port == nullptr) return;
    KEVENT* absence = &port->DataEvents[0];
    KeResetEvent(absence);
    NdisAcquireSpinLock(&port->DataLocks[0]);
    // A port that is already absent returns at once, without the delay that follows a wait.
    if (port->BssAbsent != 0) {
        NdisReleaseSpinLock(&port->DataLocks[0]);
        return;
    }
    port->AbsenceWaiting = 1;
    NdisReleaseSpinLock(&port->DataLocks[0]);
    int64_t timeout = -kChannelWait100ns;
    const NTSTATUS status = os::WaitForSingleObject(absence, &timeout);
    if (status == STATUS_SUCCESS) {
        // Waits a further 40 ms after the absence was signalled; a timeout skips this.
        NdisCommonDelayUs(kAfterAbsenceUs);
    } else {
        NdisAcquireSpinLock(&port->DataLocks[0]);
        port->AbsenceWaiting = 0;
        NdisReleaseSpinLock(&port->DataLocks[0]);
    }
}

// Expects the caller to hold the port's DataLocks[0], as it reads BssAbsent and changes the
// waiters' marks without taking it.
void MultiChannelOnAbsenceLocked(AdapterContext* adapter, PortContext* port) {
    if ((RoleFlags(adapter) & P2P_ROLE_GO_RUNNING) != 0 && port->InUse != 0 &&
        port->PortType == PORT_TYPE_P2P_GO && port->AbsenceWaiting == 1 && port->BssAbsent != 0) {
        port->AbsenceWaiting = 0;
        KeSetEvent(&port->DataEvents[0]);
    }
    // The absence waiter above is served either way; what follows applies only while the radio is
    // shared.
    if (adapter->MccActive.load() == 0) return;
    // The transmit path holds the port's frames while its channel is away.
    port->Absent.store(port->BssAbsent);
    MCCCurrentTxRingModify(adapter, MCCFetchTxRingPauseSettings(port));
    // The sender is woken last, once the transmit path's mark and ring settings show the port as
    // present.
    if (port->PresenceWaiting == 1 && port->BssAbsent == 0) {
        port->PresenceWaiting = 0;
        KeSetEvent(&port->DataEvents[1]);
    }
}

void MultiChannelLinkUp(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    MultiChannelUpdateMCCStayTime(adapter, port);
    // On false the release is left to the deferred switch, so nothing more is done here.
    if (MultiChannelPrivAbortDecision(adapter, port)) {
        ZqCmdChPrivilage(adapter, port, adapter->ChPrivilegeChannel, adapter->ChPrivilegeBand,
                         CH_PRIVILEGE_RELEASE, 0, nullptr, nullptr, 0, 0);
    }
}

void MultiChannelLinkDown(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // If operation was on, it is wound up here. If not, a switch may still be pending, and the
    // other branch withdraws it.
    if (SetMccActive(adapter, 0) != 0) {
        MCCCurrentTxRingModify(adapter, MCCFetchTxRingPauseSettings(port));
        if (port->PortType == PORT_TYPE_STATION) {
            ZQCmdUpdateStayTime(adapter, port, Quota(adapter, kStaQuota));
            PlatformIndicateTxAbortPendingPacketsByPort(adapter, port->PortNumber);
        } else if (port->PortType == PORT_TYPE_P2P_CLIENT) {
            // If the bit stayed set, MultiChannelDecision would go on comparing other ports with a
            // client whose link is gone.
            SetRoleFlags(adapter, 0, P2P_ROLE_CLIENT_LINK_UP);
            ZQCmdUpdateStayTime(adapter, port, Quota(adapter, kGcQuota));
        }
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "port %u down: multi-channel operation ends",
                 port->PortNumber);
    } else {
        PlatformCancelTimer(&adapter->MultiChannelSwitchTimer, nullptr);
        // With the wait flags cleared, a switch command that was already queued finds nothing to
        // do in MultiChannelSwitchExec.
        SetWaitFlags(adapter, 0, MCC_WAIT_STA_CONNECTION | MCC_WAIT_CLIENT_CONNECTION);
        SetRoleFlags(adapter, 0, P2P_ROLE_CLIENT_LINK_UP);
        if (adapter->ChannelRequestOnConnect == 1) AbortHeldChannel(adapter, port);
    }
    port->MccSwitchDeferred.store(0);
    // What the firmware last reported of this link's channel goes with it.
    NdisAcquireSpinLock(&port->DataLocks[0]);
    port->BssAbsent = 0;
    // A mark left set would make the transmit path hold the frames of the port's next link.
    port->Absent.store(0);
    NdisReleaseSpinLock(&port->DataLocks[0]);
}

void MultiChannelGoStarted(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // From here on the group owner counts as a live link when other ports are compared.
    SetRoleFlags(adapter, P2P_ROLE_GO_RUNNING, 0);
    if (MultiChannelDecision(port)) {
        SetMccActive(adapter, 1);
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "group owner on port %u: multi-channel operation",
                 port->PortNumber);
    }
}

void MultiChannelGoStopped(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    SetRoleFlags(adapter, 0, P2P_ROLE_GO_RUNNING | P2P_ROLE_GO_HAS_CLIENT);
    port->GoClientAssociated = 0;
    // With the phases left set, the multicast quotas would be chosen for the next group that
    // starts on this port.
    port->McastPhaseA = port->McastPhaseB = 0;
    if (SetMccActive(adapter, 0) != 0) {
        MCCCurrentTxRingModify(adapter, MCCFetchTxRingPauseSettings(port));
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "group owner on port %u stops: one channel again",
                 port->PortNumber);
    }
    NdisAcquireSpinLock(&port->DataLocks[0]);
    port->BssAbsent = 0;
    port->Absent.store(0);
    NdisReleaseSpinLock(&port->DataLocks[0]);
}

void MultiChannelResetAfterRecovery(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PlatformCancelTimer(&adapter->MultiChannelSwitchTimer, nullptr);
    SetWaitFlags(adapter, 0, MCC_WAIT_STA_CONNECTION | MCC_WAIT_CLIENT_CONNECTION);
    const uint8_t was = SetMccActive(adapter, 0);
    for (PortContext* port : adapter->Ports) {
        if (port == nullptr) continue;
        port->MccSwitchDeferred.store(0);
        // SendPair skips a pair equal to the last one sent; 0 makes it send the nonzero times
        // again.
        port->MccLastStayTimeUs = 0;
        NdisAcquireSpinLock(&port->DataLocks[0]);
        port->BssAbsent = 0;
        port->Absent.store(0);
        // A sender waiting for its channel goes on: the radio stays.
        if (port->PresenceWaiting == 1) {
            port->PresenceWaiting = 0;
            // Signalled with BssAbsent already 0 and the lock still held, so the waiter returns
            // success instead of running into its timeout.
            KeSetEvent(&port->DataEvents[1]);
        }
        NdisReleaseSpinLock(&port->DataLocks[0]);
    }
    // Comes after the loop, so the ring settings are fetched when the absence marks are already
    // cleared.
    if (was != 0 && adapter->Ports[0] != nullptr) {
        MCCCurrentTxRingModify(adapter, MCCFetchTxRingPauseSettings(adapter->Ports[0]));
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "reset: multi-channel operation ends");
    }
    // What the away marks held goes out now.
    for (PortContext* port : adapter->Ports) XmitKickPortSendThread(port);
}

void MultiChannelPeriodic1s(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->Registry.HotspotMCCTputOptimization == 0) return;
    // This array and the next are indexed by role and must both keep the order station, client,
    // group owner.
    PortContext* ports[MCC_ROLE_COUNT] = {GetPortByType(adapter, PORT_TYPE_STATION),
                                          ClientPort(adapter), GoPort(adapter)};
    std::atomic<uint32_t>* kbps[MCC_ROLE_COUNT] = {
        &adapter->MccCurrStaTputKbps, &adapter->MccCurrGCTputKbps, &adapter->MccCurrGOTputKbps};
    // A period of 0 would divide by zero below, so one second is used instead.
    const uint64_t period = adapter->StatsPeriodUs != 0 ? adapter->StatsPeriodUs : 1'000'000;
    constexpr auto r = std::memory_order_relaxed;
    for (uint32_t i = 0; i < MCC_ROLE_COUNT; ++i) {
        // The counters move on whether or not the port exists: a role that
        // comes back starts from this second's readings.
        const uint64_t tx = adapter->MccRoleTxBytes[i].load(r);
        const uint64_t rx = adapter->MccRoleRxBytes[i].load(r);
        const uint64_t txDelta = ports[i] != nullptr ? tx - adapter->MccPrevRoleTxBytes[i] : 0;
        const uint64_t rxDelta = ports[i] != nullptr ? rx - adapter->MccPrevRoleRxBytes[i] : 0;
        // Keeps the value read above and not a fresh one, so bytes counted in the meantime fall
        // into the next period.
        adapter->MccPrevRoleTxBytes[i] = tx;
        adapter->MccPrevRoleRxBytes[i] = rx;
        const uint64_t total = txDelta + rxDelta;
        ThroughputStats& t = adapter->MccRoleThroughput[i];
        t.TxBytes.store(txDelta, r);
        t.RxBytes.store(rxDelta, r);
        // Integer division drops the remainder: 2,500,000 bytes in 1,000,000 us give 2 bytes per
        // us, and the line below gives 20 Mbit/s.
        t.TotalBytesPerUs.store(total / period, r);
        t.TotalMbps.store(total * 8 / period, r);
        // Bits per millisecond equal kbit/s: 20,000,000 bits over 1000 ms give 20,000.
        const uint64_t k = total * 8 / (period / 1000);
        t.TotalKbps.store(k, r);
        t.TxMbps.store(txDelta * 8 / period, r);
        t.RxMbps.store(rxDelta * 8 / period, r);
        // Clamped, because a plain cast of a larger value would wrap and put a fast link in the
        // low class.
        kbps[i]->store(static_cast<uint32_t>(std::min<uint64_t>(k, UINT32_MAX)));
        if (i == MCC_ROLE_STATION) {
            adapter->MccCurrStaTputMbps.store(static_cast<uint32_t>(total * 8 / period));
        }
        if (k > 1000) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "role %u: %llu kbit/s", i,
                     static_cast<unsigned long long>(k));
        }
    }
    // Runs after the loop, so the stay times follow the readings just stored for all three roles.
    if (adapter->MccActive.load() != 0) MCCStaytimeUpdateBasedOnTput(adapter);
}
