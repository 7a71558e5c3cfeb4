// The driver's answers to a peer's Wi-Fi Direct public action frames on a
// port the OS does not run Wi-Fi Direct on, and the decisions they take.
#include "driver/Common/p2p/p2p_formation.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_vendor_action.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/clock.h"

namespace {

// Takes a peer's Wi-Fi Direct public action frame from dispatch by subtype to the change of state
// it causes. P2PPublicAction picks a handler, which has Read check and parse the frame, looks the
// peer up in the group table, decides, and updates the peer's entry and the port. Handlers of
// answers go through Awaited first, so P2pAwaitAnswer must have recorded the request beforehand. A
// wait that runs out travels through the timer callback and the MLME queue to
// P2pAnswerWaitTimeout, which undoes the request's state. The group table, the port's
// P2pConnectState and its single wait are shared, so changing one step affects the others.
constexpr uint8_t kGroupCapIntraBss = 0x08;
constexpr uint8_t kGroupCapFormation = 0x40;
constexpr uint32_t kIntraBssControlBit = 0x8000;
constexpr uint8_t kOpModeConcurrent = 3;

// One received frame as the handlers see it. The frame span and the sender pointer refer to the
// queue element's body, so a Received must not outlive its element.
struct Received {
    PortContext* port = nullptr;
    std::span<const uint8_t> frame;
    const uint8_t* sender = nullptr;
    // The dialog token, which pairs a request with its answer: responses carry it back, and
    // Awaited compares it.
    uint8_t token = 0;
    P2pParsedAttributes attrs{};
};

// The port and the frame's fixed part; false for a frame shorter than it.
bool Read(AdapterContext* adapter, MlmeQueueElement* element, Received* out) {
    // The check of P2pContext here is what lets the handlers and EntryAt use the group table
    // without checking again. A handler must therefore call Read before it touches the table.
    if (adapter == nullptr || element == nullptr || adapter->P2pContext == nullptr) return false;
    out->port = MlmePortOf(adapter, element);
    // The stated length is capped at the largest MLME message, so an oversized BodyLength cannot
    // stretch the span.
    const uint32_t length = std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN);
    out->frame = std::span<const uint8_t>(element->Body, length);
    // This has to come before the token is read and before subspan, whose offset must not lie past
    // the end of the span. A frame of exactly the fixed length passes and has an empty attribute
    // part.
    if (out->port == nullptr || length < P2P_PA_FIXED_LENGTH) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "Wi-Fi Direct public action of %u bytes dropped", length);
        return false;
    }
    // The transmitter address of an 802.11 management header: 2 bytes of frame control, 2 of
    // duration and 6 of receiver address come before it.
    out->sender = element->Body + 10;
    out->token = element->Body[P2P_PA_TOKEN_OFFSET];
    P2pParseSubElmt(adapter, out->frame.subspan(P2P_PA_FIXED_LENGTH), 0, &out->attrs);
    return true;
}

// The mask has one bit per attribute id, so an id must be below 32. Callers need it to tell an
// absent attribute from a present one whose value is 0, such as a status of success.
bool Seen(const P2pParsedAttributes& a, uint8_t id) { return (a.Seen & (1u << id)) != 0; }

// A Wi-Fi Direct device can transmit from an interface address that differs from its device
// address. The address in the device info attribute is therefore preferred as the table key, and
// the transmitter is the fallback when the peer sent none.
const uint8_t* DeviceAddrOf(const Received& r) {
    return Seen(r.attrs, P2P_ATTR_DEVICE_INFO) ? r.attrs.DeviceAddr : r.sender;
}

// A failed search or insertion shows as an index at or past the table size, and this turns it into
// nullptr. Callers can pass a search result straight in and test just the pointer.
P2pGroupEntry* EntryAt(AdapterContext* adapter, uint8_t index) {
    return index < P2P_GROUP_TAB_SIZE ? &adapter->P2pContext->GroupTab[index] : nullptr;
}

// A longer name is cut to P2P_NAME_MAX. No terminating zero is written, so the name has to be read
// together with its length.
void TakeName(P2pGroupEntry& e, const P2pParsedAttributes& a) {
    const uint8_t n = std::min<uint8_t>(a.DeviceNameLength, P2P_NAME_MAX);
    std::memcpy(e.DeviceName, a.DeviceName, n);
    e.DeviceNameLength = n;
}

// The peer's entry, inserted in state 1 with its name and methods when new.
uint8_t FindOrInsert(AdapterContext* adapter, const uint8_t* device, const P2pParsedAttributes& a) {
    // An entry that already exists comes back unchanged, even if the frame carries a newer name or
    // other methods; a caller that wants those stored does it itself. With no room in the table
    // the result is P2P_NO_ENTRY, which EntryAt maps to nullptr.
    uint8_t index = P2pGroupTabSearch(adapter, device);
    if (index >= P2P_GROUP_TAB_SIZE) {
        index = P2pGroupTabInsert(adapter, device, P2PSTATE_DISCOVERY, nullptr, 0);
        P2pGroupEntry* e = EntryAt(adapter, index);
        if (e == nullptr) return P2P_NO_ENTRY;
        TakeName(*e, a);
        e->ConfigMethods = a.DevInfoConfigMethods;
    }
    return index;
}

// Records the reason and raises the flag, nothing else. Entry and port states are the caller's to
// reset, and a second failure overwrites the reason of the first.
void Fail(PortContext* port, uint32_t reason) {
    port->P2pFailureReason = reason;
    port->P2pFailurePending = 1;
}

// Failure reasons of the statuses 11, 7 and 3.
void FailByStatus(PortContext* port, uint8_t status) {
    // Other statuses leave the failure fields as they were. P2P_STATUS_BOTH_INTENT_15 is one of
    // them, which is why the response handler raises reason 1 for it separately.
    if (status == P2P_STATUS_REJECTED_BY_USER) Fail(port, 7);
    if (status == P2P_STATUS_NO_COMMON_CHANNEL) Fail(port, 2);
    if (status == P2P_STATUS_LIMIT_REACHED) Fail(port, 6);
}

// GoIntent can hold values outside the negotiable range of 0 to 15, P2P_GO_INTENT_AUTONOMOUS being
// a special setting of it. Whatever is above 15 counts as 15 in the comparison with the peer.
uint8_t OwnIntent(const PortContext* port) { return std::min<uint8_t>(port->GoIntent, 15); }

// Whether a received answer is the one the port waits for: its subtype,
// from the peer the request went to, with the request's token. The wait
// ends with it.
bool Awaited(PortContext* port, uint8_t subtype, const Received& r) {
    // Subtype, transmitter and token must all match. A mismatch leaves the wait and its timer
    // running, so a stray frame cannot end an exchange that is still open.
    if (port->P2pAwaitSubtype != subtype || std::memcmp(port->P2pAwaitPeer, r.sender, 6) != 0 ||
        port->P2pAwaitToken != r.token) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO,
                 "Wi-Fi Direct answer %u (token %u) not awaited from that peer: dropped", subtype,
                 r.token);
        return false;
    }
    // Clearing the subtype makes a repeated copy of the same answer fail the test above. It also
    // disarms a time-out that is already in the MLME queue, since P2pAnswerWaitTimeout returns
    // when no subtype is awaited.
    port->P2pAwaitSubtype = P2P_NO_AWAITED_SUBTYPE;
    PlatformCancelTimer(&port->P2pAnswerWaitTimer, nullptr);
    return true;
}

// A GO negotiation with another peer than the sender is under way: this
// port waits for that peer's response or confirmation.
bool NegotiatingWithOther(const PortContext* port, const Received& r) {
    // Waits for invitation, provision or discoverability answers do not count, so a negotiation
    // request may still be handled during those. The awaited address is compared with both the
    // transmitter and the device address, because the same peer may be known by either.
    const uint8_t w = port->P2pAwaitSubtype;
    return (w == P2P_PA_GO_NEG_RSP || w == P2P_PA_GO_NEG_CONFIRM) &&
           std::memcmp(port->P2pAwaitPeer, r.sender, 6) != 0 &&
           std::memcmp(port->P2pAwaitPeer, DeviceAddrOf(r), 6) != 0;
}

