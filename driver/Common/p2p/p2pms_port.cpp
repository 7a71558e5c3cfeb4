/*
 * Sets up, resets and takes down the Wi-Fi Direct state of a port, and picks the channel the
 * device port listens on. Enabling a device port records it as the context's DevicePort; without
 * that record the default listen channel and the client link-down do nothing. A reset request runs
 * the down path, which for a device port ends by enabling it again. The default listen channel
 * gives way to a station link, a client link or a running group owner. RoleFlags in the shared
 * context tells the link-down path whether a client link was up.
 */
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_cmd_gate.h"
#include "driver/Common/p2p/p2p_disco.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/Common/p2p/p2pms_frames.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi_p2p_types.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint8_t kDefaultListenChannel = 8;
// Bit 31 of Win8WfdWfaControl: while it is clear, the channel fields in the lower bits are
// ignored.
constexpr uint32_t kWfaControlOn = 0x80000000;
// 40 units are 400 ms and the client's 30 are 300 ms; P2pMsEnable writes both into the port.
constexpr uint8_t kGoConfigTimeout = 40;      // 10 ms units
constexpr uint8_t kClientConfigTimeout = 30;  // 10 ms units
// A display (category 7) of the Wi-Fi Alliance OUI, sub-category 1.
constexpr uint8_t kDefaultPrimaryType[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

// P2pMsDown relies on this test: once it has passed, a port that is neither device nor client must
// be a group owner.
bool IsP2pType(const PortContext* port) {
    return port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_P2P_CLIENT;
}

// Zero means unset at each step: the port's own setting wins, then the adapter's default, then
// channel 8. The default is cut to its low byte before it is tested, so with the port at 0 a
// default of 6 gives 6, while 0 or 0x100 gives 8.
uint8_t SettingListenChannel(const AdapterContext* adapter, const PortContext* port) {
    const uint8_t c = port->WfdListenChannel != 0
                          ? port->WfdListenChannel
                          : static_cast<uint8_t>(adapter->Defaults.WfdListenChannel);
    return c != 0 ? c : kDefaultListenChannel;
}

// A null port counts as not linked, so callers can pass a port lookup straight in. ConnectionState
// 2 is enough even when MlmeCntlPortConnected says no.
bool Linked(const PortContext* port) {
    return port != nullptr && (MlmeCntlPortConnected(port) || port->ConnectionState == 2);
}

}  // namespace

void P2PMSSyncListenChannelToPortChannel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_DEVICE) return;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr) return;
    // A connected station decides the group channel. ListenChannel and the station's own channel
    // stay as they are.
    if (MlmeCntlPortConnected(port0)) {
        port->GroupOperatingChannel = port->P2pFixedChannel = port0->Channel;
        return;
    }
    port->ListenChannel = SettingListenChannel(adapter, port);
    const uint32_t wfa = adapter->Defaults.Win8WfdWfaControl;
    // The low four bits are the listen channel, the next eight the group channel: 0x80000241 gives
    // listen channel 1 and group channel 0x24, which is 36. This replaces the setting read just
    // above.
    if ((wfa & kWfaControlOn) != 0) {
        port->ListenChannel = static_cast<uint8_t>(wfa & 0xF);
        port0->Channel = port->ListenChannel;
        port->GroupOperatingChannel = port->P2pFixedChannel = static_cast<uint8_t>((wfa >> 4) & 0xFF);
        return;
    }
    // With no station link and no control word, both ports move to the listen channel, primary and
    // centre alike, while the group channel takes whatever P2pFixedChannel already holds.
    port0->Channel = port0->PortCentralChannel = port->ListenChannel;
    port->Channel = port->PortCentralChannel = port->ListenChannel;
    port->GroupOperatingChannel = port->P2pFixedChannel;
}

// The port passed in need not be the device port. The setting is read from the device port and
// kept there as ListenChannel; the passed port gets it as its operating, centre and group channel.
void P2pMsDefaultListenChannel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr) return;
    PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr || device->InUse == 0 || device->PortType != PORT_TYPE_P2P_DEVICE ||
        device->P2pDiscoveryState == P2P_DISABLE) {
        return;
    }
    // A link or a running owner is still using its channel, so nothing is changed while one
    // exists.
    if (Linked(adapter->Ports[0]) || Linked(GetP2pPort(adapter, 0)) || Linked(GetP2pPort(adapter, 1)) ||
        P2pGroupOwnerRunning(adapter)) {
        return;
    }
    device->ListenChannel = SettingListenChannel(adapter, device);
    port->Channel = port->PortCentralChannel = device->ListenChannel;
    port->GroupOperatingChannel = port->P2pFixedChannel = device->ListenChannel;
}

