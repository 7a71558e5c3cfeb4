// A client associating with a Wi-Fi Direct group the driver runs itself (a
// port in the group sub-state that is not the OS's group owner): whether it
// is a Wi-Fi Direct device or a legacy station, whether it still has to run
// WPS or comes with its key, what the group table and the port keep of it,
// and whether its connection waits on the station link sharing the radio.
#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_go_assoc.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint32_t kWpsIdle = 0;
constexpr uint32_t kWpsRegistrar = 5;
constexpr uint32_t kAuthOpen = 1;
constexpr uint8_t kEntryDiscoverable = 0x04;
constexpr uint8_t kDevCapDiscoverable = 0x02;
constexpr uint8_t kAbsent = 0xFF;
// The discovery state of a port that listens.
constexpr uint32_t kListening = 7;

// The state the client takes in the port's connection handling: one that
// runs WPS with the group as registrar, or one that comes with its key.
void Registrar(AdapterContext* adapter, PortContext* port) {
    port->WpsStateWord = kWpsRegistrar;
    port->P2pConnectState = P2P_WPS_REGISTRA;
    adapter->P2pContext->SecuredClient = 0;
}

void WithKey(AdapterContext* adapter, PortContext* port) {
    port->WpsStateWord = kWpsIdle;
    port->P2pConnectState = P2P_GO_ASSOC_AUTH;
    adapter->P2pContext->SecuredClient = 1;
}

uint8_t InsertOrRetry(AdapterContext* adapter, PortContext* port, const uint8_t* device,
                      uint32_t state) {
    uint8_t index = P2pGroupTabInsert(adapter, device, state, port->GoSsid, port->GoSsidLength);
    if (index >= P2P_GROUP_TAB_SIZE) {
        index = P2pGroupTabInsert(adapter, device, state, port->GoSsid, port->GoSsidLength);
    }
    return index;
}

// What the client's P2P element says of it, into its group-table record.
void Record(P2pGroupEntry& e, const P2pParsedAttributes& a, const uint8_t clientAddr[6]) {
    if (a.DevCapability != kAbsent && (a.DevCapability & kDevCapDiscoverable) != 0) {
        e.Flags |= kEntryDiscoverable;
    }
    if (a.DevCapability != kAbsent) e.DevCapability = a.DevCapability;
    if (a.GroupCapability != kAbsent) e.GroupCapability = a.GroupCapability;
    if (a.DeviceNameLength != 0) {
        e.DeviceNameLength = std::min<uint32_t>(a.DeviceNameLength, P2P_NAME_MAX);
        std::memcpy(e.DeviceName, a.DeviceName, e.DeviceNameLength);
    }
    static constexpr uint8_t kZero[6] = {};
    if (std::memcmp(a.DeviceAddr, kZero, 6) != 0) std::memcpy(e.DeviceAddr, a.DeviceAddr, 6);
    std::memcpy(e.InterfaceAddr, clientAddr, 6);
    std::memcpy(e.PrimaryDevType, a.PrimaryDevType, sizeof e.PrimaryDevType);
    e.NumSecondaryDevTypes = std::min<uint8_t>(a.NumSecondaryDevTypes, P2P_SECONDARY_TYPES_MAX);
    std::memcpy(e.SecondaryDevTypes, a.SecondaryDevTypes,
                std::min(sizeof e.SecondaryDevTypes, sizeof a.SecondaryDevTypes));
    e.ConfigMethods = a.DevInfoConfigMethods;
}

// Associated clients of the port other than its own entries.
uint32_t ClientCount(AdapterContext* adapter, PortContext* port) {
    uint32_t n = 0;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    for (const MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        if (e->InUse != 0 && e->AssocState == 2 && std::memcmp(e->Addr, port->MacAddress, 6) != 0) {
            ++n;
        }
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    return n;
}

}  // namespace

void ApAssocGoBuildAssociation(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                               uint32_t rsnLength, std::span<const uint8_t> p2pElements,
                               std::span<const uint8_t> wps) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || entry == nullptr) return;
    P2pContext* c = adapter->P2pContext;
    const uint32_t slot = entry->WlanIndex % P2P_GROUP_CLIENT_SLOTS;
    // A client with an RSN element and no WPS element comes with its key.
    const bool withKey = rsnLength != 0 && wps.empty();
    if (!p2pElements.empty()) {
        P2pParsedAttributes parsed;
        parsed.DevCapability = parsed.GroupCapability = kAbsent;
        P2pParseSubElmt(adapter, p2pElements, 1, &parsed);
        uint8_t index = P2pGroupTabSearch(adapter, parsed.DeviceAddr);
        const uint32_t state = withKey ? P2PSTATE_CLIENT_ASSOC : P2PSTATE_CLIENT_WPS;
        if (index >= P2P_GROUP_TAB_SIZE) {
            index = InsertOrRetry(adapter, port, parsed.DeviceAddr, state);
            if (withKey) {
                WithKey(adapter, port);
                // Whether a credential was handed to it changes nothing here.
                (void)P2pCrednEntrySearch(adapter, entry->Addr, nullptr);
            } else {
                Registrar(adapter, port);
            }
        } else {
            c->GroupTab[index].State = state;
            if (withKey) {
                WithKey(adapter, port);
            } else {
                Registrar(adapter, port);
            }
        }
        g->ClientIsP2p[slot] = 1;
        g->ClientState[slot] = state;
        if (index < P2P_GROUP_TAB_SIZE) Record(c->GroupTab[index], parsed, entry->Addr);
    } else {
        g->ClientIsP2p[slot] = 0;
        if (!withKey) {
            entry->AuthMode = kAuthOpen;
            Registrar(adapter, port);
            g->ClientState[slot] = P2PSTATE_NONP2P_WPS;
        } else {
            WithKey(adapter, port);
            g->ClientState[slot] = P2PSTATE_NONP2P_PSK;
            // A legacy client that got no credential from the group uses
            // the passphrase the group started with.
            if (!P2pCrednEntrySearch(adapter, entry->Addr, nullptr) &&
                g->SavedPassphraseLength != 0) {
                port->GroupPassphraseLength =
                    std::min<uint8_t>(g->SavedPassphraseLength, sizeof port->GroupPassphrase);
                std::memcpy(port->GroupPassphrase, g->SavedPassphrase, sizeof port->GroupPassphrase);
            }
            P2pGroupTabDelete(adapter, P2P_NO_ENTRY, entry->Addr);
        }
    }
    g->ConnectPending = 0;
    if (port->WpsStateWord == kWpsIdle && port->PortSubState == P2P_PORT_SUBSTATE_GO) {
        g->ConcurrentConnection = 0;
        PortContext* port0 = adapter->Ports[0];
        const bool infra = port0 != nullptr && port0 != port && MlmeCntlPortConnected(port0);
        const uint32_t clients = ClientCount(adapter, port);
        // Beside a station link the group takes at most two clients.
        const bool goOn = (clients <= 1 && !infra) || (clients <= 2 && infra);
        if (goOn) {
            g->ConcurrentConnection = 1;
            if (c->BusyWord == 0 && port->P2pDiscoveryState != kListening) g->ConnectPending = 1;
        }
    }
    port->GoStarted.store(1);
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "driver-run group on port %u: client state %u, WPS state %u",
             port->PortNumber, g->ClientState[slot], port->WpsStateWord);
}