// The response to a GO negotiation request, sent from an MLME block;
// true when it went out.
bool SendGoNegoResponse(AdapterContext* adapter, PortContext* port, const Received& r,
                        uint16_t devPassId, uint8_t status) {
    // The block belongs to this function until it is handed to NdisCommonHifMiniportMMRequest. It
    // is freed here when no frame could be built, and not touched again after the hand-over.
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, 0x6402, &block) != STATUS_SUCCESS || block == nullptr) {
        return false;
    }
    uint32_t length = 0;
    // The peer's intent byte is passed whole, with the tie-breaker in bit 0, not shifted down to
    // the bare intent.
    P2PMakeGONegoRsp(adapter, port, r.sender, devPassId, r.token, r.attrs.GoIntent, status,
                     std::span<uint8_t>(block, MAX_MLME_MSG_LEN), &length);
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        return false;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "GO negotiation response, status %u", status);
    NdisCommonHifMiniportMMRequest(adapter, block, length, 0);
    return true;
}

// Why a GO negotiation response of status 0 cannot lead to a group: 4 for
// a missing or invalid intent, or no operating channel from a peer that
// is to own the group; 9 for two intents of 15; 7 without a channel in
// common. 0 when it can.
uint8_t ResponseRefusal(AdapterContext* adapter, PortContext* port, const P2pParsedAttributes& a) {
    // The intent sits in the upper seven bits and the tie-breaker in bit 0: 0x0F is intent 7 with
    // the bit set, 0x1E is intent 15 without it. A byte of 0x20 gives 16 and is refused on the
    // next line.
    const uint8_t peer = a.GoIntent >> 1;
    if (!Seen(a, P2P_ATTR_GO_INTENT) || peer > 15) return P2P_STATUS_INVALID_PARAMS;
    const uint8_t own = OwnIntent(port);
    if (own == 15 && peer == 15) return P2P_STATUS_BOTH_INTENT_15;
    if (!P2pPeerChannelListUsable(adapter, a.ChannelList)) return P2P_STATUS_NO_COMMON_CHANNEL;
    // The same rule as in P2pResolveGoRole, and the two must stay in step. With an own intent of
    // 7, a byte of 0x10 (intent 8) or 0x0F (7 with the bit) makes the peer the owner, while 0x0E
    // (7 without it) leaves the group to this device.
    const bool peerOwns = peer > own || (peer == own && (a.GoIntent & 1) != 0);
    if (peerOwns) {
        // The channel matters when the peer owns the group, because this device then has to follow
        // it there. When this device is the owner it uses its own GroupOperatingChannel, and a
        // missing channel from the peer is no obstacle.
        if (!Seen(a, P2P_ATTR_OP_CHANNEL) || a.OpChannel == 0) return P2P_STATUS_INVALID_PARAMS;
        if (!ChannelInListLookup(adapter, a.OpChannel, 1)) return P2P_STATUS_NO_COMMON_CHANNEL;
    }
    return P2P_STATUS_SUCCESS;
}

// A formation attempt with the entry's peer that cannot go on: the entry
// back to discovery, a forming port back to idle.
void EndAttempt(PortContext* port, P2pGroupEntry* e) {
    // The entry may be null, for a caller that has already dealt with it. The connect state is
    // reset from the two forming states alone, so a port in another state keeps it, while the
    // formation bit is cleared either way.
    if (e != nullptr) e->State = P2PSTATE_DISCOVERY;
    const uint32_t cs = port->P2pConnectState;
    if (cs == P2P_ANY_IN_FORMATION_AS_GO || cs == P2P_ANY_IN_FORMATION_AS_CLIENT) {
        port->P2pConnectState = P2P_CONNECT_IDLE;
    }
    port->P2pGroupCapability &= static_cast<uint8_t>(~kGroupCapFormation);
}

void IntraBssAfterRole(PortContext* port, uint8_t role) {
    // Roles in a group entry: 2 means this device owns the group, 1 that the peer does. The
    // capability bit and P2pNoBridging are kept opposite. For role 2 with bit 0x8000 set in
    // WifiDirectControl, 0x08 is added and P2pNoBridging becomes 0; each other combination gives
    // the reverse.
    if (role == 2 && (port->WifiDirectControl & kIntraBssControlBit) != 0) {
        port->P2pGroupCapability |= kGroupCapIntraBss;
        port->P2pNoBridging = 0;
    } else {
        port->P2pGroupCapability &= static_cast<uint8_t>(~kGroupCapIntraBss);
        port->P2pNoBridging = 1;
    }
}

// A concurrent station on another channel than the one the peer's group
// would take: the formation cannot go on.
bool ConcurrentConflict(AdapterContext* adapter, PortContext* port, uint8_t role) {
    // Call this after P2pResolveGoRole, which sets the client state and the role tested here. It
    // can be true just for a port other than port 0, in concurrent mode, with port 0 connected and
    // the peer as owner.
    PortContext* port0 = adapter->Ports[0];
    return adapter->Defaults.OpMode == kOpModeConcurrent && port->InUse != 0 && port != port0 &&
           port0 != nullptr && MlmeCntlPortConnected(port0) &&
           port->P2pConnectState == P2P_ANY_IN_FORMATION_AS_CLIENT && role == 1 &&
           port->P2pSecondOpChannel != port->Channel;
}

// Deletes group entries, possibly the one the caller is working on. Handlers therefore call it
// after their answer has been sent, and must not use their entry pointer afterwards.
void EndAfterConflict(AdapterContext* adapter, PortContext* port) {
    Fail(port, 2);
    P2pEndGroupSession(adapter, port);
    for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        P2pGroupEntry& e = adapter->P2pContext->GroupTab[i];
        // Entries in state 4 or lower stay in the table; those further along are dropped with the
        // session.
        if (e.State > 4) P2pGroupTabDelete(adapter, static_cast<uint8_t>(i), nullptr);
    }
    P2pEnterIdleState(adapter, port, 0, 2);
}

// For a locked entry, whose method provision discovery has settled, this port's own method
// decides. Methods are compared whole, so a value combining several falls to 0.
uint16_t ResponsePassId(const P2pGroupEntry& e, const PortContext* port, uint16_t peerPassId) {
    if ((e.Flags & P2P_ENTRY_LOCKED) != 0) {
        switch (port->ConfigMethods) {
            case WPS_CONFIG_DISPLAY: return 5;
            case WPS_CONFIG_LABEL: return 0;
            case WPS_CONFIG_KEYPAD: return 1;
            case WPS_CONFIG_PUSHBUTTON: return 4;
            default: return 0;
        }
    }
    // Without a settled method the answer complements the peer's id. Ids 1 and 5 are the two
    // halves of one PIN exchange, typed on one side and shown on the other, so each is answered
    // with the other; push button, 4, is the same on both sides.
    switch (peerPassId) {
        case 1: return 5;
        case 5: return 1;
        case 4: return 4;
        default: return 0;
    }
}

// The pointer kept in the context is used first, and the search by port type is the fallback. The
// result feeds P2pGoNegoRequestStatus, where a device port that is not discovering leads to a
// refusal.
bool DevicePortDiscovering(AdapterContext* adapter) {
    const PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr) device = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    return device != nullptr && device->InUse != 0 && device->P2pDiscoveryState != 0;
}

}  // namespace