void P2pMsEnable(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr) return;
    P2pContext* ctx = adapter->P2pContext;
    port->Channel = SettingListenChannel(adapter, port);
    port->P2pTaskState = P2PMS_STATE_IDLE;
    port->SendRequestTicks = 0;
    // The role bits are shared by all ports of the adapter, so enabling one port clears them for
    // the others too.
    ctx->RoleFlags = 0;
    port->P2pGoConfigTimeout = kGoConfigTimeout;
    port->P2pClientConfigTimeout = kClientConfigTimeout;
    port->P2pPublicActionState = P2P_NULL_STATE;
    port->P2pPublicActionPrevState = P2P_NULL_STATE;
    port->P2pInFlightKind = P2P_KIND_NONE;
    port->P2pPendingRequestWord = 0;
    std::memcpy(port->PrimaryDevType, kDefaultPrimaryType, 8);
    port->WfdIeLength = 0;
    std::memset(port->WfdIes, 0, sizeof port->WfdIes);
    port->DiscoverFilterFlags = 0;
    port->DiscoverFilterCount = 0;
    port->RequestedTypeCount = 0;
    // Without the table lock the old discovery records stay and the rest of the set-up goes on.
    if (P2pDiscoLock(adapter)) {
        P2pDiscoTabFlush(adapter);
        P2pDiscoUnlock(adapter);
    }
    // Either mark makes this the device port. The channel sync at the end tests PortType alone, so
    // a port that qualifies by CurrentOpMode only gets no channel from it.
    if (port->PortType == PORT_TYPE_P2P_DEVICE || port->CurrentOpMode == OP_MODE_P2P_DEVICE) {
        ctx->DevicePort = port;
        P2pResetDiscoveryIdle(adapter, port);
    }
    P2pMsFillSupportedChList(adapter, port);
    P2PMSSyncListenChannelToPortChannel(adapter, port);
}

void P2pMsDown(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr || !IsP2pType(port)) {
        return;
    }
    if (port->PortType == PORT_TYPE_P2P_DEVICE) {
        port->P2pTaskState = 0;
        port->P2pDiscoveryState = P2P_IDLE;
        port->WfdIeLength = 0;
        std::memset(port->WfdIes, 0, sizeof port->WfdIes);
        port->SearchCycleCounter = 0;
        port->DiscoveryTickCounter = 0;
        port->SendRequestTicks = 0;
        P2pGroupTabFlush(adapter);
        if (P2pDiscoLock(adapter)) {
            P2pDiscoTabFlush(adapter);
            P2pDiscoUnlock(adapter);
        }
        port->DiscoverFilterFlags = 0;
        port->DiscoverFilterCount = 0;
        for (auto& f : port->DiscoverFilter) f = P2pDeviceFilterEntry{};
        port->RequestedTypeCount = 0;
        std::memset(port->RequestedTypes, 0, sizeof port->RequestedTypes);
        // Has to come after the clearing: it fills in the defaults again. It also zeroes
        // RoleFlags, so this branch needs no masking of its own.
        P2pMsEnable(adapter, port);
    } else if (port->PortType == PORT_TYPE_P2P_CLIENT) {
        if (port->P2pTaskState == P2PMS_STATE_PROVISIONING) port->P2pTaskState = P2PMS_STATE_IDLE;
        // Only the client's bits go. The owner's 0x1 and 0x8 live in the same word and must
        // survive, just as the owner's branch leaves 0x2 and 0x4 alone.
        adapter->P2pContext->RoleFlags &= ~(0x2u | 0x4u);
    } else {
        // A running owner lets its clients go and takes its beacon and its
        // firmware records down with it.
        if (port->BeaconEnabled != 0 || port->GoStarted.load() != 0) {
            P2pStopNoA(adapter, port);
            P2pStopOppPs(adapter, port);
            // The clients are let go while the group still exists; P2pMsStopGo then removes the
            // network they belong to.
            MacTableReset(adapter, port->PortNumber);
            P2pMsStopGo(adapter, port);
            if (P2pGroupState* g = P2pGroupOf(adapter, port); g != nullptr) g->WpsInProgress = 0;
        }
        if (port->P2pTaskState == P2PMS_STATE_PROVISIONING) port->P2pTaskState = P2PMS_STATE_IDLE;
        adapter->P2pContext->RoleFlags &= ~(0x1u | 0x8u);
    }
}

void P2pMsInfoResetRequest(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if (!IsP2pType(port)) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: not a Wi-Fi Direct port, no reset",
                 port->PortNumber);
        return;
    }
    // The command thread's periodic work reads what the reset rewrites.
    P2pCmdGateHeld gate;
    // Put back before the down, which leaves GoIntent alone.
    if (port->PortType == PORT_TYPE_P2P_GO) port->GoIntent = 5;
    P2pMsDown(adapter, port);
    // Must follow the down: an owner still reported as running would make this call return without
    // setting a channel.
    if (port->PortType == PORT_TYPE_P2P_GO) P2pMsDefaultListenChannel(adapter, port);
}

