// The Wi-Fi Direct manager's decisions on a peer whose group entry changed:
// provision discovery, GO negotiation, invitation (to the group the port
// runs, or re-invoking a persistent one), device discoverability through
// the peer's group owner, and joining a group the peer owns.
#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Turns the state of one group-table entry into the next Wi-Fi Direct step towards that peer.
// P2pProcessGroupEntry dispatches on the entry's State; for a fresh or user-requested peer it
// stores a command state, and P2pConnectToEntry reads that back to choose between GO negotiation,
// an invitation and formation as a client. The command state therefore has to be written before
// P2pConnectToEntry runs, which otherwise sends nothing. The steps share the entry's State and
// Role, the port's P2pConnectState and the persistent-profile table.
constexpr uint32_t kPersistentAllowed = 0x4;   // configuration word bit 2
constexpr uint8_t kGroupCapPersistent = 0x02;  // the peer's group capability bit 1
constexpr uint8_t kDevCapInvitation = 0x20;
constexpr uint8_t kInviteFlagPersistent = 0x01;
// A profile's role describes this device's side and goes unchanged into P2PMakeInviteReq, which is
// also given 1 for an owner and 2 for a client of a running group. An entry's Role describes the
// peer, so the two numbers are opposite for the same group.
constexpr uint8_t kProfileRoleOwner = 1;
constexpr uint8_t kProfileRolePeerOwner = 2;

// The functions below rely on this check for more than the index: a non-null result also proves
// that the adapter and its P2pContext exist, so they use both without testing again.
P2pGroupEntry* EntryAt(AdapterContext* adapter, uint8_t index) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || index >= P2P_GROUP_TAB_SIZE) {
        return nullptr;
    }
    return &adapter->P2pContext->GroupTab[index];
}

// Two neighbouring connect states count as idle, P2P_CONNECT_IDLE and the value after it.
// Renumbering the states must keep that neighbour free for this use.
bool Idle(const PortContext* port) {
    return port->P2pConnectState == P2P_CONNECT_IDLE ||
           port->P2pConnectState == P2P_CONNECT_IDLE + 1;
}

// The port runs a group: it owns one (its group port is in sub-state 3)
// or is a client of one.
bool RunsGroup(AdapterContext* adapter, PortContext* port) {
    // Ownership is read from the group port and the client state from the port passed in, because
    // the two may be different ports.
    return P2pGroupPortOf(adapter, port)->PortSubState == P2P_PORT_SUBSTATE_GO ||
           port->P2pConnectState == P2P_I_AM_CLIENT_OP;
}

// Any index outside the table means "no profile". P2P_NO_PROFILE has to stay outside it, since
// P2pSendInvitation picks its kind of invitation by this test.
bool ProfileValid(uint8_t profile) { return profile < P2P_PERST_TAB_SIZE; }

bool PersistentAllowed(const PortContext* port) {
    return (port->WifiDirectControl & kPersistentAllowed) != 0;
}

void ClearPendingPeer(PortContext* port) {
    std::memset(port->P2pPendingPeerAddr, 0, sizeof port->P2pPendingPeerAddr);
    port->P2pPendingPeerIndex = P2P_NO_ENTRY;
}

// A provision discovery request to the entry's device with the next
// dialog token; the entry waits for the answer when a method was chosen.
void SendProvision(AdapterContext* adapter, PortContext* port, P2pGroupEntry& e) {
    // The token is eight bits wide and skips 0 on wrapping: after 255 the sum becomes 0 and 1 is
    // sent instead.
    uint8_t token = static_cast<uint8_t>(e.DialogToken + 1);
    if (token == 0) token = 1;
    e.DialogToken = token;
    const uint16_t method =
        P2pProvisionMethodFor(port->P2pVersion, port->P2pDevPassId, port->ConfigMethods,
                              e.ConfigMethods);
    P2PSendProvisionReq(adapter, method != 0 ? method : e.ConfigMethods, token, e.DeviceAddr,
                        nullptr, port);
    // With no method chosen the request carries the peer's whole method mask and State is left
    // alone here, so an entry still in the provision command state gets another request, with the
    // next token, when it is processed again.
    if (method != 0) e.State = P2PSTATE_SENT_PROVISION_REQ;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "provision discovery (token %u) with method 0x%04x", token,
             method);
}

}  // namespace

