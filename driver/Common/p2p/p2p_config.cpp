/*
 * Sets a port's Wi-Fi Direct fields to their starting values and turns state numbers into names
 * for the trace. The defaults come partly from constants here and partly from the port's stored
 * configuration, and fields of the adapter's shared context are reset along with them, so a call
 * reaches beyond the port it names. The print functions read the ports and tables without changing
 * them and pass states through the two decoders, which answer a value without a name with a fixed
 * string instead of null.
 */
#include "driver/Common/p2p/p2p_config.h"

#include <cstring>

#include <iterator>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_wps.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr const char* kUnknownState = "***UNKNOWN state***";

// Indexed by the state's value, so order and gaps matter: 0 is P2P_DISABLE, 13 is
// P2P_CONNECT_IDLE, and the P2pMs states take 41 to 45. A null marks a number without a name;
// removing one would shift the names after it.
constexpr const char* kPortStateNames[46] = {
    "P2P_DISABLE", "P2P_ENABLE_LISTEN_ONLY", "P2P_IDLE", "P2P_SEARCH_COMMAND", "P2P_SEARCH",
    "P2P_SEARCH_COMPLETE", "P2P_LISTEN_COMMAND", "P2P_LISTEN", "P2P_LISTEN_COMPLETE", nullptr,
    nullptr, nullptr, nullptr, "P2P_CONNECT_IDLE", nullptr, "P2P_INVITE",
    "P2P_ANY_IN_FORMATION_AS_GO", "GroupForming as Client", "P2P_DO_GO_NEG_DONE_CLIENT",
    "P2P_DO_GO_SCAN_OP_BEGIN", "P2P_DO_GO_SCAN_OP_DONE", "P2P_DO_GO_SCAN_BEGIN",
    "P2P_DO_GO_SCAN_DONE", "P2P_WPS_REGISTRA", "P2P_DO_WPS_ENROLLEE",
    "P2P_DO_WPS_DONE_NEED_SETEVENT", "P2P_DO_WPS_ENROLLEE_DONE", "P2P_GO_ASSOC_AUTH",
    "P2P_I_AM_CLIENT_ASSOC_AUTH", "P2P_I_AM_CLIENT_OP", "P2P_I_AM_GO_OP", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "P2pMs_STATE_IDLE",
    "P2pMs_STATE_START_PROGRESS", "P2pMs_STATE_FORMATION", "P2pMs_STATE_INVITATION",
    "P2pMs_STATE_PROVISIONING"};

// Indexed by the peer's state, 0 to 36 without gaps. decodeP2pClientState has no null test, so a
// hole left here would reach a %s as a null pointer.
constexpr const char* kPeerStateNames[37] = {
    "P2PSTATE_NONE", "P2PSTATE_DISCOVERY", "P2PSTATE_DISCOVERY_GO", "P2PSTATE_DISCOVERY_CLIENT",
    "P2PSTATE_DISCOVERY_UNKNOWN", "P2PSTATE_CLIENT_DISCO_COMMAND", "P2PSTATE_WAIT_GO_DISCO_ACK",
    "P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS", "P2PSTATE_GO_DISCO_COMMAND", "P2PSTATE_INVITE_COMMAND",
    "P2PSTATE_CONNECT_COMMAND", "P2PSTATE_PROVISION_COMMAND", "P2PSTATE_SERVICE_DISCO_COMMAND",
    "P2PSTATE_SERVICE_COMEBACK_COMMAND", "P2PSTATE_SENT_INVITE_REQ",
    "P2PSTATE_SENT_PROVISION_REQ", "P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK",
    "P2PSTATE_REVOKEINVITE_RSP_ACK_SUCCESS", "P2PSTATE_SENT_GO_NEG_REQ",
    "P2PSTATE_GOT_GO_RSP_INFO_UNAVAI", "P2PSTATE_WAIT_GO_COMFIRM", "P2PSTATE_WAIT_GO_COMFIRM_ACK",
    "P2PSTATE_GOT_GO_COMFIRM", "P2PSTATE_GO_COMFIRM_ACK_SUCCESS",
    "P2PSTATE_REINVOKEINVITE_TILLCONFIGTIME", "P2PSTATE_GO_DONE", "P2PSTATE_GO_WPS",
    "P2PSTATE_GO_AUTH", "P2PSTATE_GO_ASSOC", "P2PSTATE_CLIENT_WPS", "P2PSTATE_CLIENT_WPS_DONE",
    "P2PSTATE_CLIENT_AUTH", "P2PSTATE_CLIENT_ASSOC", "P2PSTATE_CLIENT_OPERATING",
    "P2PSTATE_GO_OPERATING", "P2PSTATE_NONP2P_PSK", "P2PSTATE_NONP2P_WPS"};