// Starts the wait for the answer to a frame just sent. A port has one wait, so a new call replaces
// the previous one, and the answer to the earlier request will then be dropped by Awaited.
void P2pAwaitAnswer(AdapterContext* adapter, PortContext* port, uint8_t subtype,
                    const uint8_t* peer, uint8_t token) {
    if (adapter == nullptr || port == nullptr || peer == nullptr) return;
    port->P2pAwaitSubtype = subtype;
    std::memcpy(port->P2pAwaitPeer, peer, 6);
    port->P2pAwaitToken = token;
    // Stored in addition to the timer so that the time-out can tell whether it belongs to this
    // wait or to an earlier one that has been replaced.
    port->P2pAwaitDeadline =
        os::Clock::SystemTime() + int64_t{P2P_ANSWER_WAIT_MS} * os::Clock::kTicksPerMs;
    PlatformCancelTimer(&port->P2pAnswerWaitTimer, nullptr);
    PlatformArmTimer(port, &port->P2pAnswerWaitTimer, P2P_ANSWER_WAIT_MS);
}

// Ends an exchange whose answer never came. An entry is set back just when it is still in the
// state its request put it in; one that has moved on meanwhile is left alone.
void P2pAnswerWaitTimeout(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->P2pContext == nullptr) return;
    const uint8_t subtype = port->P2pAwaitSubtype;
    // The time-out comes through the MLME queue and can arrive late. By then the answer may have
    // been taken, so nothing is awaited, or a newer wait may have begun, whose deadline is still
    // ahead; both must survive this call.
    if (subtype == P2P_NO_AWAITED_SUBTYPE || os::Clock::SystemTime() < port->P2pAwaitDeadline) {
        return;
    }
    port->P2pAwaitSubtype = P2P_NO_AWAITED_SUBTYPE;
    P2pGroupEntry* e = EntryAt(adapter, P2pGroupTabSearch(adapter, port->P2pAwaitPeer));
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: answer %u not heard in %u ms, exchange ended",
             port->PortNumber, subtype, P2P_ANSWER_WAIT_MS);
    switch (subtype) {
        case P2P_PA_GO_NEG_RSP:
        case P2P_PA_GO_NEG_CONFIRM:
            if (e != nullptr && (e->State == P2PSTATE_SENT_GO_NEG_REQ ||
                                 e->State == P2PSTATE_WAIT_GO_COMFIRM)) {
                e->State = P2PSTATE_DISCOVERY;
            }
            // Null is passed because the entry was handled above under a condition. Passing it
            // here would force an entry in another state back to discovery.
            EndAttempt(port, nullptr);
            break;
        case P2P_PA_INVITE_RSP:
            // Role 1 marks the peer as a group owner, so its entry returns to the discovery state
            // for owners and not to the one for plain devices. The provision case below does the
            // same.
            if (e != nullptr && e->State == P2PSTATE_SENT_INVITE_REQ) {
                e->State = e->Role == 1 ? P2PSTATE_DISCOVERY_GO : P2PSTATE_DISCOVERY;
            }
            if (port->P2pConnectState == P2P_INVITE) port->P2pConnectState = P2P_CONNECT_IDLE;
            break;
        case P2P_PA_PROV_RSP:
            if (e != nullptr && e->State == P2PSTATE_SENT_PROVISION_REQ) {
                e->State = e->Role == 1 ? P2PSTATE_DISCOVERY_GO : P2PSTATE_DISCOVERY;
            }
            break;
        case P2P_PA_DEV_DISC_RSP:
            if (e != nullptr && e->State == P2PSTATE_GO_DISCO_COMMAND) {
                e->State = P2PSTATE_DISCOVERY_GO;
            }
            break;
        default:
            break;
    }
}

void P2pAnswerWaitTimerCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    AdapterContext* adapter = owner != nullptr ? owner->Adapter : nullptr;
    if (adapter == nullptr || AdapterStopping(adapter)) return;
    // The wait's fields are the MLME thread's: the time-out runs there.
    MlmeEnqueue(adapter, owner, P2P_ACTION_STATE_MACHINE, P2P_ACTION_MSG_ANSWER_WAIT_TIMEOUT, 0, 0,
                nullptr);
}

// Decides from the facts alone and changes nothing. The first group of checks picks a provisional
// status from the port's own situation; the second replaces it when the negotiation could not
// succeed anyway. A port without a password that shares no channel with the peer therefore answers
// P2P_STATUS_NO_COMMON_CHANNEL, not P2P_STATUS_INFO_UNAVAILABLE.
uint8_t P2pGoNegoRequestStatus(const P2pGoNegoRequestFacts& f) {
    // Without a valid intent no role can be decided.
    if (f.PeerIntent > 15) return P2P_STATUS_INVALID_PARAMS;
    uint8_t status = P2P_STATUS_SUCCESS;
    if (f.ConnectState >= P2P_I_AM_GO_OP) {
        status = P2P_STATUS_INVALID_PARAMS;
    } else if (f.DevPassId == P2P_DEV_PASS_ID_NONE || f.PendingUserAction != 0) {
        status = P2P_STATUS_INFO_UNAVAILABLE;
    }
    // Two intents of 15 come first: both sides insist on owning the group, so channels and
    // discovery no longer matter.
    if (std::min<uint8_t>(f.OwnIntent, 15) == 15 && f.PeerIntent == 15) {
        status = P2P_STATUS_BOTH_INTENT_15;
    } else if (!f.ChannelsUsable) {
        status = P2P_STATUS_NO_COMMON_CHANNEL;
    } else if (!f.DevicePortDiscovering) {
        status = P2P_STATUS_REJECTED_BY_USER;
    }
    return status;
}

// For equal intents the answer is the opposite of the peer's bit, so both sides name the same
// owner. With an own intent of 7, a peer byte of 0x0E gives 1 and this device owns the group; 0x0F
// gives 0 and the peer does. For unequal intents the bit decides nothing and is 0.
uint8_t P2pGoNegoResponseTieBreaker(uint8_t ownIntent, uint8_t peerIntentByte) {
    if (std::min<uint8_t>(ownIntent, 15) != (peerIntentByte >> 1)) return 0;
    return (peerIntentByte & 1) != 0 ? 0 : 1;
}

// Decides whether a method asked for in provision discovery can be used. Methods are compared
// whole, not bit by bit.
P2pProvisionDecision P2pProvisionRequestDecision(bool groupOwnerPort, uint16_t devPassId,
                                                 uint16_t requested) {
    if (groupOwnerPort) {
        // A running group already has its password id, so the method must go with it. An owner
        // with id 5 accepts display but refuses keypad, returning keypad as the refused method. A
        // label request with another id is not refused here; it falls through to the switch below.
        const bool match = (requested == WPS_CONFIG_PUSHBUTTON && devPassId == 4) ||
                           (requested == WPS_CONFIG_DISPLAY && devPassId == 5) ||
                           (requested == WPS_CONFIG_KEYPAD && devPassId == 1) ||
                           (requested == WPS_CONFIG_LABEL && devPassId == 0);
        if (match) return {true, requested};
        if (requested == WPS_CONFIG_PUSHBUTTON || requested == WPS_CONFIG_KEYPAD ||
            requested == WPS_CONFIG_DISPLAY) {
            return {false, requested};
        }
    }
    switch (requested) {
        case WPS_CONFIG_LABEL:
        case WPS_CONFIG_DISPLAY:
        case WPS_CONFIG_PUSHBUTTON:
        case WPS_CONFIG_KEYPAD:
        case 0x018C:
            return {true, requested};
        default:
            // Method 0 goes back to the peer as the refusal, for instance when it asked for
            // nothing or for a mix other than 0x018C.
            return {false, 0};
    }
}

// A missing or empty list counts as usable, since a peer that names no channels rules none out.
// The list ends at the first 0 or at P2P_CHANNEL_LIST_MAX, and one supported channel is enough:
// for {1, 6, 0} with just 6 supported, the second lookup returns true.
bool P2pPeerChannelListUsable(AdapterContext* adapter, const uint8_t* channelList) {
    if (adapter == nullptr || channelList == nullptr || channelList[0] == 0) return true;
    for (uint32_t i = 0; i < P2P_CHANNEL_LIST_MAX && channelList[i] != 0; ++i) {
        if (ChannelInListLookup(adapter, channelList[i], 1)) return true;
    }
    return false;
}

