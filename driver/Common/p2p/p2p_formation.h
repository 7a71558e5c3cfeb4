// Group formation the driver runs itself on a port other than the OS's
// Wi-Fi Direct device port: the public action frames it sends (GO
// negotiation, invitation, device discoverability, provision discovery),
// its answers to the frames a peer sends, the role decision, the start of
// the group as owner or client, the autonomous group owner and the end of
// a group session.
//
// Everything here runs on the MLME thread (received frames and the posts of
// the Wi-Fi Direct manager); the port and group-table fields it writes are
// the MLME thread's.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

// Status codes of the Wi-Fi Direct public action frames.
inline constexpr uint8_t P2P_STATUS_SUCCESS = 0;
inline constexpr uint8_t P2P_STATUS_INFO_UNAVAILABLE = 1;
inline constexpr uint8_t P2P_STATUS_INCOMPATIBLE = 2;
inline constexpr uint8_t P2P_STATUS_LIMIT_REACHED = 3;
inline constexpr uint8_t P2P_STATUS_INVALID_PARAMS = 4;
inline constexpr uint8_t P2P_STATUS_NO_COMMON_CHANNEL = 7;
inline constexpr uint8_t P2P_STATUS_UNKNOWN_GROUP = 8;
inline constexpr uint8_t P2P_STATUS_BOTH_INTENT_15 = 9;
inline constexpr uint8_t P2P_STATUS_REJECTED_BY_USER = 11;
inline constexpr uint8_t P2P_STATUS_ACCEPTED_BY_USER = 12;

// Public action subtypes.
inline constexpr uint8_t P2P_PA_GO_NEG_REQ = 0;
inline constexpr uint8_t P2P_PA_GO_NEG_RSP = 1;
inline constexpr uint8_t P2P_PA_GO_NEG_CONFIRM = 2;
inline constexpr uint8_t P2P_PA_INVITE_REQ = 3;
inline constexpr uint8_t P2P_PA_INVITE_RSP = 4;
inline constexpr uint8_t P2P_PA_DEV_DISC_REQ = 5;
inline constexpr uint8_t P2P_PA_DEV_DISC_RSP = 6;
inline constexpr uint8_t P2P_PA_PROV_REQ = 7;
inline constexpr uint8_t P2P_PA_PROV_RSP = 8;

// Group-entry states the formation moves through.
inline constexpr uint32_t P2PSTATE_CLIENT_DISCO_COMMAND = 5;
inline constexpr uint32_t P2PSTATE_INVITE_COMMAND = 9;
inline constexpr uint32_t P2PSTATE_CONNECT_COMMAND = 10;
inline constexpr uint32_t P2PSTATE_SENT_INVITE_REQ = 14;
inline constexpr uint32_t P2PSTATE_SENT_PROVISION_REQ = 15;
inline constexpr uint32_t P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK = 16;
inline constexpr uint32_t P2PSTATE_SENT_GO_NEG_REQ = 18;
inline constexpr uint32_t P2PSTATE_WAIT_GO_COMFIRM = 20;
inline constexpr uint32_t P2PSTATE_WAIT_GO_COMFIRM_ACK = 21;
inline constexpr uint32_t P2PSTATE_GOT_GO_COMFIRM = 22;
inline constexpr uint32_t P2PSTATE_REINVOKEINVITE_TILLCONFIGTIME = 24;
inline constexpr uint32_t P2PSTATE_GO_WPS = 26;
inline constexpr uint32_t P2PSTATE_CLIENT_WPS = 29;
inline constexpr uint8_t P2P_VERSION_NEW = 0x20;

// The wait for the answer to a frame this port sent: only that subtype,
// from that peer, with that token is taken, and the wait ends after
// P2P_ANSWER_WAIT_MS on the clock when the answer does not come. A GO
// negotiation response, a confirmation, an invitation, provision discovery
// or device discoverability response is sent at once by a peer that
// heard the frame; a second is ample even with a channel change between.
inline constexpr uint32_t P2P_ANSWER_WAIT_MS = 1000;
void P2pAwaitAnswer(AdapterContext* adapter, PortContext* port, uint8_t subtype,
                    const uint8_t* peer, uint8_t token);