constexpr uint32_t kScanTimeBudgetMs = 150;
constexpr uint32_t kDiscoveryMode = 3;
constexpr uint16_t kDwellTimeMs = 25;
constexpr uint32_t kExchangeTimeoutTicks = 300;
constexpr uint8_t kNoaPeerWlanIndex = 20;

}  // namespace

// WfdListenChannel, Cfg.WfdGOOperatingChannel, WifiDirectControl and CurrentOpMode must be set
// beforehand, since defaults and the table flush depend on them.
void P2pUserConfigInit(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    P2pContext* ctx = adapter->P2pContext;

    port->ListenChannel = port->WfdListenChannel;
    const auto goChannel = static_cast<uint8_t>(port->Cfg.WfdGOOperatingChannel);
    port->GroupOperatingChannel = goChannel;
    port->P2pFixedChannel = goChannel;

    port->P2pPendingRequest = nullptr;
    port->P2pListenWanted = 0;
    port->NoaPeerWlanIndex = kNoaPeerWlanIndex;
    port->P2pGroupPortIndex = 0;
    port->P2pGoPortIndex = 0;
    port->VhtInBeacon = 0;

    // The name is stored with a length and without its terminator: "Tarvin-P2P" gives 10 bytes.
    // Clearing the whole field first removes the tail of a longer earlier name.
    std::memset(port->P2pDeviceName, 0, sizeof(port->P2pDeviceName));
    std::memcpy(port->P2pDeviceName, P2P_DEFAULT_DEVICE_NAME, sizeof(P2P_DEFAULT_DEVICE_NAME) - 1);
    port->P2pDeviceNameLength = sizeof(P2P_DEFAULT_DEVICE_NAME) - 1;
    port->GoPortFlag = 0;
    port->OwnWlanIndex = MlmeSyncMacTabRoleTypeToWlanIdx(port, 1);

    port->P2pDiscoveryState = P2P_DISABLE;
    port->P2pConnectState = P2P_DISABLE;
    port->P2pTaskState = P2P_DISABLE;
    port->P2pOwnGroupState = P2P_GROUP_STATE_DEFAULT;
    // RoleFlags belongs to the adapter's context, not to the port, so setting up one port clears
    // it for the others too; the same holds for MultiChannelFlags below.
    if (ctx != nullptr) ctx->RoleFlags = 0;
    port->WpsSessionTail.DevPassId = P2P_DEV_PASS_ID_NONE;
    port->EdcaControl = 0xFF;
    port->P2pControlByte = 0;
    port->DwellTimeMs = kDwellTimeMs;
    port->DwellWord = 0;

    // The tables are shared through the adapter, so they are emptied only for the device port;
    // setting up another kind of port leaves the peers already found in place.
    if (port->CurrentOpMode == OP_MODE_P2P_DEVICE) {
        P2pGroupTabFlush(adapter);
        P2pDiscoTabFlush(adapter);
        P2pCrednTabClear(adapter);
        P2pFillSocialChannels(adapter, port);
    }

    // Only the 7-byte prefix is in place after this, and GroupSsidLength counts just those bytes.
    std::memset(port->GroupSsid, 0, sizeof(port->GroupSsid));
    std::memcpy(port->GroupSsid, P2P_GROUP_SSID_PREFIX, sizeof(P2P_GROUP_SSID_PREFIX) - 1);
    port->GroupSsidLength = sizeof(P2P_GROUP_SSID_PREFIX) - 1;
    PortContext* port0 = adapter->Ports[0];
    // The address is port 0's, whichever port is being set up; without a port 0 the old bytes
    // stay.
    if (port0 != nullptr) std::memcpy(port->GoDeviceAddr, port0->MacAddress, 6);
    std::memset(port->GoAddrCopy, 0, sizeof(port->GoAddrCopy));

    // The intent is taken from bits 4 to 7: a WifiDirectControl of 0xE5 gives 0xE, or 14.
    port->GoIntent = static_cast<uint8_t>((port->WifiDirectControl >> 4) & 0xF);

    port->ExchangeTimeouts[0] = kExchangeTimeoutTicks;
    port->ExchangeTimeouts[1] = kExchangeTimeoutTicks;
    port->NoaActive = 0;
    port->OppPsChange = 0;
    port->NoaChange = 0;
    port->P2pHtMode = 1;

    port->ScanTimeBudgetMs = kScanTimeBudgetMs;
    port->DiscoveryMode = kDiscoveryMode;
    port->NextDiscoveryMode = kDiscoveryMode;

    port->TaskModelBytes[0] = 0;
    port->TaskModelBytes[1] = 0;
    P2pWpsReset(adapter, port);
    if (ctx != nullptr) ctx->MultiChannelFlags = 0;

    port->MachineAvailable = 1;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u Wi-Fi Direct defaults: intent %u listen %u group %u",
             port->PortNumber, port->GoIntent, port->ListenChannel, port->GroupOperatingChannel);
}