// An operating channel of 0 means none was given and is not looked up. Channel trouble is reported
// ahead of a missing SSID, so an invitation with both faults gets P2P_STATUS_NO_COMMON_CHANNEL.
uint8_t P2pCheckInviteReqChannel(AdapterContext* adapter, const uint8_t* channelList,
                                 uint8_t opChannel, uint8_t ssidLength) {
    if (!P2pPeerChannelListUsable(adapter, channelList) ||
        (opChannel != 0 && !ChannelInListLookup(adapter, opChannel, 1))) {
        return P2P_STATUS_NO_COMMON_CHANNEL;
    }
    return ssidLength == 0 ? P2P_STATUS_INVALID_PARAMS : P2P_STATUS_SUCCESS;
}

// Checks an invitation to bring a stored group back. A profile index past the table means the
// inviter has no stored group here, and that test has to come before the table is indexed.
uint8_t P2pCheckInviteReqPersistent(AdapterContext* adapter, bool wasOwner, uint8_t profile,
                                    const uint8_t* channelList, const uint8_t* inviter,
                                    uint8_t, const uint8_t* ssid, uint8_t ssidLength) {
    if (!P2pPeerChannelListUsable(adapter, channelList)) return P2P_STATUS_NO_COMMON_CHANNEL;
    if (profile >= P2P_PERST_TAB_SIZE) return P2P_STATUS_INVALID_PARAMS;
    const P2pPerstEntry& p = adapter->P2pContext->PerstTab[profile];
    // As the group's former owner this device does not compare the inviter with the stored peer
    // address; as a former client it does.
    if (!wasOwner && std::memcmp(p.PeerDeviceAddr, inviter, 6) != 0) {
        return P2P_STATUS_INVALID_PARAMS;
    }
    // The SSID is optional in the request. When one is given, both its length and its bytes must
    // match the stored group, so a mere prefix of the name is refused.
    if (ssidLength != 0 &&
        (ssidLength != p.SsidLength || std::memcmp(ssid, p.Ssid, std::min<uint8_t>(ssidLength, 32)) != 0)) {
        return P2P_STATUS_INVALID_PARAMS;
    }
    return P2P_STATUS_SUCCESS;
}

// Settles who owns the group and sets up entry and port to suit. The higher intent wins, and for
// equal intents the peer wins if its tie-breaker bit is set. The peer applies the mirrored rule,
// so the two sides reach opposite roles.
void P2pResolveGoRole(AdapterContext* adapter, uint8_t entryIndex, PortContext* port,
                      const uint8_t* peerInterfaceAddr, uint8_t peerIntentByte, uint8_t opChannel,
                      const uint8_t* peerGoAddr) {
    P2pGroupEntry* e = adapter != nullptr ? EntryAt(adapter, entryIndex) : nullptr;
    if (e == nullptr || port == nullptr || peerInterfaceAddr == nullptr) return;
    const uint8_t peer = peerIntentByte >> 1;
    const uint8_t own = OwnIntent(port);
    const bool tie = (peerIntentByte & 1) != 0;
    e->GoIntent = peer;
    if (peer > own || (peer == own && tie)) {
        e->Role = 1;
        // The owner's interface address serves as the BSSID of the group, so that is the address
        // this client port will look for.
        std::memcpy(port->CurrentBssid, peerInterfaceAddr, 6);
        std::memcpy(port->GoDeviceAddr, peerInterfaceAddr, 6);
        if (peerGoAddr != nullptr) std::memcpy(port->GoAddrCopy, peerGoAddr, 6);
        // The name comes from the entry, so a group id received from the peer must be stored there
        // before this call. When the peer's request led here, the name can still arrive with the
        // confirmation, whose handler copies it again.
        const uint8_t n = std::min<uint8_t>(e->SsidLength, P2P_SSID_MAX);
        std::memcpy(port->GroupSsid, e->Ssid, n);
        port->GroupSsidLength = n;
        port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_CLIENT;
        port->P2pFixedChannel = opChannel;
    } else {
        e->Role = 2;
        // As owner, this port's own address takes all three places, and the channel is its own
        // instead of the one the peer proposed.
        std::memcpy(port->GoDeviceAddr, port->MacAddress, 6);
        std::memcpy(port->GoAddrCopy, port->MacAddress, 6);
        std::memcpy(port->CurrentBssid, port->MacAddress, 6);
        port->P2pFixedChannel = port->GroupOperatingChannel;
        port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_GO;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "GO negotiation: intents %u (own) and %u%s, %s group owner",
             own, peer, tie ? " with tie-breaker" : "", e->Role == 1 ? "the peer is" : "this device is");
}

// Needs a body long enough to hold the subtype; the full length check is in Read. The port is
// merely checked for null here, since each handler takes its port from the queue element.
void P2PPublicAction(AdapterContext* adapter, PortContext* port, MlmeQueueElement* element) {
    if (adapter == nullptr || port == nullptr || element == nullptr) return;
    if (element->BodyLength <= P2P_PA_SUBTYPE_OFFSET) return;
    switch (element->Body[P2P_PA_SUBTYPE_OFFSET]) {
        case P2P_PA_GO_NEG_REQ: P2pReceGoNegoReqAction(adapter, element); return;
        case P2P_PA_GO_NEG_RSP: P2pReceGoNegoRspAction(adapter, element); return;
        case P2P_PA_GO_NEG_CONFIRM: P2pReceGoNegoConfirmAction(adapter, element); return;
        case P2P_PA_INVITE_REQ: P2pReceInviteReqAction(adapter, element); return;
        case P2P_PA_INVITE_RSP: P2pReceInviteRspAction(adapter, element); return;
        case P2P_PA_DEV_DISC_REQ: P2pReceDevDisReqAction(adapter, element); return;
        case P2P_PA_DEV_DISC_RSP: P2pReceDevDisRspAction(adapter, element); return;
        case P2P_PA_PROV_REQ: P2pReceProvisionReqAction(adapter, element); return;
        case P2P_PA_PROV_RSP: P2pReceProvisionRspAction(adapter, element); return;
        default:
            DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "Wi-Fi Direct public action subtype %u dropped",
                     element->Body[P2P_PA_SUBTYPE_OFFSET]);
            return;
    }
}