uint16_t P2pProvisionMethodFor(uint8_t version, uint16_t devPassId, uint16_t ownMethods,
                               uint16_t peerMethods) {
    // For the newer version devPassId and peerMethods play no part. The switch compares the whole
    // mask, so exactly one own method must be set: display together with push button gives 0.
    if (version >= P2P_VERSION_NEW) {
        // This device's own method decides the peer's part.
        switch (ownMethods) {
            case WPS_CONFIG_DISPLAY: return WPS_CONFIG_KEYPAD;
            case WPS_CONFIG_PUSHBUTTON: return WPS_CONFIG_PUSHBUTTON;
            case WPS_CONFIG_KEYPAD: return WPS_CONFIG_DISPLAY;
            default: return 0;
        }
    }
    // Older versions start from the device password ID and accept a method only if the peer offers
    // it. P2P_DEV_PASS_ID_NONE tries display, then label, then keypad; the other IDs name one
    // method and give 0 rather than falling back to another.
    const auto offers = [peerMethods](uint16_t m) { return (peerMethods & m) != 0; };
    switch (devPassId) {
        case P2P_DEV_PASS_ID_NONE:
            if (offers(WPS_CONFIG_DISPLAY)) return WPS_CONFIG_DISPLAY;
            if (offers(WPS_CONFIG_LABEL)) return WPS_CONFIG_LABEL;
            if (offers(WPS_CONFIG_KEYPAD)) return WPS_CONFIG_KEYPAD;
            return 0;
        case 1: return offers(WPS_CONFIG_DISPLAY) ? WPS_CONFIG_DISPLAY : 0;
        case 4: return offers(WPS_CONFIG_PUSHBUTTON) ? WPS_CONFIG_PUSHBUTTON : 0;
        case 5: return offers(WPS_CONFIG_KEYPAD) ? WPS_CONFIG_KEYPAD : 0;
        default: return 0;
    }
}

uint8_t P2pSendInvitation(AdapterContext* adapter, PortContext* port, const uint8_t* deviceAddr,
                          uint8_t profileIndex, uint8_t entryIndex) {
    P2pGroupEntry* e = EntryAt(adapter, entryIndex);
    if (e == nullptr || port == nullptr || deviceAddr == nullptr) return 0;
    PortContext* group = P2pGroupPortOf(adapter, port);
    uint32_t length = 0;
    if (!ProfileValid(profileIndex)) {
        // An invitation to the group the port runs, as its owner or client.
        const bool owner = group->PortSubState == P2P_PORT_SUBSTATE_GO;
        // Both conditions apply only to an invitation into a running group; re-invoking a profile
        // further down does not look at the peer's invitation capability.
        if ((e->DevCapability & kDevCapInvitation) == 0 ||
            !(owner || port->P2pConnectState == P2P_I_AM_CLIENT_OP)) {
            DBGPRINT(DBG_P2P, DBG_LVL_INFO, "no invitation: peer capability 0x%02x, %s",
                     e->DevCapability, owner ? "owner" : "no group");
            return 0;
        }
        P2PMakeInviteReq(adapter, group, owner ? 1 : 2, 0, deviceAddr, &length);
        // The length written by P2PMakeInviteReq is the only sign of success: 0 makes the caller
        // leave P2pConnectState as it was.
        return length != 0 ? 1 : 0;
    }
    // Re-invoke a persistent group: the profile becomes the port's group.
    P2pPerstCopyToPort(adapter, port, profileIndex);
    const P2pPerstEntry& p = adapter->P2pContext->PerstTab[profileIndex];
    // P2pPerstCopyToPort was given only this port, so a separate group port needs the SSID copied
    // over. When both are the same port the copy is skipped, as memcpy must not work on
    // overlapping memory.
    if (group != port) {
        std::memcpy(group->GroupSsid, port->GroupSsid, sizeof group->GroupSsid);
        group->GroupSsidLength = port->GroupSsidLength;
    }
    // The profile's role is turned round for the entry: profile role 2, the peer owned the group,
    // gives entry Role 1, and profile role 1 gives entry Role 2.
    if (p.Role == kProfileRolePeerOwner) {
        e->Role = 1;
        e->State = P2PSTATE_GO_WPS;
        std::memcpy(port->GoDeviceAddr, p.PeerDeviceAddr, 6);
    } else if (p.Role == kProfileRoleOwner) {
        e->Role = 2;
        e->State = P2PSTATE_CLIENT_WPS;
    }
    P2PMakeInviteReq(adapter, port, p.Role, kInviteFlagPersistent, deviceAddr, &length);
    if (length == 0) return 0;
    // Replaces the WPS state set above once the request is out; the entry's Role is what still
    // tells which side owns the group.
    e->State = P2PSTATE_SENT_INVITE_REQ;
    return 1;
}

