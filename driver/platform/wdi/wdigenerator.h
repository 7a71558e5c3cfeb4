// Generators of WDI indications: each fills the message's parameter record,
// has the TLV library generate it and hands the TLVs to the indication
// sender. A failed generation is traced and nothing is sent.
#pragma once
#include <span>
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_link.h"
#include "os/wdi/tlv_power.h"

inline constexpr uint32_t WDI_GENERATOR_POOL_TAG = os::PoolTag("40ZQ");

// CREATE_PORT_COMPLETE for the pending create-port task: the new port's
// number and MAC address.
NTSTATUS WdiGeneratorCreatePort(AdapterContext* adapter, PortContext* port, uint32_t portNumber,
                                const uint8_t* macAddress);
// DELETE_PORT_COMPLETE for the pending delete-port task; no payload. It
// carries the task's header and request id, as the create-port one does, so
// that the OS can match it to its request.
void WdiGeneratorDeletePort(AdapterContext* adapter);
// DISASSOCIATION, unsolicited: the peer and the WDI association status; the
// header carries only the port id.
void WdiGeneratorDisassociation(AdapterContext* adapter, PortContext* port,
                                const uint8_t peerAddress[6], uint32_t status);
// LINK_STATE_CHANGE and ROAMING_NEEDED, unsolicited on the port's id, with
// the parameters their wrappers prepared.
void WdiGeneratorLinkStateChange(AdapterContext* adapter, PortContext* port,
                                 const os::wdi::WdiLinkStateChange& parameters);
void WdiGeneratorRoamingNeeded(AdapterContext* adapter, PortContext* port,
                               const os::wdi::WdiRoamingNeeded& parameters);
// RADIO_STATUS for the whole adapter: the software and hardware radio states.
void WdiGeneratorSetRadioState(AdapterContext* adapter, NDIS_STATUS status);
// ASSOCIATION_PARAMETERS_REQUEST, unsolicited with the pending task's
// request id, for the WDI TLV type of the parameter asked for: extra
// association-request elements (the port's BSS), a PMKID (the saved roam
// target, with the hint pair), or the
// fast-transition initial or reassociation parameters (the connection's
// target); the port's band and link quality. Other types send nothing.
void WdiGeneratorAssociationParametersRequest(AdapterContext* adapter, PortContext* port,
                                              uint32_t requestedType);
// FT_ASSOC_PARAMS_NEEDED, unsolicited: the target and the port's stored
// mobility-domain and fast-transition elements, each when present.
void WdiGeneratorFtAssocParamsNeeded(AdapterContext* adapter, PortContext* port,
                                     const uint8_t target[6]);
// ACTION_FRAME_RECEIVED, unsolicited with the pending task's request id: the
// sender (frame bytes 10 to 15), channel, band id and the body after the
// 24-byte header. A frame without a whole header is dropped.
void WdiGeneratorIncomingActionFrame(AdapterContext* adapter, PortContext* port, uint32_t channel,
                                     uint32_t bandId, const uint8_t* frame, uint32_t length);
// ASSOCIATION_RESULT, unsolicited with the pending task's header and
// request id: the BSSID, the result block, the AP's association response
// and beacon (or probe response) bodies when stored, the request's
// elements when stored, and the connection's active PHY. The status is
// STATUS_UNSUCCESSFUL when the block's association status is not 0.
void WdiGeneratorAssociationCompletion(AdapterContext* adapter, PortContext* port,
                                       const uint8_t bssid[6],
                                       const os::wdi::WdiAssociationResultBlock& result);
// BSS_ENTRY_LIST, unsolicited on the port's id: one BSS with its stored
// probe response and beacon (bodies after the header; neither stored:
// nothing is sent), signal, channel, the adapter's device context, a time
// stamp and whether it was reported before; the entry is then marked
// reported.
void WdiGeneratorBssEntry(AdapterContext* adapter, PortContext* port, BssEntry* entry);
// A device or group the Wi-Fi Direct discovery found, as a BSS entry: its
// probe-response elements when it has any, else its beacon's, and the
// operating channel of a beacon or else the listen channel.
struct P2pDiscoEntry;
void WdiGeneratorP2pBssEntry(AdapterContext* adapter, PortContext* port, const P2pDiscoEntry* entry);
// The power-state reply: one u32 with value 1, into the OID's buffer.
NTSTATUS WdiGeneratorSetPowerStateResponse(AdapterContext* adapter, NDIS_OID_REQUEST* request);
// WAKE_REASON, unsolicited on the port's id, with the parameters its
// wrapper prepared (the reason, the pattern id, the wake packet when one
// was kept).
void WdiGeneratorEventIndicateWakeReason(AdapterContext* adapter, PortContext* port,
                                         const os::wdi::WdiWakeReasonIndication& parameters);
// NLO_DISCOVERY, unsolicited on the port's id: a probe response or beacon
// (its body after the header) the offload matched, with its BSSID, signal,
// the adapter's current channel and its device context. An empty or short
// frame, a data or control frame and any other management subtype send
// nothing.
void WdiGeneratorEventIndicateNLODiscovery(AdapterContext* adapter, PortContext* port,
                                           const uint8_t* frame, uint32_t frameLength,
                                           int8_t rssi);
// SAE_AUTH_PARAMS_NEEDED, unsolicited with the pending task's request id:
// the peer (frame bytes 10 to 15 when a frame is given, else peerAddress)
// and the type; a commit response (type 1) carries the frame body after the
// header, and in hash-to-element mode the length byte of its token container
// is kept in the port for the next commit; a confirm response (type 2)
// carries its body; an error (type 3) carries the status 3.
void WdiGeneratorEventIndicateSAE(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                                  uint32_t frameLength, const uint8_t* peerAddress, uint32_t type);
// Trace names of the SAE indication types.
const char* WdiSaeIndicationTypeName(uint32_t type);

// The access point's indications: a client's association request for the
// OS to decide on (the request's body after its header, and the adapter's
// extra data when there is some), and the completion of the OS's
// association-response task (sent only while that task is pending) with
// the response sent, the group owner's beacon body and the request's body.
void WdiGeneratorEventApAssociationRequestReceived(AdapterContext* adapter, PortContext* port,
                                                   const uint8_t peer[6], uint8_t reassoc,
                                                   std::span<const uint8_t> requestBody,
                                                   std::span<const uint8_t> extra);
void WdiGeneratorApAssociationResponseComplete(AdapterContext* adapter, PortContext* port,
                                               const uint8_t peer[6], uint8_t reassoc,
                                               uint32_t authAlgorithm, uint32_t cipherAlgorithm,
                                               std::span<const uint8_t> responseBody,
                                               std::span<const uint8_t> requestBody,
                                               NDIS_STATUS status = 0);