// Answers a peer that wants to negotiate ownership. On success the roles are settled before the
// response is sent, and the group starts later, when P2pReceGoNegoConfirmAction takes the
// confirmation.
void P2pReceGoNegoReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    const uint32_t cs = port->P2pConnectState;
    if (cs == P2P_WPS_REGISTRA || cs == P2P_GO_ASSOC_AUTH) return;
    const P2pParsedAttributes& a = r.attrs;
    if (NegotiatingWithOther(port, r)) {
        // One negotiation at a time: the second peer hears "not now" and
        // neither the table nor the negotiation under way changes.
        const uint8_t capability = port->P2pGroupCapability;
        // A blank entry is passed because this peer gets none in the table.
        SendGoNegoResponse(adapter, port, r, ResponsePassId(P2pGroupEntry{}, port, a.WscDevPassId),
                           P2P_STATUS_INFO_UNAVAILABLE);
        // Undoes whatever building that response did to the capability byte, which belongs to the
        // negotiation under way.
        port->P2pGroupCapability = capability;
        return;
    }
    const uint8_t* device = DeviceAddrOf(r);
    const uint8_t index = FindOrInsert(adapter, device, a);
    P2pGroupEntry* e = EntryAt(adapter, index);
    if (e == nullptr) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "GO negotiation request: group table full");
        return;
    }
    // A locked entry keeps the method that provision discovery settled, whatever the request
    // lists.
    if ((e->Flags & P2P_ENTRY_LOCKED) == 0 && a.DevInfoConfigMethods != 0) {
        e->ConfigMethods = a.DevInfoConfigMethods;
    }
    // Formation with this peer has already got past negotiation, so the request is dropped without
    // an answer and cannot restart it. The test relies on the numeric order of the states.
    if (e->State >= P2PSTATE_GO_WPS) return;
    // Both sides sent a request: the larger device address keeps its own.
    if (e->State == P2PSTATE_SENT_GO_NEG_REQ && std::memcmp(device, port->MacAddress, 6) >= 0) {
        return;
    }
    P2pGoNegoRequestFacts facts;
    facts.ConnectState = cs;
    facts.DevPassId = port->P2pDevPassId;
    facts.PendingUserAction = port->P2pPendingUserAction;
    facts.OwnIntent = OwnIntent(port);
    facts.PeerIntent = Seen(a, P2P_ATTR_GO_INTENT) ? a.GoIntent >> 1 : P2P_INTENT_MISSING;
    facts.ChannelsUsable = P2pPeerChannelListUsable(adapter, a.ChannelList);
    facts.DevicePortDiscovering = DevicePortDiscovering(adapter);
    uint8_t status = P2pGoNegoRequestStatus(facts);
    // The facts are tested, not just the status, because a later check may have replaced
    // P2P_STATUS_INFO_UNAVAILABLE. The peer is thus remembered even when the response names, say,
    // a channel problem.
    if (cs < P2P_I_AM_GO_OP && status != P2P_STATUS_INVALID_PARAMS &&
        (facts.DevPassId == P2P_DEV_PASS_ID_NONE || facts.PendingUserAction != 0)) {
        // Remembered for the user, who has to give a password first.
        TakeName(*e, a);
        if (e->State == P2PSTATE_DISCOVERY_GO) {
            e->State = P2PSTATE_DISCOVERY;
            e->Role = 2;
        }
        e->Flags |= P2P_ENTRY_GONEG_ANSWERED;
        std::memcpy(port->P2pPendingPeerAddr, device, 6);
        port->P2pPendingPeerIndex = P2P_NO_ENTRY;
    }
    bool conflict = false;
    if (status == P2P_STATUS_SUCCESS) {
        e->State = P2PSTATE_WAIT_GO_COMFIRM;
        e->ExchangeByte = 0;
        P2pUseLastScanChannel(adapter, port);
        e->ListenChannel = a.ListenChannel;
        e->OpChannel = a.OpChannel;
        // The intended interface address is stored just when the peer sent it; without it the
        // device address stands in for the role decision below, and the entry's own field stays as
        // it was.
        if (Seen(a, P2P_ATTR_INTENDED_ADDR)) std::memcpy(e->InterfaceAddr, a.IntendedAddr, 6);
        P2pResolveGoRole(adapter, index, port,
                         Seen(a, P2P_ATTR_INTENDED_ADDR) ? a.IntendedAddr : device, a.GoIntent,
                         a.OpChannel, device);
        IntraBssAfterRole(port, e->Role);
        // The response names the group this device is to own.
        if (e->Role == 2) P2pEnsureGroupSsid(adapter, port);
        // Can be judged only now that the role is known. The status changes before the response is
        // built, so the peer learns that the negotiation failed.
        if (ConcurrentConflict(adapter, port, e->Role)) {
            status = P2P_STATUS_NO_COMMON_CHANNEL;
            conflict = true;
        }
        port->P2pGroupCapability |= kGroupCapFormation;
    }
    const uint16_t dpid = ResponsePassId(*e, port, a.WscDevPassId);
    if (SendGoNegoResponse(adapter, port, r, dpid, status) && status == P2P_STATUS_SUCCESS) {
        // The confirmation comes from the same peer with this token.
        P2pAwaitAnswer(adapter, port, P2P_PA_GO_NEG_CONFIRM, r.sender, r.token);
    }
    // Done last: the response still needs the entry and the session, and this may remove both.
    if (conflict) EndAfterConflict(adapter, port);
}

// Takes the peer's answer to this port's own request. A usable answer settles the roles, sends the
// confirmation and starts the group; an answer of success that cannot work is turned down through
// the confirmation.
void P2pReceGoNegoRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    if (!Awaited(port, P2P_PA_GO_NEG_RSP, r)) return;
    const P2pParsedAttributes& a = r.attrs;
    // A response without a status must not pass for success, so it is treated as a failure.
    const uint8_t status = Seen(a, P2P_ATTR_STATUS) ? a.Status : P2P_STATUS_UNKNOWN_GROUP;
    const uint8_t* device = DeviceAddrOf(r);
    const uint8_t index = P2pGroupTabSearch(adapter, device);
    P2pGroupEntry* e = EntryAt(adapter, index);
    const uint32_t cs = port->P2pConnectState;
    const bool forming = cs == P2P_ANY_IN_FORMATION_AS_GO || cs == P2P_ANY_IN_FORMATION_AS_CLIENT;
    // The failure is raised even when the peer has left the table, unlike for the other refusals,
    // which are ignored without an entry.
    if (status == P2P_STATUS_BOTH_INTENT_15) {
        if (e != nullptr) {
            e->State = P2PSTATE_DISCOVERY;
            if (forming) port->P2pConnectState = P2P_CONNECT_IDLE;
        }
        Fail(port, 1);
        return;
    }
    if (status != P2P_STATUS_SUCCESS) {
        if (e == nullptr) return;
        e->State = P2PSTATE_DISCOVERY;
        if (forming) port->P2pConnectState = P2P_CONNECT_IDLE;
        FailByStatus(port, status);
        // The peer has no password yet and this side uses the keypad. The peer is marked as the
        // one to display it, and the port as waiting for its user, which makes
        // P2pGoNegoRequestStatus answer P2P_STATUS_INFO_UNAVAILABLE unless a stronger refusal
        // applies.
        if (status == P2P_STATUS_INFO_UNAVAILABLE && port->P2pDevPassId == 1 &&
            port->ConfigMethods == WPS_CONFIG_KEYPAD) {
            e->ConfigMethods = WPS_CONFIG_DISPLAY;
            e->State = P2PSTATE_DISCOVERY;
            port->P2pPendingUserAction = 1;
        }
        port->P2pFormationWaitTime = 150;
        return;
    }
    if (e == nullptr) return;
    if (const uint8_t refusal = ResponseRefusal(adapter, port, a); refusal != P2P_STATUS_SUCCESS) {
        // The peer said yes to what cannot work: the confirmation says why
        // and the attempt ends here.
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "GO negotiation response refused, status %u", refusal);
        e->DialogToken = r.token;
        P2PSendGONegoConfirm(adapter, port, r.token, index, r.sender, refusal);
        EndAttempt(port, e);
        if (refusal == P2P_STATUS_BOTH_INTENT_15) Fail(port, 1);
        FailByStatus(port, refusal);
        return;
    }
    // Stored after the refusal check, so an answer that cannot work does not overwrite the entry's
    // channels and intent.
    e->ListenChannel = a.ListenChannel;
    e->OpChannel = a.OpChannel;
    e->GoIntent = a.GoIntent >> 1;
    // This must precede P2pResolveGoRole, which copies the entry's SSID to the port when the peer
    // becomes the owner.
    if (Seen(a, P2P_ATTR_GROUP_ID)) {
        const uint8_t n = std::min<uint8_t>(a.GroupSsidLength, P2P_SSID_MAX);
        std::memcpy(e->Ssid, a.GroupSsid, n);
        e->SsidLength = n;
    }
    e->ExchangeByte = 0;
    // Provision discovery has settled the peer's method, so the password id in the response must
    // go with it. A peer set to keypad, for instance, is taken with id 1 and not with id 5.
    if ((e->Flags & P2P_ENTRY_LOCKED) != 0) {
        const uint16_t m = e->ConfigMethods;
        const uint16_t d = a.WscDevPassId;
        // Push button, which the pairs above leave out, takes the push
        // button password; without it a provisioned push-button peer's
        // answer would never be taken.
        const bool fits = ((m == WPS_CONFIG_LABEL || m == WPS_CONFIG_DISPLAY) && (d == 5 || d == 0)) ||
                          (m == WPS_CONFIG_KEYPAD && d == 1) ||
                          (m == WPS_CONFIG_PUSHBUTTON && d == 4);
        if (!fits) return;
    }
    // A port already forming as owner does not let a response decide the roles again, unless this
    // entry is still waiting for one. The connect state was read at the start, before anything
    // here changed it.
    if (cs == P2P_ANY_IN_FORMATION_AS_GO && e->State != P2PSTATE_SENT_GO_NEG_REQ) return;
    P2pResolveGoRole(adapter, index, port,
                     Seen(a, P2P_ATTR_INTENDED_ADDR) ? a.IntendedAddr : device, a.GoIntent,
                     a.OpChannel, device);
    IntraBssAfterRole(port, e->Role);
    if (e->Role == 2) P2pEnsureGroupSsid(adapter, port);
    // Worked out before the confirmation, which has to carry the result; the cleanup follows once
    // that frame has been sent.
    const bool conflict = ConcurrentConflict(adapter, port, e->Role);
    e->DialogToken = r.token;
    P2PSendGONegoConfirm(adapter, port, r.token, index, r.sender,
                         conflict ? P2P_STATUS_NO_COMMON_CHANNEL : P2P_STATUS_SUCCESS);
    if (conflict) {
        EndAfterConflict(adapter, port);
        return;
    }
    // The confirmation is this device's last frame: the group starts.
    e->State = e->Role == 2 ? P2PSTATE_GOT_GO_COMFIRM : P2PSTATE_GO_WPS;
    if (e->Role == 2) port->P2pSecondOpChannel = port->GroupOperatingChannel;
    P2pStartGroupFormation(adapter, port, index);
}