void P2pSetOpModeUnlessStaConnected(AdapterContext* adapter, PortContext* port, uint32_t value) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    PortContext* station = adapter->Ports[0];
    const bool connected = station != nullptr && MlmeCntlPortConnected(station);
    // A connected station forces mode 1 whatever the caller asked for; value counts only without
    // that link. The port serves the trace alone and may be null.
    adapter->P2pContext->OpModeValue = connected ? 1 : value;
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: Wi-Fi Direct operation mode %u",
             port != nullptr ? port->PortNumber : 0xFFu, adapter->P2pContext->OpModeValue);
}

namespace {

// The lost owner's records: its discovery record goes with its group
// entry, found by device address or, failing that, by the owner's
// interface address.
void ForgetLostOwner(AdapterContext* adapter, uint8_t groupIndex, const uint8_t* owner) {
    // Copied out first, because the group entry holding the address is deleted before the
    // discovery table is searched.
    uint8_t device[6] = {};
    std::memcpy(device, adapter->P2pContext->GroupTab[groupIndex].DeviceAddr, 6);
    P2pGroupTabDelete(adapter, groupIndex, nullptr);
    if (!P2pDiscoLock(adapter)) return;
    uint8_t index = P2pIsKeyAddress(device) ? P2pDiscoTabSearch(adapter, device, nullptr, nullptr)
                                            : P2P_NO_ENTRY;
    if (index == P2P_NO_ENTRY) {
        uint8_t list[8];
        // Prefilled so that a search without a match leaves list[0] at P2P_NO_ENTRY and nothing is
        // deleted. Of several matches only the first goes.
        std::memset(list, P2P_NO_ENTRY, sizeof(list));
        P2pDiscoTabSearch(adapter, nullptr, owner, list);
        index = list[0];
    }
    if (index != P2P_NO_ENTRY) P2pDiscoTabDelete(adapter, index, nullptr);
    P2pDiscoUnlock(adapter);
}

}  // namespace

void P2pMsMlmeCntLinkDown(AdapterContext* adapter, PortContext* port, uint8_t flag) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr) return;
    P2pContext* ctx = adapter->P2pContext;
    PortContext* device = ctx->DevicePort;
    if (device == nullptr || device->InUse == 0 || device->P2pDiscoveryState == P2P_DISABLE) return;
    // The owner counts as present: frames held for its absence may go.
    NdisAcquireSpinLock(&port->DataLocks[0]);
    port->BssAbsent = 0;
    port->PresenceWaiting = 0;
    port->AbsenceWaiting = 0;
    port->Absent.store(0);
    NdisReleaseSpinLock(&port->DataLocks[0]);
    P2pStopNoA(adapter, port);
    P2pStopOppPs(adapter, port);
    P2pGroupState* group = P2pGroupOf(adapter, port);
    if (group != nullptr) group->OppPsActive = 0;
    // The owner that was lost (the link's BSSID has become the previous
    // one by now).
    const uint8_t* owner = port->PrevBssid;
    // Tested before the role bits are cleared further down; without a client link there is no
    // owner record to update.
    if ((ctx->RoleFlags & P2P_ROLE_CLIENT_LINK_UP) != 0) {
        const uint8_t index = P2pGroupTabSearch(adapter, owner);
        if (index < P2P_GROUP_TAB_SIZE) {
            // Flag 1 keeps the group entry and marks it as merely discovered; with other values
            // the owner's group and discovery records both go.
            if (flag == 1) {
                ctx->GroupTab[index].State = P2PSTATE_DISCOVERY;
                ctx->GroupTab[index].Role = 2;
            } else {
                ForgetLostOwner(adapter, index, owner);
            }
        }
    }
    // Back to the listen channel; a switch the owner announced is moot.
    P2pMsDefaultListenChannel(adapter, port);
    if (group != nullptr) {
        group->ClientSwitchPending.store(0);
        group->ClientSwitchChannel = 0;
        group->ClientSwitchCentre = 0;
    }
    // The client side is down unless the other role port still links.
    if (!Linked(GetP2pPort(adapter, 0))) ctx->RoleFlags &= ~(0x2u | P2P_ROLE_CLIENT_LINK_UP);
    // Comes after the return to the listen channel, so that a device that still wants to listen
    // starts its phase with the channel already chosen.
    if (device->P2pListenWanted == 1) {
        MlmeSyncP2pSetListenState(adapter, device, P2P_LISTEN_PHASE_MS, 1);
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: client link down (flag %u)", port->PortNumber, flag);
}

// Traces the peers still in the port's list and changes no state; the link-down work is done by
// P2pMsMlmeCntLinkDown.
void P2pMlmeCntLinkDown(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    for (const MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u link down: peer %02x:%02x:%02x:%02x:%02x:%02x",
                 port->PortNumber, e->Addr[0], e->Addr[1], e->Addr[2], e->Addr[3], e->Addr[4],
                 e->Addr[5]);
    }
}
