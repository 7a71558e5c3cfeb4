// The Wi-Fi Direct manager's steps of a driver-run group: the GO
// negotiation request, the start of the group as owner or client, the
// autonomous group owner, and the end of a group session.
#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_wps.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t kExtListenBit = 0x200000;
constexpr char kDirect[] = "DIRECT-";
constexpr uint32_t kDirectLength = 7;
constexpr uint8_t kGroupCapOwner = 0x01;
constexpr uint8_t kGroupCapBit2 = 0x04;
constexpr uint8_t kGroupCapCrossConnect = 0x10;
constexpr uint8_t kGroupCapFormation = 0x40;
constexpr uint32_t kSearchDwellMs = 40;
// Either flag alone is enough to make P2pDisconnectGroupPeers return before it touches the group
// table.
constexpr uint32_t kDoNotRun = AF_HALTING | AF_REMOVED;

// Leaves the bare 7-byte prefix. P2pEnsureGroupSsid takes a length of 7 or less as "no name yet",
// so after this reset the next group formed as owner draws a new suffix.
void ResetGroupSsid(PortContext* port) {
    std::memset(port->GroupSsid, 0, sizeof port->GroupSsid);
    std::memcpy(port->GroupSsid, kDirect, kDirectLength);
    port->GroupSsidLength = kDirectLength;
}

// The bound itself survives: with a state of 4, an entry in state 4 stays and one in state 5 is
// deleted.
void DeleteEntriesAbove(AdapterContext* adapter, uint32_t state) {
    for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        if (adapter->P2pContext->GroupTab[i].State > state) {
            P2pGroupTabDelete(adapter, static_cast<uint8_t>(i), nullptr);
        }
    }
}

}  // namespace

// A name longer than the prefix is kept, so repeated calls do not rename a group. Otherwise two
// random letters bring the length to 9; a random byte of 27, for example, gives 27 % 26 = 1, the
// letter b. Only this port's copy is written, and a separate group port needs its own.
void P2pEnsureGroupSsid(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->GroupSsidLength > kDirectLength) return;
    ResetGroupSsid(port);
    port->GroupSsid[kDirectLength] = static_cast<uint8_t>('a' + NextRandomByte(adapter) % 26);
    port->GroupSsid[kDirectLength + 1] = static_cast<uint8_t>('a' + NextRandomByte(adapter) % 26);
    port->GroupSsidLength = kDirectLength + 2;
}

// Index 0 means that no separate port carries the group. That, an index out of range and an empty
// slot all give back the port itself, so a non-null port never yields null, and callers compare
// the result with their own port to learn whether the two differ.
PortContext* P2pGroupPortOf(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return nullptr;
    const uint8_t n = port->P2pGroupPortIndex;
    if (n != 0 && n < MAX_PORT_NUM && adapter->Ports[n] != nullptr) return adapter->Ports[n];
    return port;
}

// A count of 0 must return first, because subtracting 1 from it would give index 255. The count is
// clipped to the array size before the subtraction, so a larger count still reads the last slot.
void P2pUseLastScanChannel(AdapterContext*, PortContext* port) {
    if (port == nullptr || port->P2pScanListCount == 0) return;
    const uint8_t last = std::min<uint8_t>(port->P2pScanListCount, P2P_SCAN_LIST_MAX) - 1;
    port->FixedListenChannel = port->P2pScanList[last];
    port->DwellTimeMs = kSearchDwellMs;
}

// Returns true only after the frame was handed on for sending. The entry must be in the
// connect-command or discovery state, which also refuses a second request while the entry is still
// in P2PSTATE_SENT_GO_NEG_REQ.
bool P2pSendGoNegRequest(AdapterContext* adapter, PortContext* port, const uint8_t* deviceAddr,
                         uint8_t entryIndex) {
    if (adapter == nullptr || port == nullptr || deviceAddr == nullptr ||
        entryIndex >= P2P_GROUP_TAB_SIZE) {
        return false;
    }
    P2pGroupEntry& e = adapter->P2pContext->GroupTab[entryIndex];
    if (e.State != P2PSTATE_CONNECT_COMMAND && e.State != P2PSTATE_DISCOVERY) return false;
    port->SearchCycleCounter = 0;
    if ((port->WifiDirectControl & kExtListenBit) != 0) {
        port->ExchangeTimeouts[0] = 1000;
        port->ExchangeTimeouts[1] = 4000;
    }
    // One exchange at a time: while the port waits for another answer the
    // request is refused (the wait ends with its answer or its time-out).
    if (port->P2pAwaitSubtype != P2P_NO_AWAITED_SUBTYPE) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "GO negotiation request refused: answer %u awaited",
                 port->P2pAwaitSubtype);
        return false;
    }
    port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_CLIENT;
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, 0x6403, &block) != STATUS_SUCCESS || block == nullptr) {
        return false;
    }
    e.State = P2PSTATE_SENT_GO_NEG_REQ;
    e.ExchangeByte = 0;
    uint32_t length = 0;
    P2PMakeGONegoReq(adapter, port, entryIndex, deviceAddr,
                     std::span<uint8_t>(block, MAX_MLME_MSG_LEN), &length);
    // A length of 0 means no frame was built. The block is still owned here, so it is freed, and
    // no answer is awaited for a request that was not sent.
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        return false;
    }
    // The request always carries token 1; the response must repeat it.
    P2pAwaitAnswer(adapter, port, P2P_PA_GO_NEG_RSP, deviceAddr, 1);
    // The wait is armed before the frame leaves, so that even an immediate answer finds its
    // subtype, peer and token registered.
    NdisCommonHifMiniportMMRequest(adapter, block, length, 0);
    P2pUseLastScanChannel(adapter, port);
    return true;
}