// Last step for the side that sent the response. The roles are already settled, so this fills in
// what the confirmation adds and starts the group.
void P2pReceGoNegoConfirmAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    if (!Awaited(port, P2P_PA_GO_NEG_CONFIRM, r)) return;
    const P2pParsedAttributes& a = r.attrs;
    // A missing status becomes a value other than success, so such a confirmation starts no group.
    const uint8_t status = Seen(a, P2P_ATTR_STATUS) ? a.Status : P2P_STATUS_ACCEPTED_BY_USER;
    if (status != P2P_STATUS_SUCCESS) {
        FailByStatus(port, status);
        return;
    }
    const uint8_t index = P2pGroupTabSearch(adapter, DeviceAddrOf(r));
    uint8_t found = index;
    // The device address in the frame may not be a key in the table, so the transmitter address is
    // tried as well.
    if (found >= P2P_GROUP_TAB_SIZE) found = P2pGroupTabSearch(adapter, r.sender);
    P2pGroupEntry* e = EntryAt(adapter, found);
    if (e == nullptr) return;
    // A port forming as owner accepts the confirmation just from an entry that is waiting for one.
    if (port->P2pConnectState == P2P_ANY_IN_FORMATION_AS_GO &&
        e->State != P2PSTATE_WAIT_GO_COMFIRM) {
        return;
    }
    // Stored ahead of the client branch, which copies the entry's SSID to the port in place of the
    // one set when the roles were settled.
    if (Seen(a, P2P_ATTR_GROUP_ID)) {
        const uint8_t n = std::min<uint8_t>(a.GroupSsidLength, P2P_SSID_MAX);
        std::memcpy(e->Ssid, a.GroupSsid, n);
        e->SsidLength = n;
    }
    if (port->P2pConnectState == P2P_ANY_IN_FORMATION_AS_CLIENT) {
        // The owner's confirmation names the channel of its group; without
        // it there is no group to join.
        if (!Seen(a, P2P_ATTR_OP_CHANNEL) || a.OpChannel == 0) {
            DBGPRINT(DBG_P2P, DBG_LVL_WARN, "GO negotiation confirmation without a channel");
            EndAttempt(port, e);
            return;
        }
        e->OpChannel = a.OpChannel;
        e->Role = 1;
        e->State = P2PSTATE_GO_WPS;
        port->GroupOperatingChannel = a.OpChannel;
        port->P2pSecondOpChannel = a.OpChannel;
        const uint8_t n = std::min<uint8_t>(e->SsidLength, P2P_SSID_MAX);
        std::memcpy(port->GroupSsid, e->Ssid, n);
        port->GroupSsidLength = n;
    } else {
        // Reached for every connect state other than forming as client: this device owns the
        // group, on its own operating channel.
        e->Role = 2;
        port->P2pSecondOpChannel = port->GroupOperatingChannel;
        e->State = P2PSTATE_GOT_GO_COMFIRM;
    }
    P2pStartGroupFormation(adapter, port, found);
}

// Handles both kinds of invitation: bit 0 of the flags clear asks this device to join a group, bit
// 0 set asks to bring a stored group back. Both paths end at the single response at the bottom, so
// a refusal is answered too.
void P2pReceInviteReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    const P2pParsedAttributes& a = r.attrs;
    // Starting from a refusal means an invitation that lacks the BSSID or the channel, or comes in
    // an unsuitable connect state, is answered as invalid without further code.
    uint8_t status = P2P_STATUS_INVALID_PARAMS;
    // Stays 0 until a side is chosen: 1 when this device is to own the stored group again, 2 when
    // it joins the inviter's group.
    uint8_t kind = 0;
    uint8_t channel = port->P2pSecondOpChannel;
    const uint32_t cs = port->P2pConnectState;
    if ((a.InvitationFlags & 1) == 0) {
        // The group to join: an individual BSSID and the channel it runs on.
        const bool bssidGiven = Seen(a, P2P_ATTR_GROUP_BSSID) && P2pIsKeyAddress(a.GroupBssid) &&
                                Seen(a, P2P_ATTR_OP_CHANNEL);
        if (bssidGiven && cs >= P2P_CONNECT_IDLE && cs <= P2P_INVITE) {
            status = P2pCheckInviteReqChannel(adapter, a.ChannelList, a.OpChannel, a.GroupSsidLength);
            if (status == P2P_STATUS_SUCCESS) {
                // An older port puts the group in the table right away, marked as invited; a newer
                // one records just its BSSID as the pending peer. The port fields below are filled
                // in both cases.
                if (port->P2pVersion < P2P_VERSION_NEW) {
                    const uint8_t gi = P2pGroupTabInsert(adapter, a.GroupBssid, P2PSTATE_DISCOVERY_GO,
                                                         a.GroupSsid, a.GroupSsidLength);
                    P2pGroupEntry* g = EntryAt(adapter, gi);
                    if (g != nullptr) {
                        if (Seen(a, 0) || a.WscConfigMethods != 0) g->ConfigMethods = a.WscConfigMethods;
                        g->Flags |= P2P_ENTRY_INVITED;
                        std::memcpy(g->InterfaceAddr, a.GroupBssid, 6);
                        std::memcpy(g->GoDeviceAddr, a.GroupBssid, 6);
                    }
                } else {
                    std::memcpy(port->P2pPendingPeerAddr, a.GroupBssid, 6);
                    port->P2pPendingPeerIndex = P2P_NO_ENTRY;
                }
                const uint8_t n = std::min<uint8_t>(a.GroupSsidLength, P2P_SSID_MAX);
                std::memcpy(port->GroupSsid, a.GroupSsid, n);
                port->GroupSsidLength = n;
                std::memcpy(port->P2pGroupBssid, a.GroupBssid, 6);
                std::memcpy(port->GoDeviceAddr, r.sender, 6);
                port->P2pSecondOpChannel = a.OpChannel;
                channel = a.OpChannel;
                kind = 2;
            }
        }
    } else {
        // In a stored profile, role 1 means this device was the owner. That is the reverse of a
        // group entry, where role 1 means the peer is, so the two must not be compared or copied
        // across.
        const uint8_t profile = P2pPerstLookup(adapter, r.sender);
        const bool wasOwner = profile < P2P_PERST_TAB_SIZE &&
                              adapter->P2pContext->PerstTab[profile].Role == 1;
        status = P2pCheckInviteReqPersistent(adapter, wasOwner, profile, a.ChannelList, r.sender,
                                             a.OpChannel, a.GroupSsid, a.GroupSsidLength);
        if (status == P2P_STATUS_SUCCESS && wasOwner) {
            // Another invitation, an association or a question to the user is still open, so the
            // group is not brought back now and the peer can ask again.
            if (cs == P2P_INVITE || cs == P2P_GO_ASSOC_AUTH || port->P2pPendingUserAction != 0) {
                status = P2P_STATUS_INFO_UNAVAILABLE;
            } else {
                // As owner, this device announces its own channel and not the one the inviter
                // named.
                channel = port->GroupOperatingChannel;
                port->P2pPendingUserAction = 1;
                port->P2pSecondOpChannel = channel;
                P2pPerstCopyToPort(adapter, port, profile);
                const uint8_t gi = P2pGroupTabInsert(adapter, r.sender, P2PSTATE_CLIENT_WPS, nullptr, 0);
                P2pGroupEntry* g = EntryAt(adapter, gi);
                if (g == nullptr) {
                    status = P2P_STATUS_LIMIT_REACHED;
                } else {
                    std::memcpy(g->PrimaryDevType, a.PrimaryDevType, 8);
                    g->ExchangeByte = 5;
                    g->State = P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK;
                }
                kind = 1;
            }
        } else if (status == P2P_STATUS_SUCCESS) {
            // As client, this device follows the inviter, so both of the port's channel fields
            // take the inviter's channel.
            channel = a.OpChannel;
            port->GroupOperatingChannel = a.OpChannel;
            port->P2pSecondOpChannel = a.OpChannel;
            P2pPerstCopyToPort(adapter, port, profile);
            const uint8_t gi = P2pGroupTabInsert(adapter, r.sender, P2PSTATE_GO_WPS, nullptr, 0);
            P2pGroupEntry* g = EntryAt(adapter, gi);
            if (g == nullptr) {
                status = P2P_STATUS_LIMIT_REACHED;
            } else {
                std::memcpy(g->PrimaryDevType, a.PrimaryDevType, 8);
                // Set only once the inviter has an entry; with the table full the port keeps its
                // connect state and the inviter hears P2P_STATUS_LIMIT_REACHED.
                port->P2pConnectState = P2P_DO_WPS_ENROLLEE;
            }
            kind = 2;
        }
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "invitation request (flags %u): status %u", a.InvitationFlags,
             status);
    P2PMakeInviteRsp(adapter, port, kind, r.token, r.sender, port->MacAddress, channel, status,
                     nullptr);
}