bool P2pSendGoDiscoRequest(AdapterContext* adapter, PortContext* port, const uint8_t* goDeviceAddr,
                           uint8_t goEntryIndex) {
    P2pGroupEntry* owner = EntryAt(adapter, goEntryIndex);
    if (owner == nullptr || port == nullptr || goDeviceAddr == nullptr) return false;
    // The client to reach through its owner: the last one asked for.
    const P2pGroupEntry* client = nullptr;
    // Scans from the top of the table down, so the highest index wins: with entries 2 and 5 both
    // marked, 5 is used, whichever was marked first. The index is signed so that the loop can end
    // below 0.
    for (int i = static_cast<int>(P2P_GROUP_TAB_SIZE) - 1; i >= 0 && client == nullptr; --i) {
        const P2pGroupEntry& c = adapter->P2pContext->GroupTab[i];
        if (c.State == P2PSTATE_CLIENT_DISCO_COMMAND) client = &c;
    }
    if (client == nullptr) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "device discoverability: no client asked for");
        return false;
    }
    const uint8_t zero[6] = {};
    // An all-zero interface address means none is known yet, and the owner's device address stands
    // in as BSSID.
    const uint8_t* bssid =
        std::memcmp(owner->InterfaceAddr, zero, 6) != 0 ? owner->InterfaceAddr : goDeviceAddr;
    uint32_t length = 0;
    P2PSendDevDiscoReq(adapter, port, goDeviceAddr, bssid, client->DeviceAddr, &length);
    return length != 0;
}

void P2pJoinViaGoDiscoverability(AdapterContext* adapter, uint8_t entryIndex) {
    P2pGroupEntry* e = EntryAt(adapter, entryIndex);
    PortContext* port0 = adapter != nullptr ? adapter->Ports[0] : nullptr;
    if (e == nullptr || port0 == nullptr || !Idle(port0)) return;
    P2pGroupEntry* owner = EntryAt(adapter, e->OwningGoEntry);
    // Client and owner are marked as a pair, and only while the owner is in P2PSTATE_DISCOVERY_GO.
    // The request goes out later, when P2pConnectToEntry meets the owner's entry with roleFlag 1
    // and P2pSendGoDiscoRequest looks up the marked client.
    if (owner != nullptr && owner->State == P2PSTATE_DISCOVERY_GO) {
        e->State = P2PSTATE_CLIENT_DISCO_COMMAND;
        owner->State = P2PSTATE_GO_DISCO_COMMAND;
    }
    port0->DiscoveryTickCounter = 0;
    P2pEnterIdleState(adapter, port0, 0, 2);
}