// Looks at the low byte only, so 0x129 reads as 0x29, entry 41, P2pMs_STATE_IDLE. Numbers past 45
// and gaps such as 9 both give the unknown string.
const char* decodeP2pState(uint32_t value) {
    const uint32_t v = value & 0xFF;
    if (v >= std::size(kPortStateNames) || kPortStateNames[v] == nullptr) return kUnknownState;
    return kPortStateNames[v];
}

// Unlike decodeP2pState this does not mask: 0x101 is out of range here and gives the unknown
// string instead of entry 1.
const char* decodeP2pClientState(uint32_t value) {
    if (value >= std::size(kPeerStateNames)) return kUnknownState;
    return kPeerStateNames[value];
}

// The dumps name states and addresses only: no pass phrase, PIN or
// credential byte ever reaches the trace.
void P2PPrintDiscoEntry(AdapterContext* adapter, uint32_t index) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || index >= P2P_DISCO_TAB_SIZE) return;
    const P2pDiscoEntry& e = adapter->P2pContext->DiscoTab[index];
    if (e.Valid == 0) return;
    const uint8_t* d = e.DeviceAddr;
    // The name is counted bytes, not a terminated string, so %.*s carries the length. A length
    // above P2P_NAME_MAX prints an empty name rather than reading past the field.
    DBGPRINT(DBG_P2P, DBG_LVL_INFO,
             "disco[%u] dev %02x:%02x:%02x:%02x:%02x:%02x listen %u op %u age %u cap %02x/%02x "
             "legacy %u reported %u name %.*s",
             index, d[0], d[1], d[2], d[3], d[4], d[5], e.ListenChannel, e.OpChannel, e.Age,
             e.DevCapability, e.GroupCapability, e.LegacyOnly, e.Reported,
             static_cast<int>(e.DeviceNameLength <= P2P_NAME_MAX ? e.DeviceNameLength : 0),
             reinterpret_cast<const char*>(e.DeviceName));
}

// A slot is printed whether or not it is in use, with whatever state it holds.
void P2PPrintGroupEntry(AdapterContext* adapter, uint32_t index) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || index >= P2P_GROUP_TAB_SIZE) return;
    const P2pGroupEntry& e = adapter->P2pContext->GroupTab[index];
    const uint8_t* d = e.DeviceAddr;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO,
             "group[%u] %s dev %02x:%02x:%02x:%02x:%02x:%02x role %u flags %02x config %s op %u",
             index, decodeP2pClientState(e.State), d[0], d[1], d[2], d[3], d[4], d[5], e.Role,
             e.Flags, decodeP2pConfigMethod(e.ConfigMethods), e.OpChannel);
}

// Prints port 0's states, yet the device port decides whether: nothing is printed while its
// discovery state is P2P_DISABLE, the value P2pUserConfigInit gives.
void P2PPrintState(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    const PortContext* device = adapter->P2pContext->DevicePort;
    const PortContext* port0 = adapter->Ports[0];
    if (device == nullptr || device->P2pDiscoveryState == P2P_DISABLE || port0 == nullptr) return;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port 0: discovery %s connect %s task %s intent %u listen %u",
             decodeP2pState(port0->P2pDiscoveryState), decodeP2pState(port0->P2pConnectState),
             decodeP2pState(port0->P2pTaskState), port0->GoIntent, port0->ListenChannel);
}

void P2PPrintStateOfPort(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: connect %s discovery %s", port->PortNumber,
             decodeP2pState(port->P2pConnectState), decodeP2pState(port->P2pDiscoveryState));
}