// Takes the answer to an invitation this port sent. For a stored group, success means starting it
// as owner or joining it as client, depending on the stored role.
void P2pReceInviteRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    if (!Awaited(port, P2P_PA_INVITE_RSP, r)) return;
    const P2pParsedAttributes& a = r.attrs;
    const uint8_t status = Seen(a, P2P_ATTR_STATUS) ? a.Status : P2P_STATUS_INVALID_PARAMS;
    const uint8_t index = P2pGroupTabSearch(adapter, r.sender);
    P2pGroupEntry* e = EntryAt(adapter, index);
    if (status == P2P_STATUS_NO_COMMON_CHANNEL) {
        Fail(port, 2);
        return;
    }
    if (status == P2P_STATUS_INVALID_PARAMS) {
        P2pDisconnectOneConnection(adapter, port, r.sender);
        if (e != nullptr) e->State = P2PSTATE_DISCOVERY;
        Fail(port, 11);
        return;
    }
    if (status != P2P_STATUS_SUCCESS) return;
    // Which kind of group was meant is taken from the flags of the invitation sent, not from the
    // response.
    if ((port->P2pLastInviteFlags & 1) != 0) {
        const uint8_t profile = P2pPerstLookup(adapter, r.sender);
        P2pPerstCopyToPort(adapter, port, profile);
        // The range check guards the table access, since the lookup may find no profile. Role 1
        // again means this device was the owner, so it starts the group itself.
        if (profile < P2P_PERST_TAB_SIZE && adapter->P2pContext->PerstTab[profile].Role == 1) {
            port->P2pSecondOpChannel = port->GroupOperatingChannel;
            P2pGroupTabInsert(adapter, r.sender, P2PSTATE_CLIENT_WPS, nullptr, 0);
            P2pStartAutoGo(adapter, port);
            // The port now owns a group, so its intent goes to the maximum, except when it already
            // holds the special autonomous value.
            if (port->GoIntent != P2P_GO_INTENT_AUTONOMOUS) port->GoIntent = 15;
        } else if (!Seen(a, P2P_ATTR_OP_CHANNEL) || a.OpChannel == 0) {
            // The peer's group without its channel: nothing to join.
            DBGPRINT(DBG_P2P, DBG_LVL_WARN, "invitation response without a channel");
            if (e != nullptr) e->State = P2PSTATE_DISCOVERY;
            if (port->P2pConnectState == P2P_INVITE) port->P2pConnectState = P2P_CONNECT_IDLE;
        } else {
            port->GroupOperatingChannel = a.OpChannel;
            port->P2pSecondOpChannel = a.OpChannel;
            port->P2pConnectState = P2P_DO_WPS_ENROLLEE;
            const uint8_t gi = P2pGroupTabInsert(adapter, r.sender,
                                                 P2PSTATE_REINVOKEINVITE_TILLCONFIGTIME, nullptr, 0);
            if (P2pGroupEntry* g = EntryAt(adapter, gi); g != nullptr) g->GoConfigTimeout = 25;
        }
        return;
    }
    // A plain invitation changes something here just when this port runs the group. The invited
    // peer's entry then takes the same state as a client after a confirmed negotiation.
    if (e != nullptr && port->PortSubState == P2P_PORT_SUBSTATE_GO) {
        e->State = P2PSTATE_GOT_GO_COMFIRM;
        port->P2pDiscoveryState = 1;
    }
}

// A peer asks this group owner to make one of its clients reachable. If that can be tried, the
// work is posted and no response is sent from here; otherwise the refusal goes out at once.
void P2pReceDevDisReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    const P2pParsedAttributes& a = r.attrs;
    // The queue element does not outlast this call, while the posted work may still need the
    // requester's address and token. Read has made sure that this many bytes exist.
    std::memcpy(port->P2pDevDiscRequest, r.frame.data(), P2P_PA_FIXED_LENGTH);
    const uint8_t index = Seen(a, P2P_ATTR_DEVICE_ID) ? P2pGroupTabSearch(adapter, a.DeviceAddr)
                                                       : P2P_NO_ENTRY;
    const P2pGroupEntry* e = EntryAt(adapter, index);
    // A newer port takes one such request at a time: with the counter at 1, the next requester
    // gets the refusal below. An older port has no such limit.
    if (e != nullptr && e->State > 32 &&
        (port->P2pVersion < P2P_VERSION_NEW || port->P2pDevDiscCounter == 0)) {
        P2pActionPost(adapter, P2pGroupPortOf(adapter, port), P2P_ACTION_MSG_SEND_GO_DISCO_REQ,
                      index, e->InterfaceAddr);
        ++port->P2pDevDiscCounter;
        return;
    }
    P2PSendDevDiscoRsp(adapter, port, P2P_STATUS_INCOMPATIBLE, r.token, r.sender);
}

