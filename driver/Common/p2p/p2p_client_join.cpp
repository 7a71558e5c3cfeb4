// A Wi-Fi Direct client port's join of its group owner: the owner's entry
// in the MAC table, whether the owner's channel can be had beside the
// station link, whether the owner's beacon lets the join go on, and what
// the client port takes over at link up.
#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/wdievent_platform.h"

namespace {

// This minimum also keeps the subspan past the 12 fixed bytes inside the frame.
constexpr uint32_t kMinBeaconBody = 37;
constexpr uint32_t kFixedFields = 12;  // timestamp, interval, capability
constexpr uint32_t kNdisVersionJoinChecks = 0x6001E;
constexpr uint8_t kGroupCapFormation = 0x40;
constexpr uint8_t kChannelChangeAllowed = 0x2;
constexpr uint32_t kConnectionConnecting = 2;
constexpr uint32_t kCallerJoin = 0x10126;

bool ClientPort(const PortContext* port) {
    return port != nullptr && port->InUse != 0 && port->PortType == PORT_TYPE_P2P_CLIENT;
}

}  // namespace

// Folds the ways of having no entry (no port, port 0, another port type, or nothing in the MAC
// table for the role) into P2P_NO_CLIENT_WCID, so callers test for one value.
uint8_t P2pGetClientWcid(AdapterContext*, PortContext* port) {
    if (port == nullptr || port->PortNumber == 0 || port->PortType != PORT_TYPE_P2P_CLIENT) {
        return P2P_NO_CLIENT_WCID;
    }
    const uint8_t index = MlmeSyncMacTabRoleTypeToWlanIdx(port, WLAN_ROLE_P2P_CLIENT);
    return index == MAC_NO_WLAN_INDEX ? P2P_NO_CLIENT_WCID : index;
}

// Returns false only when the join must be given up: port 0 is connected with its control machine
// idle, its channel change bit is clear, and the channels differ. With the station on 36, a join
// on 36 goes on and one on 6 is abandoned. Without such a station link the answer is true.
bool P2pJoinChannelCheck(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return true;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr || port0 == port || !MlmeCntlPortConnected(port0) ||
        port0->CntlMachine.CurrState != CntlStateIdle) {
        return true;
    }
    const bool sameChannel = port->Channel == port0->PortCentralChannel;
    if ((port0->P2pLinkChannelChange & kChannelChangeAllowed) == 0) {
        if (!sameChannel) {
            DBGPRINT(DBG_P2P, DBG_LVL_WARN,
                     "client port %u joins on channel %u beside the station's %u: abandoned",
                     port->PortNumber, port->Channel, port0->PortCentralChannel);
            return false;
        }
        return true;
    }
    // With the bit set both cases go on, but a matching channel uses the permission up: the bit is
    // cleared and P2pChannelLock is set. On a different channel the bit stays.
    if (sameChannel) {
        port0->P2pLinkChannelChange &= static_cast<uint8_t>(~kChannelChangeAllowed);
        port->P2pChannelLock = 1;
    }
    return true;
}

