// The group owner a driver-run formation starts on its group port, its
// EDCA and rate checks, and the removal of one of its clients.
#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_rsn.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/irql.h"

namespace {

constexpr uint8_t kEdcaControlGoBit = 0x04;
constexpr uint32_t kConnectionConnecting = 2;
constexpr uint8_t kRateMask = 0x7F;
// The rates (500 kb/s units) a group owner's rate set is checked against.
constexpr uint8_t kBasicRates[] = {2, 4, 11, 12, 18, 22, 24, 36, 48, 72, 96, 108};

bool SocialChannel(uint8_t channel) { return channel == 1 || channel == 6 || channel == 11; }

// The Wi-Fi Direct states of a client whose group entry goes with it: none
// yet, associated, or a station that is not a Wi-Fi Direct device.
// (The owner's association code keeps these states: 32 associated, 33
// operating, 35 and 36 stations with a pass phrase or WPS.)
bool ClientEntryGoes(uint32_t state) {
    return state == 0 || state == 32 || state == 33 || state == 35 || state == 36;
}

}  // namespace

void P2pCheckGoRateSet(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    const uint8_t n = std::min<uint8_t>(port->RateSets.SupRateLen, MAX_RATE_BYTES);
    uint32_t basic = 0;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t rate = port->RateSets.SupRate[i] & kRateMask;
        if (std::find(std::begin(kBasicRates), std::end(kBasicRates), rate) != std::end(kBasicRates)) {
            ++basic;
        }
    }
    if (basic >= 2) {
        port->P2pRateSetFlags |= P2P_RATE_SET_FLAG;
        port->P2pRateValid = 1;
    } else {
        port->P2pRateSetFlags &= static_cast<uint8_t>(~P2P_RATE_SET_FLAG);
        port->P2pRateValid = 0;
    }
}

void P2pSetGoEdca(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // An access point's parameters, by access category: best effort,
    // background, video, voice.
    EdcaParm edca{};
    edca.Valid = 1;
    const uint8_t aifsn[4] = {3, 7, 1, 1};
    const uint8_t cwmin[4] = {4, 4, 3, 2};
    const uint8_t cwmax[4] = {6, 10, 4, 3};
    const uint16_t txop[4] = {0, 0, 94, 47};
    std::copy(std::begin(aifsn), std::end(aifsn), edca.Aifsn);
    std::copy(std::begin(cwmin), std::end(cwmin), edca.Cwmin);
    std::copy(std::begin(cwmax), std::end(cwmax), edca.Cwmax);
    std::copy(std::begin(txop), std::end(txop), edca.Txop);
    AsicSetEdcaParm(adapter, port, &edca, true);
}

void P2pStartGoOnPort(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if (port->PortType != PORT_TYPE_P2P_GO) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u is no group-owner port: no group started",
                 port->PortNumber);
        return;
    }
    std::memcpy(port->CurrentBssid, port->MacAddress, 6);
    std::memcpy(port->GoDeviceAddr, port->MacAddress, 6);
    std::memcpy(port->GoAddrCopy, port->MacAddress, 6);
    // WPA2 with a pass phrase and CCMP, for the pairs and the group.
    port->P2pAuthMode = static_cast<uint8_t>(AP_AUTH_RSNA_PSK);
    port->P2pPairwiseCipher = static_cast<uint8_t>(AP_CIPHER_CCMP);
    port->P2pGroupCipher = static_cast<uint8_t>(AP_CIPHER_CCMP);
    port->Cipher.AuthAlgorithm = AP_AUTH_RSNA_PSK;
    port->Cipher.UnicastCipher = AP_CIPHER_CCMP;
    port->Cipher.MulticastCipher = AP_CIPHER_CCMP;
    port->Cipher.MulticastCipherCount = 1;
    std::fill(std::begin(port->Cipher.MulticastCiphers), std::end(port->Cipher.MulticastCiphers),
              0u);
    port->Cipher.MulticastCiphers[0] = AP_CIPHER_CCMP;
    ApSetupRsnIe(adapter, port, AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP);
    P2pCheckGoRateSet(adapter, port);
    if ((port->EdcaControl & kEdcaControlGoBit) != 0) P2pSetGoEdca(adapter, port);
    port->PortSubState = P2P_PORT_SUBSTATE_GO;
    const uint8_t n = std::min<uint8_t>(port->GroupSsidLength, sizeof port->GoSsid);
    if (n != 0) {
        std::memset(port->GoSsid, 0, sizeof port->GoSsid);
        std::memcpy(port->GoSsid, port->GroupSsid, n);
        port->GoSsidLength = n;
    }
    P2pUseLastScanChannel(adapter, port);
    // The group's operating channel, as the negotiation or the autonomous
    // start fixed it; the owner's start takes its HT settings and switches
    // to it, and puts the beacon on the air.
    if (port->P2pFixedChannel != 0) port->Channel = port->P2pFixedChannel;
    const NTSTATUS status = P2pMsStartGo(adapter, port, 0);
    if (SocialChannel(port->Channel)) port->ListenChannel = port->Channel;
    port->ConnectionState = kConnectionConnecting;
    port->P2pGoStartedMark = 1;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner of port %u on channel %u: 0x%08x",
             port->PortNumber, port->Channel, static_cast<unsigned>(status));
}

void GoRemoveP2pClient(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                       const uint8_t* address) {
    if (adapter == nullptr || port == nullptr || adapter->P2pContext == nullptr) return;
    if (peer == nullptr) {
        if (address != nullptr) P2pGroupTabDelete(adapter, P2P_NO_ENTRY, address);
        return;
    }
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && adapter->MiracastMode != 0) {
        ZQCmdUpdateMiracastMode(adapter, 0);
    }
    if (port->PortNumber < MAX_PORT_NUM) adapter->PortOp[port->PortNumber].MiracastActive = 0;
    const P2pGroupState* g = P2pGroupOf(adapter, port);
    const uint32_t state =
        g != nullptr ? g->ClientState[peer->WlanIndex % P2P_GROUP_CLIENT_SLOTS] : 0;
    if (ClientEntryGoes(state)) {
        P2pGroupTabDelete(adapter, P2P_NO_ENTRY, address != nullptr ? address : peer->Addr);
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner port %u: client at WLAN index %u let go (state %u)",
             port->PortNumber, peer->WlanIndex, state);
}
