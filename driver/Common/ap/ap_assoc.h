// The access point's association: a client's (re)association request is
// checked (SSID, access list, authentication, security element), the
// association is decided and recorded in the client's entry, and then
// either answered at once or handed to the OS, whose answer comes back
// through its association-response task. Both roads send the response
// frame, finish or undo the association, and tell the firmware.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/ap/ap_sanity.h"
#include "driver/platform/ndiscommon/adapter.h"

// 802.11 status codes of the answer.
inline constexpr uint16_t AP_STATUS_SUCCESS = 0;
inline constexpr uint16_t AP_STATUS_UNSPECIFIED = 1;
inline constexpr uint16_t AP_STATUS_OUTSIDE_SCOPE = 12;
inline constexpr uint16_t AP_STATUS_NOT_AUTHENTICATED = 17;
inline constexpr uint16_t AP_STATUS_RATES = 18;
inline constexpr uint16_t AP_STATUS_NO_MEMORY = 82;
// The access point cannot take more stations (its MAC table is full).
inline constexpr uint16_t AP_STATUS_NO_ROOM = 17;
// The request's RSN element is malformed (or there is more than one).
inline constexpr uint16_t AP_STATUS_INVALID_RSN = 72;

// The largest response frame the driver builds.
inline constexpr uint32_t AP_ASSOC_RSP_MAX = 1024;

// Decides the association of a client and fills its entry; the 802.11
// status, with the association id through aid.
uint16_t APBuildAssociation(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                            const ApAssocReqInfo& request, uint8_t bestRate, uint16_t* aid);
// A client of a group the driver runs itself (the group sub-state on a
// port other than the OS's group owner): a Wi-Fi Direct device (its P2P
// elements) or a legacy station, one that runs WPS (no RSN element, or a
// WPS element) or one with its key; the group table, the port's WPS and
// connection states and whether the connection may go on beside the
// station link. rsnLength is 0 without an RSN element.
void ApAssocGoBuildAssociation(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                               uint32_t rsnLength, std::span<const uint8_t> p2pElements,
                               std::span<const uint8_t> wps);
// Whether the port negotiates HE with its clients: its HE byte is set and
// the adapter runs HE on access-point roles (or the port is a station).
bool ApClientHeAllowed(const AdapterContext* adapter, const PortContext* port);
// Negotiates a client's HE capabilities (the 21-byte parse of its element)
// into its entry; the station's record of its own target is left as it
// was. False when the port has no HE or the entry no WLAN index below 20.
bool ApNegotiateClientHe(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                         const uint8_t* clientHeCap);
// One flag per legacy rate the client offers (1, 2, 5.5, 11, 6, 9, 12, 18,
// 24, 36, 48, 54 Mbit/s).
void ApPeerRateFlagsUpdate(MacTableEntry* entry);

// Machine 10, messages 2 (association) and 3 (reassociation).
void ApAssocPeerAssocReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void ApAssocPeerReassocReqAction(AdapterContext* adapter, MlmeQueueElement* element);

// Sends the response with *status (82 when no frame could be had), runs
// the post-association step, tells the firmware when outcome is 0, and
// completes the OS's association-response task when one is pending.
void ApAssocSendAssocRspAction(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                               uint8_t reassoc, uint16_t* status, uint8_t outcome,
                               std::span<const uint8_t> requestBody);
void ApAssocPostAssocProc(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                          uint8_t reassoc, uint16_t status);

// Builds the (re)association response to the entry's client into frame;
// its length, 0 when it does not fit.
uint32_t MgntPktConstructAPPeerAssocActionFrame(AdapterContext* adapter, PortContext* port,
                                                const MacTableEntry* entry, uint16_t status,
                                                uint8_t reassoc, std::span<uint8_t> frame);

// ERP protection, slot time and HT protection of the access point's BSS,
// from the kinds of clients associated.
void APUpdateCapabilityAndErpIe(AdapterContext* adapter);
void APUpdateHtProtection(AdapterContext* adapter);

// The record that tells the OS's native status path of a client's
// association: a 64-byte head, the request and response elements, the PHY
// list (4 bytes) and the current beacon without its 24-byte header. Its
// size counts every part, the beacon included.
inline constexpr uint32_t AP_ASSOC_COMPLETE_HEAD = 64;
uint32_t APAssocCompleteParaSize(uint32_t requestLength, uint32_t responseLength,
                                 uint32_t beaconLength);
// Allocates and zeroes a record for the lengths and the access point's
// current beacon (pool tag "02ZQ"); STATUS_INSUFFICIENT_RESOURCES when the
// pool refuses. Free it with FreeMemoryWithMetaData and the size.
NTSTATUS APAllocAssocCompletePara(AdapterContext* adapter, uint32_t requestLength,
                                  uint32_t responseLength, uint8_t** record, uint32_t* size);
// Fills the record; false (nothing written past it) when the record is
// smaller than what the parts need.
bool APBuildAssocCompleteParams(AdapterContext* adapter, const MacTableEntry* entry,
                                const uint8_t peer[6], uint32_t status, uint8_t errorSource,
                                uint8_t reassoc, std::span<const uint8_t> request,
                                std::span<const uint8_t> response, std::span<uint8_t> record,
                                uint32_t* size);

// The other records of the native status path: the incoming association's
// start (the peer's address, 10 bytes) and a disassociation (peer, reason,
// 24 bytes). False when the record is too small.
inline constexpr uint32_t AP_ASSOC_START_RECORD = 10;
inline constexpr uint32_t AP_DISASSOC_RECORD = 24;
bool APBuildAssocStartParams(const uint8_t peer[6], std::span<uint8_t> record);
bool APBuildDisassocParams(AdapterContext* adapter, const uint8_t peer[6], uint32_t reason,
                           std::span<uint8_t> record);
// An ad hoc peer's association as the OS's native status path hears of it
// on port 0: the start record (56 bytes: the peer, port 0's SSID) and the
// completion record (a 96-byte head, the current beacon with the peer as
// its transmitter, the PHY list), sized for everything they hold. The
// builders return false (nothing written past the record) when it is too
// small.
inline constexpr uint32_t AP_ADHOC_ASSOC_START_RECORD = 56;
inline constexpr uint32_t AP_ADHOC_ASSOC_COMPLETE_HEAD = 96;
bool APBuildAdhocAssocStartParams(const PortContext* port0, const uint8_t peer[6],
                                  std::span<uint8_t> record);
uint32_t APAdhocAssocCompleteSize(const AdapterContext* adapter);
bool APBuildAdhocAssocCompleteParams(AdapterContext* adapter, const uint8_t peer[6],
                                     std::span<uint8_t> record, uint32_t* size);
void APIndicateAssociationStatus(AdapterContext* adapter, const uint8_t peer[6],
                                 uint32_t callerCode);
// Tells the OS that the client left the port, with the WDI status.
void APPlatformIndicateDisassociationStatus(AdapterContext* adapter, PortContext* port,
                                            const uint8_t peer[6], uint32_t status,
                                            uint32_t callerCode);