// True lets the join go on, false holds it. The early exits for null arguments, short frames,
// lower NDIS versions and other BSSIDs return true without touching P2pJoinResult, so that field
// may still carry an earlier frame's verdict.
bool P2pMlmeSyncPeerBeaconAtJoinAction(AdapterContext* adapter, PortContext* port,
                                       std::span<const uint8_t> frame, const uint8_t* bssid,
                                       bool beacon, bool goAhead) {
    if (adapter == nullptr || port == nullptr || bssid == nullptr) return true;
    if (frame.size() < MGMT_HEADER_LENGTH + kMinBeaconBody) return true;
    // What the target says of Wi-Fi Direct beside it: a Manageability
    // attribute names its BSS and gives the bitmap (0xFF stays: none seen).
    if (P2pGroupState* g = P2pGroupOf(adapter, port); g != nullptr) {
        g->Manageability = 0xFF;
        uint8_t count = 0;
        uint8_t bitmap = 0xFF;
        P2pParseManageabilityIE(adapter, port, frame.subspan(MGMT_HEADER_LENGTH + kFixedFields),
                                &count, &bitmap);
        // ManagedBssid is written only along with a real bitmap. While Manageability is 0xFF, the
        // address there does not come from this frame.
        if (bitmap != 0xFF) {
            std::memcpy(g->ManagedBssid, bssid, 6);
            g->Manageability = bitmap;
        }
        g->ManagedAttributeCount = count;
    }
    if (AdapterNdisVersion(adapter) < kNdisVersionJoinChecks ||
        std::memcmp(bssid, adapter->ConnectAttempt.TargetBssid, 6) != 0) {
        return true;
    }
    P2pParsedAttributes a;
    P2pParseSubElmt(adapter, frame.subspan(MGMT_HEADER_LENGTH + kFixedFields), beacon ? 1 : 0, &a);
    if (!ClientPort(port)) {
        port->P2pJoinResult = 1;
        return true;
    }
    bool formation = (a.GroupCapability & kGroupCapFormation) != 0;
    const uint8_t disco = P2pDiscoTabSearch(adapter, nullptr, bssid, nullptr);
    // The frame may lack the bit while the owner's record from discovery has it, so either source
    // is enough. An index at or past P2P_DISCO_TAB_SIZE means no record and must not be used on
    // the table.
    if (!formation && disco < P2P_DISCO_TAB_SIZE) {
        formation = (adapter->P2pContext->DiscoTab[disco].GroupCapability & kGroupCapFormation) != 0;
    }
    if (port->P2pJoinIndicateConnection == 0) {
        port->P2pJoinResult = 1;
        return true;
    }
    // An owner still in formation is waited for when the port asks for it.
    const bool ready = port->P2pJoinWaitFormation == 0 || formation;
    // A port that waits for formation and finds the bit in neither place gets 0 even with goAhead
    // set; a port that does not wait depends on goAhead alone.
    port->P2pJoinResult = ready && goAhead ? 1 : 0;
    if (port->P2pJoinResult == 1) {
        const ConnectAttempt& attempt = adapter->ConnectAttempt;
        PlatformIndicateConnectionStart(adapter, port, adapter->DesiredBssType, bssid,
                                        &port->DesiredSsidRecord, attempt.DesiredSsidLen,
                                        kCallerJoin);
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "client port %u: owner's %s %s the join", port->PortNumber,
             beacon ? "beacon" : "probe response", port->P2pJoinResult ? "lets go on" : "holds");
    return port->P2pJoinResult == 1;
}

// Copies the connect attempt into the port first, then the rates into the owner's MAC table entry.
// The port part stands even when no entry is found, so a missing entry costs only the rates.
void P2pCopySettingsWhenLinkup(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || !ClientPort(port)) return;
    const bool linking = port->ConnectionState >= kConnectionConnecting || MlmeCntlPortConnected(port);
    if (!linking) return;
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    const uint8_t ssidLength = std::min<uint8_t>(attempt.DesiredSsidLen, sizeof port->CurrSsid);
    std::memcpy(port->CurrSsid, attempt.DesiredSsid, ssidLength);
    port->CurrSsidLen = ssidLength;
    std::memcpy(port->CurrentBssid, attempt.TargetBssid, 6);
    port->LinkCapability = attempt.CapabilityInfo;
    const uint8_t wcid = P2pGetClientWcid(adapter, port);
    MacTableEntry* owner =
        wcid == P2P_NO_CLIENT_WCID ? nullptr : MlmeSyncMacTabMatchedWlanIdx(port, wcid);
    if (owner == nullptr) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "client port %u link up: no owner entry", port->PortNumber);
        return;
    }
    // Supported and extended rates in one set of at most 12.
    const uint32_t total = uint32_t{attempt.SupRateLen} + attempt.ExtRateLen;
    // Eight supported and four extended rates fill the 12 bytes exactly; eight and five make 13,
    // and then the entry gets an empty set rather than a cut one.
    if (total > sizeof owner->SupRate) {
        std::memset(owner->SupRate, 0, sizeof owner->SupRate);
        owner->SupRateLen = 0;
        return;
    }
    std::memcpy(owner->SupRate, attempt.SupRate, attempt.SupRateLen);
    std::memcpy(owner->SupRate + attempt.SupRateLen, attempt.ExtRate, attempt.ExtRateLen);
    owner->SupRateLen = static_cast<uint8_t>(total);
}