// The owner's answer on whether a client was made reachable. On success a newer port goes on to
// negotiate with the client that was waiting for it.
void P2pReceDevDisRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    if (!Awaited(port, P2P_PA_DEV_DISC_RSP, r)) return;
    P2pGroupEntry* e = EntryAt(adapter, P2pGroupTabSearch(adapter, r.sender));
    if (e == nullptr || e->State != P2PSTATE_GO_DISCO_COMMAND) return;
    // Set before the status is looked at, so a refusal ends the exchange with the owner just as a
    // success does.
    e->State = P2PSTATE_DISCOVERY_GO;
    const uint8_t status = Seen(r.attrs, P2P_ATTR_STATUS) ? r.attrs.Status : P2P_STATUS_INVALID_PARAMS;
    if (status != P2P_STATUS_SUCCESS || port->P2pVersion < P2P_VERSION_NEW) return;
    // Searches from the last entry down and stops at the first match: with waiting clients at 2
    // and 5, number 5 gets the request. One is enough, as the port can wait for just one response.
    // The index is signed so that the loop can end below 0.
    for (int i = static_cast<int>(P2P_GROUP_TAB_SIZE) - 1; i >= 0; --i) {
        P2pGroupEntry& c = adapter->P2pContext->GroupTab[i];
        if (c.State != P2PSTATE_CLIENT_DISCO_COMMAND) continue;
        c.State = P2PSTATE_CONNECT_COMMAND;
        P2pSendGoNegRequest(adapter, port, c.DeviceAddr, static_cast<uint8_t>(i));
        return;
    }
}

// A peer proposes the method for the password. The peer is put in the table even when the method
// is refused, and a full table does not stop the response, which is why the entry is checked for
// null throughout.
void P2pReceProvisionReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    const P2pParsedAttributes& a = r.attrs;
    const uint16_t requested = a.WscConfigMethods;
    const bool owner = port->PortSubState == P2P_PORT_SUBSTATE_GO;
    const P2pProvisionDecision d = P2pProvisionRequestDecision(owner, port->P2pDevPassId, requested);
    const uint8_t index = FindOrInsert(adapter, DeviceAddrOf(r), a);
    P2pGroupEntry* e = EntryAt(adapter, index);
    if (!d.Accepted) {
        P2PSendProvisionRsp(adapter, d.Method, r.token, r.sender, nullptr, port);
        // Even after a refusal, an older owner port with WPS running notes the peer's counterpart
        // to the refused method: a peer that asked this side for display would be the one typing.
        if (e != nullptr && port->WpsRunningKind != 0 && port->P2pVersion < P2P_VERSION_NEW &&
            owner) {
            if (d.Method == WPS_CONFIG_LABEL || d.Method == WPS_CONFIG_DISPLAY) {
                e->ConfigMethods = WPS_CONFIG_KEYPAD;
            } else if (d.Method == WPS_CONFIG_KEYPAD) {
                e->ConfigMethods = WPS_CONFIG_DISPLAY;
            } else if (d.Method == WPS_CONFIG_PUSHBUTTON) {
                e->ConfigMethods = WPS_CONFIG_PUSHBUTTON;
            }
        }
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "provision discovery of method 0x%04x refused", requested);
        return;
    }
    port->ConfigMethods = requested;
    if (e != nullptr) {
        // The request names what this device is to do, so the entry gets the peer's part. Keypad
        // here means display there, push button is the same on both sides, and for the rest,
        // 0x018C included, the peer uses its keypad.
        if (requested == WPS_CONFIG_KEYPAD) {
            e->ConfigMethods = WPS_CONFIG_DISPLAY;
        } else if (requested == WPS_CONFIG_PUSHBUTTON) {
            e->ConfigMethods = WPS_CONFIG_PUSHBUTTON;
        } else {
            e->ConfigMethods = WPS_CONFIG_KEYPAD;
        }
        // From now on a negotiation request no longer changes the entry's methods, and
        // ResponsePassId goes by the port's method.
        e->Flags |= P2P_ENTRY_LOCKED;
    }
    const uint32_t cs = port->P2pConnectState;
    if (requested != WPS_CONFIG_KEYPAD && requested != WPS_CONFIG_PUSHBUTTON &&
        (cs == P2P_CONNECT_IDLE || cs == P2P_CONNECT_IDLE + 1)) {
        // Nine bytes without a terminating zero, so the length must be changed along with the
        // text. The idle condition keeps this from renaming a group that is forming or running.
        std::memcpy(port->GroupSsid, "DIRECT-bb", 9);
        port->GroupSsidLength = 9;
    }
    port->P2pProvisionMethod = requested;
    P2PSendProvisionRsp(adapter, requested, r.token, r.sender, nullptr, port);
}

// Takes the peer's answer to a provision request and continues from it: straight into the group
// when the peer is an owner, or on to connecting when an older port faces a peer of role 2.
void P2pReceProvisionRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    Received r;
    if (!Read(adapter, element, &r)) return;
    PortContext* port = r.port;
    if (!Awaited(port, P2P_PA_PROV_RSP, r)) return;
    const uint8_t index = P2pGroupTabSearch(adapter, r.sender);
    P2pGroupEntry* e = EntryAt(adapter, index);
    if (e == nullptr) return;
    // The response carries only the WSC element: its config methods.
    const uint16_t m = r.attrs.WscConfigMethods;
    // Methods are compared whole, so 0 or a mix of several counts as a refusal and no connection
    // follows.
    if (m != WPS_CONFIG_LABEL && m != WPS_CONFIG_DISPLAY && m != WPS_CONFIG_KEYPAD &&
        m != WPS_CONFIG_PUSHBUTTON) {
        e->Flags |= P2P_ENTRY_LOCKED;
        return;
    }
    if (e->State == P2PSTATE_SENT_PROVISION_REQ) {
        e->State = e->Role == 1 ? P2PSTATE_DISCOVERY_GO : P2PSTATE_DISCOVERY;
    }
    e->ConfigMethods = m;
    // The port takes the counterpart of the peer's method: a PIN shown there is typed here, a PIN
    // typed there is the label here, and push button is used on both sides.
    if (m == WPS_CONFIG_LABEL || m == WPS_CONFIG_DISPLAY) {
        port->ConfigMethods = WPS_CONFIG_KEYPAD;
    } else if (m == WPS_CONFIG_KEYPAD) {
        port->ConfigMethods = WPS_CONFIG_LABEL;
        if (e->Role != 1) port->P2pDevPassId = 0;
    } else {
        port->P2pDevPassId = 4;
        port->ConfigMethods = WPS_CONFIG_PUSHBUTTON;
    }
    const uint32_t cs = port->P2pConnectState;
    const bool idle = cs == P2P_CONNECT_IDLE || cs == P2P_CONNECT_IDLE + 1;
    // The peer already owns a group, so no ownership is negotiated. The port takes BSSID, name and
    // channel from the entry, and they must be in place before P2pStartGroupFormation is called.
    if (e->Role == 1) {
        // For an idle port this state is replaced a few lines below; it lasts when the port is
        // busy and cannot join now.
        if ((m == WPS_CONFIG_LABEL || m == WPS_CONFIG_DISPLAY) && (e->Flags & P2P_ENTRY_INVITED) == 0) {
            e->State = P2PSTATE_DISCOVERY;
        }
        if (idle) {
            port->P2pConnectState = P2P_ANY_IN_FORMATION_AS_CLIENT;
            e->State = P2PSTATE_GO_WPS;
            std::memcpy(port->P2pGroupBssid, e->InterfaceAddr, 6);
            const uint8_t n = std::min<uint8_t>(e->SsidLength, P2P_SSID_MAX);
            std::memcpy(port->GroupSsid, e->Ssid, n);
            port->GroupSsidLength = n;
            port->P2pSecondOpChannel = e->OpChannel;
            P2pStartGroupFormation(adapter, port, index);
        }
    } else if (e->Role == 2 && idle && (e->Flags & P2P_ENTRY_LOCKED) == 0 &&
               port->P2pVersion < P2P_VERSION_NEW) {
        e->State = P2PSTATE_CONNECT_COMMAND;
        // The pending peer is cleared before connecting, so the earlier request is not left
        // recorded as unanswered.
        port->P2pPendingPeerIndex = P2P_NO_ENTRY;
        std::memset(port->P2pPendingPeerAddr, 0, 6);
        P2pConnectToEntry(adapter, port, 0, index);
    }
    // Set at the end because the branch above requires the flag to be clear. Setting it earlier
    // would keep that branch from ever connecting, and once it is set a later response cannot
    // connect a second time.
    e->Flags |= P2P_ENTRY_LOCKED;
}
