// Letting clients of an access-point or group-owner port go: the
// disassociation and deauthentication actions of the access point's
// machines, the answers to frames from clients that are not (or no longer)
// authenticated or associated, the firmware's report of an idle client
// and the OS's request to disassociate one client or all of them.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint16_t AP_REASON_INACTIVITY = 4;
inline constexpr uint16_t AP_REASON_CLASS2_FROM_NONAUTH = 6;
inline constexpr uint16_t AP_REASON_CLASS3_FROM_NONASSOC = 7;
// Disassociation statuses the OS is told: a deauthentication or a
// disassociation from the client, or one decided here (plus the reason).
inline constexpr uint32_t AP_DISASSOC_BY_PEER_DEAUTH = 0x00010000;
inline constexpr uint32_t AP_DISASSOC_BY_PEER_DISASSOC = 0x00020000;
// The peer clean-up message of the association machine: the address and
// a u16 reason.
inline constexpr uint32_t AP_MSG_PEER_CLEANUP = 5;
inline constexpr uint32_t AP_PEER_MSG_LENGTH = 8;
// The pending-client check of the association machine (no body).
inline constexpr uint32_t AP_MSG_PENDING_AGEOUT = 4;
// How long a client that authenticated (or asked to associate) keeps its
// entry without becoming associated.
inline constexpr uint32_t AP_PENDING_LIFETIME_MS = 5'000;

// A disassociation or deauthentication with the reason to the peer, from
// the port's BSS; false when no MLME block was free or the ring refused it.
inline constexpr uint8_t AP_SUBTYPE_DISASSOC = 10;
inline constexpr uint8_t AP_SUBTYPE_DEAUTH = 12;
bool ApSendGoodbye(AdapterContext* adapter, PortContext* port, uint8_t subtype, const uint8_t to[6],
                   uint16_t reason);

// Machine 10 message 0: a disassociation with the message's reason to its
// peer (address, u16 reason).
void ApAssocMlmeDisassocReqAction(AdapterContext* adapter, MlmeQueueElement* element);
// Machine 10 message 1: a client's disassociation frame; the client goes.
void ApAssocPeerDisassocReqAction(AdapterContext* adapter, MlmeQueueElement* element);
// Machine 10 message 5: the clean-up of a client the receive path found
// sending what it may not.
void ApPeerCleanupAction(AdapterContext* adapter, MlmeQueueElement* element);
// Machine 10 message 4 (the address and the u16 WLAN index): the client
// authenticated (or asked to associate) AP_PENDING_LIFETIME_MS ago and is
// still not associated; it is let go (the firmware forgets it, its entry
// returns to the pool).
void ApPendingAgeoutAction(AdapterContext* adapter, MlmeQueueElement* element);
// A client authenticated or asked to associate now: the wait of its entry
// (on the entry's own timer) starts again.
void ApHoldPendingClient(AdapterContext* adapter, PortContext* port, MacTableEntry* entry);
// An entry's pending timer: posts the check of its client to the MLME thread.
void ApPendingTimerCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                            void* systemSpecific3);
// The pending timers of the port's clients go with the port.
void ApReleasePendingTimers(AdapterContext* adapter, PortContext* port);
// Machine 11 message 0: the entry goes, then a deauthentication leaves
// with the message's reason.
void ApAuthDeauthReqAction(AdapterContext* adapter, MlmeQueueElement* element);
// One deauthentication frame to the peer; `peerAndReason` is the address
// followed by the u16 reason.
void ApAuthDeauthSendToPeer(AdapterContext* adapter, uint32_t portNumber,
                            const uint8_t peerAndReason[AP_PEER_MSG_LENGTH]);

// Whether a data frame from the sender must be dropped because the sender
// may not send data (it is unknown, or only authenticated); the reaction
// (deauthentication, clean-up) has been started when it is.
bool ApDataCheckClass2Class3Error(AdapterContext* adapter, PortContext* port, uint16_t wlanIndex,
                                  const uint8_t* header);
// A frame from a sender with no entry or not authenticated: one
// deauthentication (reason 6) per port and second at most.
void ApSendDeauthOnClassError(AdapterContext* adapter, PortContext* port, const uint8_t sender[6]);
// A frame from a sender that authenticated but did not associate: its
// entry is cleaned up; a disassociation and a deauthentication (reason 7)
// go out. Works on the port the frame came in on.
void ApSendDeauthAndDisassoc(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                             const uint8_t sender[6]);

// The firmware reports the client idle: after the tolerance of reports
// (the P2PAgeout setting) it is deauthenticated with reason 4 and removed,
// and the OS told on the client's own port. 0 always.
NTSTATUS ApAgeoutPeerRequest(AdapterContext* adapter, MacTableEntry* entry);
// The firmware's client-ageout event: the payload's byte 0 names the
// station record.
void ProcessAPClientAgeout(AdapterContext* adapter, std::span<const uint8_t> event);
// The OS disassociates one client (deauthentication reason 4, the OS
// told reason 7) or, for the broadcast address, every client of the port.
// STATUS_INVALID_DEVICE_STATE, with nothing done, while the port runs no BSS.
NTSTATUS ApOidDisassociatePeerRequest(AdapterContext* adapter, uint32_t portIndex,
                                      const uint8_t peer[6], uint32_t* bytesRead);