bool P2pJoinGroupOfEntry(AdapterContext* adapter, PortContext* port, uint8_t entryIndex) {
    P2pGroupEntry* e = EntryAt(adapter, entryIndex);
    if (e == nullptr || port == nullptr) return false;
    if (!Idle(port)) {
        if (port->P2pConnectState != P2P_I_AM_CLIENT_OP) {
            DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "join of entry %u in connect state %u: not now",
                     entryIndex, port->P2pConnectState);
        }
        return false;
    }
    // The length comes from the peer's entry, so it is capped once here and the same value serves
    // each SSID copy below.
    const uint8_t n = std::min<uint8_t>(e->SsidLength, P2P_SSID_MAX);
    // An exact comparison, not a bit test: a mask holding both methods does not count as
    // provisioned.
    const bool provisioned =
        e->ConfigMethods == WPS_CONFIG_DISPLAY || e->ConfigMethods == WPS_CONFIG_PUSHBUTTON;
    // Here false means that no join was started, though the port has taken over the entry's SSID;
    // its connect state and the group port stay untouched.
    if (port->P2pVersion < P2P_VERSION_NEW || (e->Flags & P2P_ENTRY_INVITED) == 0 || !provisioned) {
        std::memcpy(port->GroupSsid, e->Ssid, n);
        port->GroupSsidLength = n;
        return false;
    }
    // Invited to the group and provisioned: join it as a client.
    PortContext* group = P2pGroupPortOf(adapter, port);
    const uint8_t zero[6] = {};
    const uint8_t* goAddr =
        std::memcmp(e->InterfaceAddr, zero, 6) != 0 ? e->InterfaceAddr : e->GoDeviceAddr;
    // Connect state, owner address, SSID and channel are all stored before P2pStartGroupFormation,
    // which receives just the port and the entry index.
    port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_CLIENT;
    e->State = P2PSTATE_GO_WPS;
    std::memcpy(group->CurrentBssid, goAddr, 6);
    std::memcpy(port->GoAddrCopy, goAddr, 6);
    std::memcpy(port->GroupSsid, e->Ssid, n);
    port->GroupSsidLength = n;
    std::memcpy(group->GroupSsid, e->Ssid, n);
    group->GroupSsidLength = n;
    port->P2pFixedChannel = e->OpChannel;
    P2pStartGroupFormation(adapter, port, entryIndex);
    e->Flags |= P2P_ENTRY_LOCKED;
    return true;
}

void P2pConnectToEntry(AdapterContext* adapter, PortContext* port, uint8_t roleFlag,
                       uint8_t entryIndex) {
    P2pGroupEntry* e = EntryAt(adapter, entryIndex);
    if (e == nullptr || port == nullptr) return;
    const bool command = e->State == P2PSTATE_INVITE_COMMAND || e->State == P2PSTATE_CONNECT_COMMAND;
    const uint8_t profile = P2pPerstLookup(adapter, e->DeviceAddr);
    const bool peerPersistent = (e->GroupCapability & kGroupCapPersistent) != 0;
    // With roleFlag 1 a command state leads straight to formation as a client, without looking at
    // the entry's Role or at whether the port is idle.
    if (roleFlag == 1) {
        if (command) {
            port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_CLIENT;
            P2pStartGroupFormation(adapter, port, entryIndex);
        } else if (e->State == P2PSTATE_GO_DISCO_COMMAND) {
            P2pSendGoDiscoRequest(adapter, port, e->DeviceAddr, entryIndex);
        }
    } else if (command) {
        if (RunsGroup(adapter, port)) {
            // All three conditions are needed to re-invoke the profile; if one fails,
            // P2P_NO_PROFILE makes P2pSendInvitation invite the peer into the running group
            // instead.
            const bool persistent = ProfileValid(profile) && PersistentAllowed(port) && peerPersistent;
            if (P2pSendInvitation(adapter, port, e->DeviceAddr, persistent ? profile : P2P_NO_PROFILE,
                                  entryIndex) == 1) {
                port->P2pConnectState = P2P_INVITE;
            }
        } else if (e->Role == 1) {
            port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_CLIENT;
            P2pStartGroupFormation(adapter, port, entryIndex);
        } else if (Idle(port)) {
            // The persistence test in the middle binds older versions only. With a valid profile,
            // no answered negotiation and a peer lacking the persistent bit, an older version
            // negotiates while a newer one sends the invitation.
            const bool negotiate =
                !ProfileValid(profile) ||
                (port->P2pVersion < P2P_VERSION_NEW && (!PersistentAllowed(port) || !peerPersistent)) ||
                (e->Flags & P2P_ENTRY_GONEG_ANSWERED) != 0;
            if (negotiate) {
                P2pSendGoNegRequest(adapter, port, e->DeviceAddr, entryIndex);
            } else if (P2pSendInvitation(adapter, port, e->DeviceAddr, profile, entryIndex) == 1) {
                port->P2pConnectState = P2P_INVITE;
            }
        }
    }
    // Reached on each path past the null check, even when nothing was sent.
    port->ExchangeCounters[0] = 0;
}