// P2pConnectState picks the role, so a caller has to set it first. The entry index counts only for
// the client role, where an index past the table merely skips the entry's update; the owner role
// ignores it.
void P2pStartGroupFormation(AdapterContext* adapter, PortContext* port, uint8_t entryIndex) {
    if (adapter == nullptr || port == nullptr) return;
    switch (port->P2pConnectState) {
        case P2P_ANY_IN_FORMATION_AS_GO: {
            P2pUseLastScanChannel(adapter, port);
            port->P2pFormationKind = 2;
            // A negotiated owner gets 1. An autonomous one gets 0 here, and P2pStartAutoGo
            // replaces it with 2 once the start has returned.
            port->P2pFormationMark = port->GoIntent == P2P_GO_INTENT_AUTONOMOUS ? 0 : 1;
            P2pSetWps(adapter, port);
            P2pEnsureGroupSsid(adapter, port);
            PortContext* group = P2pGroupPortOf(adapter, port);
            // With a separate group port the settings were made on one port, but the beacon goes
            // out on the other. The copy has to precede P2pStartGoOnPort, which takes its channel
            // from the group port's P2pFixedChannel. P2pStopGoSession later reads the copied
            // intent to decide whether the owner is kept.
            if (group != port) {
                std::memcpy(group->GroupSsid, port->GroupSsid, sizeof group->GroupSsid);
                group->GroupSsidLength = port->GroupSsidLength;
                group->P2pFixedChannel = port->P2pFixedChannel;
                group->GroupOperatingChannel = port->GroupOperatingChannel;
                group->GoIntent = port->GoIntent;
            }
            // The group's SSID is the one its beacon carries.
            std::memcpy(group->GoSsid, port->GroupSsid, sizeof group->GoSsid);
            group->GoSsidLength = std::min<uint8_t>(port->GroupSsidLength, sizeof group->GoSsid);
            P2pStartGoOnPort(adapter, group);
            // The mark goes on both ports because P2pStopGoSession checks it on the port it is
            // given: a started owner whose mark is 0 counts as the OS's own and is left running.
            port->P2pGoStartedMark = 1;
            group->P2pGoStartedMark = 1;
            P2pWpsStartInfo(adapter, port, 1);
            break;
        }
        case P2P_ANY_IN_FORMATION_AS_CLIENT: {
            port->P2pFormationKind = 1;
            // Without a password id there is no WPS exchange to begin. The kind stays at 1, but
            // the connect state and the table entry are left as they were.
            if (port->P2pDevPassId == P2P_DEV_PASS_ID_NONE) break;
            if (entryIndex < P2P_GROUP_TAB_SIZE) {
                P2pGroupEntry& e = adapter->P2pContext->GroupTab[entryIndex];
                e.State = P2PSTATE_GO_WPS;
                // A tenth of the peer's time-out, rounded down and never below 1: 20 gives 1, 21
                // gives 2 and 100 gives 10.
                port->ListenSetting = e.GoConfigTimeout < 21
                                          ? uint8_t{1}
                                          : static_cast<uint8_t>(e.GoConfigTimeout / 10);
            }
            port->SearchCycleCounter = 0;
            port->P2pConnectState = P2P_DO_GO_NEG_DONE_CLIENT;
            port->WpsChannel = port->P2pFixedChannel;
            // The clock counts in steps of 100 ns, so each millisecond adds 10,000. The walk time
            // is widened to 64 bits before the multiplication, which keeps the product from
            // overflowing 32 bits.
            port->WpsWalkDeadline = static_cast<uint64_t>(os::Clock::SystemTime()) +
                                    uint64_t{WPS_WALK_TIME_MS} * 10'000;
            P2pUseLastScanChannel(adapter, port);
            P2pWpsStartInfo(adapter, port, 2);
            break;
        }
        default:
            DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "group formation in connect state %u: nothing to do",
                     port->P2pConnectState);
            break;
    }
    port->ExchangeCounters[0] = 0;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group formation on port %u: kind %u, connect state %u",
             port->PortNumber, port->P2pFormationKind, port->P2pConnectState);
}