// Ends a wait whose time is up: the awaited peer's entry leaves the state
// of the exchange and a port forming a group goes back to idle. A wait
// answered or replaced meanwhile stays. MLME thread.
void P2pAnswerWaitTimeout(AdapterContext* adapter, PortContext* port);
// The wait timer's callback: hands the time-out to the port's MLME work.
void P2pAnswerWaitTimerCallback(void* context, PortContext* owner, PlatformTimer* timer,
                                void* systemSpecific);

// The driver's answer to a received Wi-Fi Direct public action frame on a
// port the OS does not run Wi-Fi Direct on; by OUI subtype.
void P2PPublicAction(AdapterContext* adapter, PortContext* port, MlmeQueueElement* element);
void P2pReceGoNegoReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceGoNegoRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceGoNegoConfirmAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceInviteReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceInviteRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceDevDisReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceDevDisRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceProvisionReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pReceProvisionRspAction(AdapterContext* adapter, MlmeQueueElement* element);

// The status of a GO negotiation request before the role decision: 4 for
// a missing or invalid intent (above 15) and in a group, 1 without a
// password (or while the user has to act), then 9 for two intents of 15,
// 7 without a common channel, 11 without a discovering device port; else 0.
inline constexpr uint8_t P2P_INTENT_MISSING = 0xFF;
struct P2pGoNegoRequestFacts {
    uint32_t ConnectState = 0;
    uint16_t DevPassId = 0xFFFF;
    uint8_t PendingUserAction = 0;
    uint8_t OwnIntent = 0;   // 0 to 15 (16 counts as 15)
    uint8_t PeerIntent = 0;  // the GO Intent byte >> 1; P2P_INTENT_MISSING without one
    bool ChannelsUsable = true;
    bool DevicePortDiscovering = true;
};
uint8_t P2pGoNegoRequestStatus(const P2pGoNegoRequestFacts& facts);
// The tie-breaker bit of a GO negotiation response: the inverse of the
// request's with equal intents, else 0.
uint8_t P2pGoNegoResponseTieBreaker(uint8_t ownIntent, uint8_t peerIntentByte);
// Provision discovery: whether the requested method is taken, and the
// method the response carries.
struct P2pProvisionDecision {
    bool Accepted = false;
    uint16_t Method = 0;
};
P2pProvisionDecision P2pProvisionRequestDecision(bool groupOwnerPort, uint16_t devPassId,
                                                 uint16_t requested);

// False when the received Channel List names channels but none of them is
// one the adapter has.
bool P2pPeerChannelListUsable(AdapterContext* adapter, const uint8_t* channelList);
uint8_t P2pCheckInviteReqChannel(AdapterContext* adapter, const uint8_t* channelList,
                                 uint8_t opChannel, uint8_t ssidLength);
uint8_t P2pCheckInviteReqPersistent(AdapterContext* adapter, bool wasOwner, uint8_t profile,
                                    const uint8_t* channelList, const uint8_t* inviter,
                                    uint8_t opChannel, const uint8_t* ssid, uint8_t ssidLength);

// The role decision of a GO negotiation (peer intent byte: intent << 1 |
// tie-breaker).
void P2pResolveGoRole(AdapterContext* adapter, uint8_t entryIndex, PortContext* port,
                      const uint8_t* peerInterfaceAddr, uint8_t peerIntentByte, uint8_t opChannel,
                      const uint8_t* peerGoAddr);

// The frames the driver sends. The GO negotiation request and response are
// built into the caller's buffer (length 0 when nothing was built); the
// others are built in an MLME block and sent.
void P2PMakeGONegoReq(AdapterContext* adapter, PortContext* port, uint8_t entryIndex,
                      const uint8_t* peer, std::span<uint8_t> frame, uint32_t* length);
void P2PMakeGONegoRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                      uint16_t devPassId, uint8_t token, uint8_t peerIntentByte, uint8_t status,
                      std::span<uint8_t> frame, uint32_t* length);
uint32_t P2PMakeGONegoConfirmHeader(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                                    uint8_t token, std::span<uint8_t> frame);
void P2PSendGONegoConfirm(AdapterContext* adapter, PortContext* port, uint8_t token,
                          uint8_t entryIndex, const uint8_t* peer, uint8_t status);
void P2PMakeInviteReq(AdapterContext* adapter, PortContext* port, uint8_t kind, uint8_t flags,
                      const uint8_t* peer, uint32_t* length);