bool P2pProcessGroupEntry(AdapterContext* adapter, PortContext* port, uint8_t roleFlag,
                          uint8_t entryIndex) {
    P2pGroupEntry* e = EntryAt(adapter, entryIndex);
    if (e == nullptr || port == nullptr) return false;
    const uint8_t profile = P2pPerstLookup(adapter, e->DeviceAddr);
    // Tested first, so a pending provision command wins over a user's connect request on the port.
    if (e->State == P2PSTATE_PROVISION_COMMAND) {
        SendProvision(adapter, port, *e);
        P2pUseLastScanChannel(adapter, port);
        return true;
    }
    if (e->State == P2PSTATE_DISCOVERY || port->P2pConnectRequest == P2P_CONNECT_REQUEST_USER) {
        if (RunsGroup(adapter, port) && (e->Flags & P2P_ENTRY_GONEG_ANSWERED) == 0) {
            e->State = P2PSTATE_INVITE_COMMAND;
        } else {
            // True tells the caller that the state was handled, not that a frame went out: a busy
            // port or a peer with Role 1 leaves the entry unchanged.
            if (!Idle(port) || e->Role == 1) return true;
            e->State = P2PSTATE_CONNECT_COMMAND;
        }
        P2pUseLastScanChannel(adapter, port);
        ClearPendingPeer(port);
        P2pConnectToEntry(adapter, port, roleFlag, entryIndex);
        return true;
    }
    if (e->State == P2PSTATE_DISCOVERY_GO || e->State == P2PSTATE_SENT_PROVISION_REQ) {
        if (port->P2pVersion >= P2P_VERSION_NEW) P2pJoinGroupOfEntry(adapter, port, entryIndex);
        // A join started just above has moved State to P2PSTATE_GO_WPS, so this test also keeps an
        // invitation from being sent on top of it.
        if (e->State != P2PSTATE_DISCOVERY_GO || !PersistentAllowed(port)) return true;
        if ((e->GroupCapability & kGroupCapPersistent) != 0) {
            // A persistent peer without a stored profile gets no frame here; a peer whose group is
            // not persistent gets a provision request instead.
            if (ProfileValid(profile)) {
                e->State = P2PSTATE_INVITE_COMMAND;
                P2pUseLastScanChannel(adapter, port);
                ClearPendingPeer(port);
                if (P2pSendInvitation(adapter, port, e->DeviceAddr, profile, entryIndex) == 1) {
                    port->P2pConnectState = P2P_INVITE;
                }
            }
        } else {
            SendProvision(adapter, port, *e);
        }
        return true;
    }
    if (e->State == P2PSTATE_DISCOVERY_CLIENT) {
        ClearPendingPeer(port);
        P2pJoinViaGoDiscoverability(adapter, entryIndex);
        return true;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "group entry %u in state %u: nothing to do", entryIndex,
             e->State);
    return false;
}