// Starts an owner without a negotiation. The connect state, fixed channel and intent must all be
// set before P2pStartGroupFormation, which reads them to choose the owner branch, the group port's
// channel and the formation mark. There is no peer yet, hence P2P_NO_ENTRY.
void P2pStartAutoGo(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    PortContext* group = P2pGroupPortOf(adapter, port);
    port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_GO;
    PortContext* port0 = adapter->Ports[0];
    const bool stationUp = port0 != nullptr && MlmeCntlPortConnected(port0);
    // With no operating channel set, the listen channel is used: 0 and listen channel 6 give 6.
    // While port 0 has a station link, this port's own channel is not moved, yet the group still
    // receives the operating channel through P2pFixedChannel.
    if (port->GroupOperatingChannel == 0) port->GroupOperatingChannel = port->ListenChannel;
    if (port->GroupOperatingChannel != port->Channel && !stationUp) {
        port->Channel = port->GroupOperatingChannel;
        port->ListenChannel = port->GroupOperatingChannel;
    }
    port->P2pFixedChannel = port->GroupOperatingChannel;
    port->GoIntent = P2P_GO_INTENT_AUTONOMOUS;
    // Before the start: the firmware's grant commits it on the control
    // thread, which reads the group port's records.
    group->PortSubState = P2P_PORT_SUBSTATE_GO;
    P2pStartGroupFormation(adapter, port, P2P_NO_ENTRY);
    port->P2pGroupCapability |= kGroupCapOwner;
    port->P2pGroupCapability &= static_cast<uint8_t>(~kGroupCapFormation);
    port->P2pGroupCapability &= static_cast<uint8_t>(~kGroupCapCrossConnect);
    P2pDefaultListenChannel(adapter, port);
    port->P2pFormationMark = 2;
    port->DiscoveryTickCounter = 150;
    port->P2pDiscoveryState = 1;
}

// The kind is only logged. Table entries are not deleted here; that is left to the later steps of
// ending a session.
void P2pDisconnectGroupPeers(AdapterContext* adapter, PortContext* port, uint8_t kind) {
    if (adapter == nullptr || port == nullptr ||
        (adapter->AdapterFlags.load() & kDoNotRun) != 0) {
        return;
    }
    // The clients of the group are the owner side's (its association
    // tables); a client port asks its owner to let go.
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: group peers let go (kind %u)", port->PortNumber, kind);
    if (port->P2pConnectState == P2P_I_AM_CLIENT_OP) return;
    PortContext* group = P2pGroupPortOf(adapter, port);
    for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        P2pGroupEntry& e = adapter->P2pContext->GroupTab[i];
        if (e.State > 32) GoRemoveP2pClient(adapter, group, e.InterfaceAddr);
    }
}