void P2PMakeInviteRsp(AdapterContext* adapter, PortContext* port, uint8_t kind, uint8_t token,
                      const uint8_t* peer, const uint8_t* groupBssid, uint8_t channel,
                      uint8_t status, uint32_t* length);
void P2PSendDevDiscoReq(AdapterContext* adapter, PortContext* port, const uint8_t* goAddr,
                        const uint8_t* bssid, const uint8_t* target, uint32_t* length);
void P2PSendDevDiscoRsp(AdapterContext* adapter, PortContext* port, uint8_t status, uint8_t token,
                        const uint8_t* requester);
// The request goes out from the given port (port 0 when none is given);
// the port then waits for the response.
void P2PSendProvisionReq(AdapterContext* adapter, uint16_t method, uint8_t token,
                         const uint8_t* peer, uint32_t* length, PortContext* from = nullptr);
// The response goes out from the port the request came to (port 0 when
// none is given): a peer takes answers only from the address it asked.
void P2PSendProvisionRsp(AdapterContext* adapter, uint16_t method, uint8_t token,
                         const uint8_t* peer, uint32_t* length, PortContext* from = nullptr);
// The WSC element of the public action frames: Version, then the device
// password id (GO negotiation) or the config methods (provision
// discovery), then the Version2 extension at version 0x20 and above.
// Bytes written.
uint32_t P2pMakePublicActionWscIE(PortContext* port, uint16_t attribute, uint16_t value,
                                  std::span<uint8_t> out);

// The Wi-Fi Direct manager's steps.
bool P2pSendGoNegRequest(AdapterContext* adapter, PortContext* port, const uint8_t* deviceAddr,
                         uint8_t entryIndex);
void P2pUseLastScanChannel(AdapterContext* adapter, PortContext* port);
void P2pStartGroupFormation(AdapterContext* adapter, PortContext* port, uint8_t entryIndex);
NTSTATUS P2pDisconnectOneConnection(AdapterContext* adapter, PortContext* port,
                                    const uint8_t* address);
void P2pDisconnectGroupPeers(AdapterContext* adapter, PortContext* port, uint8_t kind);
// The SSID of a group this device owns: "DIRECT-" and two random letters
// when no more than the prefix is set.
void P2pEnsureGroupSsid(AdapterContext* adapter, PortContext* port);
// The port that carries the group of a driver-run port: its group port
// when it names one, else the port itself.
PortContext* P2pGroupPortOf(AdapterContext* adapter, PortContext* port);

// The decisions on a peer whose group entry changed (from group
// information and scan results): provision, connect, invite or join.
inline constexpr uint32_t P2PSTATE_DISCOVERY_CLIENT = 3;
inline constexpr uint32_t P2PSTATE_PROVISION_COMMAND = 11;
inline constexpr uint8_t P2P_CONNECT_REQUEST_USER = 41;
inline constexpr uint8_t P2P_NO_PROFILE = 8;
// The configuration method of the port's provision discovery request to
// a peer offering peerMethods: by the port's password id (below version
// 0x20) or by its own configuration method; 0 when none fits.
uint16_t P2pProvisionMethodFor(uint8_t version, uint16_t devPassId, uint16_t ownMethods,
                               uint16_t peerMethods);
bool P2pProcessGroupEntry(AdapterContext* adapter, PortContext* port, uint8_t roleFlag,
                          uint8_t entryIndex);
void P2pConnectToEntry(AdapterContext* adapter, PortContext* port, uint8_t roleFlag,
                       uint8_t entryIndex);
// 1 when the invitation request left (profile P2P_NO_PROFILE: invite to
// the group the port runs).
uint8_t P2pSendInvitation(AdapterContext* adapter, PortContext* port, const uint8_t* deviceAddr,
                          uint8_t profileIndex, uint8_t entryIndex);
bool P2pSendGoDiscoRequest(AdapterContext* adapter, PortContext* port, const uint8_t* goDeviceAddr,
                           uint8_t goEntryIndex);
void P2pJoinViaGoDiscoverability(AdapterContext* adapter, uint8_t entryIndex);
bool P2pJoinGroupOfEntry(AdapterContext* adapter, PortContext* port, uint8_t entryIndex);

// Group sessions and the autonomous group owner.
void P2pEndGroupSession(AdapterContext* adapter, PortContext* port);
void P2pStopGoSession(AdapterContext* adapter, PortContext* port);
void P2pStartAutoGo(AdapterContext* adapter, PortContext* port);