// On the owner side only the one peer is addressed and the group goes on; on the client side the
// whole session ends, since its owner is its only link. An address missing from the table is no
// failure: only the flag update at the end is skipped.
NTSTATUS P2pDisconnectOneConnection(AdapterContext* adapter, PortContext* port,
                                    const uint8_t* address) {
    if (adapter == nullptr || port == nullptr || address == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t index = P2pGroupTabSearch(adapter, address);
    P2pGroupEntry* e = index < P2P_GROUP_TAB_SIZE ? &adapter->P2pContext->GroupTab[index] : nullptr;
    PortContext* group = P2pGroupPortOf(adapter, port);
    NTSTATUS status = STATUS_SUCCESS;
    if (group->PortSubState == P2P_PORT_SUBSTATE_GO) {
        GoRemoveP2pClient(adapter, group, address);
        port->P2pDevPassId = P2P_DEV_PASS_ID_NONE;
        std::memset(port->Pin, 0, sizeof port->Pin);
        std::memset(port->WorkPin, 0, sizeof port->WorkPin);
    } else if (port->P2pConnectState == P2P_I_AM_CLIENT_OP ||
               port->P2pConnectState == P2P_DO_GO_NEG_DONE_CLIENT) {
        P2pEndGroupSession(adapter, port);
        // P2pStopGoSession deletes entries only for a port in the owner sub-state, which this
        // branch rules out, so the deletion has to happen here.
        DeleteEntriesAbove(adapter, 4);
        port->P2pDiscoveryState = 1;
        // P2pEndGroupSession leaves the connect state alone when the intent is autonomous, so idle
        // is set here whatever the intent.
        port->P2pConnectState = P2P_CONNECT_IDLE;
        port->P2pDevPassId = P2P_DEV_PASS_ID_NONE;
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    if (e != nullptr) e->Flags &= static_cast<uint8_t>(~(P2P_ENTRY_LOCKED | P2P_ENTRY_GONEG_ANSWERED));
    return status;
}

void P2pStopGoSession(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortSubState != P2P_PORT_SUBSTATE_GO) return;
    // The OS's own group owner ends with its stop task, not here.
    if (port->PortType == PORT_TYPE_P2P_GO && port->GoStarted.load() != 0 &&
        port->P2pGoStartedMark == 0) {
        return;
    }
    port->P2pOwnGroupState = P2P_GROUP_STATE_DEFAULT;
    P2pStopNoA(adapter, port);
    P2pStopOppPs(adapter, port);
    // An autonomous owner keeps its capability bit, sub-state and SSID, so its group can outlast
    // the session. A removed adapter takes the same path, which sends no stop to hardware that is
    // gone. The WPS reset and the table clean-up below apply in both cases.
    const bool keep = port->GoIntent == P2P_GO_INTENT_AUTONOMOUS ||
                      (adapter->AdapterFlags.load() & AF_REMOVED) != 0;
    if (!keep) {
        port->P2pGroupCapability &= static_cast<uint8_t>(~kGroupCapOwner);
        if (port->PortType == PORT_TYPE_P2P_GO && port->GoStarted.load() != 0) {
            P2pMsStopGo(adapter, port);
            port->P2pGoStartedMark = 0;
        }
        // The group no longer forms: the OS's exchanges may hold the listen
        // phase again.
        if (port->ConnectionState == CONNECT_PORT_STATE_CONNECTING) {
            port->ConnectionState = PORT_CONNECTION_IDLE;
        }
        port->PortSubState = 1;
        std::memset(port->GoSsid, 0, sizeof port->GoSsid);
        port->GoSsidLength = 0;
    }
    P2pWpsReset(adapter, port);
    port->P2pDevPassId = P2P_DEV_PASS_ID_NONE;
    DeleteEntriesAbove(adapter, 4);
    port->ConfigMethods = P2pDefaultConfigMethod(adapter, port);
    // A channel of 0 means none is set; the listen channel then keeps its value.
    port->ListenChannel = port->Channel != 0 ? port->Channel : port->ListenChannel;
}

// The peers come first: P2pDisconnectGroupPeers needs the connect state and the table entries, and
// the later steps reset the one and delete the others. The WPS and formation fields are cleared on
// the given port, while the owner itself is stopped on the group port.
void P2pEndGroupSession(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->P2pContext == nullptr) return;
    // A port that never took part in Wi-Fi Direct has no session to end.
    if (port->P2pConnectState == P2P_DISABLE) return;
    PortContext* group = P2pGroupPortOf(adapter, port);
    P2pDisconnectGroupPeers(adapter, port, 0);
    port->P2pOwnGroupState = P2P_GROUP_STATE_DEFAULT;
    port->P2pDevPassId = P2P_DEV_PASS_ID_NONE;
    port->WpsEnabled = 0;
    port->P2pFormationKind = 0;
    port->WpsRunningKind = 0;
    port->WpsProgress = 0;
    port->WpsWalkState = 0;
    port->WpsWalkDeadline = 0;
    P2pCrednTabClear(adapter);
    port->P2pGroupCapability &=
        static_cast<uint8_t>(~(kGroupCapOwner | kGroupCapBit2 | kGroupCapFormation));
    // Taken before the state can turn to idle below, since both the restart mark and the choice of
    // branch depend on the state the session ended in.
    const uint32_t cs = port->P2pConnectState;
    if (cs >= P2P_I_AM_GO_OP || cs == P2P_GO_ASSOC_AUTH) port->P2pRestartMark = 1;
    P2pWpsReset(adapter, port);
    port->ConfigMethods = P2pDefaultConfigMethod(adapter, port);
    port->P2pAwaitSubtype = P2P_NO_AWAITED_SUBTYPE;
    port->ExchangeCounters[0] = 0;
    port->P2pGoStartedMark = 0;
    port->P2pFormationMark = 0;
    // In these two states there is no running session to leave, so the connect state and listen
    // channel stay untouched; only the name and the owner side are cleaned up.
    if (cs == P2P_CONNECT_IDLE || cs == P2P_CONNECT_IDLE + 1) {
        if (port->GoIntent != P2P_GO_INTENT_AUTONOMOUS) ResetGroupSsid(port);
        P2pStopGoSession(adapter, group);
        return;
    }
    P2pStopGoSession(adapter, group);
    // An autonomous owner keeps its name and connect state, in step with P2pStopGoSession, which
    // keeps that owner running.
    if (port->GoIntent != P2P_GO_INTENT_AUTONOMOUS) {
        ResetGroupSsid(port);
        port->P2pConnectState = P2P_CONNECT_IDLE;
        P2pDefaultListenChannel(adapter, port);
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: group session ended", port->PortNumber);
}
