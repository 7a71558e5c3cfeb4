// WDI status indications: the one sender every indication goes through, its
// guard, the wrappers for particular indications and the property-reply
// writer; the system event log.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/oids.h"

inline constexpr uint32_t WDI_INDICATION_POOL_TAG = os::PoolTag("42ZQ");

// Sends one indication: the message header (from the caller's header record
// when given, else the port id) and the payload. A solicited indication
// that carries the running task's completion code ends the task and goes
// out with its TransactionId; any other solicited indication is dropped.
void WdiEventSendStatusIndicationEx(AdapterContext* adapter, WdiMessageHeader* header,
                                    uint16_t portId, void* requestId, NDIS_STATUS code,
                                    uint32_t transactionId, NDIS_STATUS status,
                                    const void* payload, uint32_t payloadLength,
                                    uint8_t unsolicited);
bool WdiEventSanityCheck(AdapterContext* adapter, NDIS_STATUS code);

uint32_t WdiEventAssocStatusFromDot11(uint32_t associationStatus);
NDIS_STATUS WdiEventFillQueryReply(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                   const void* reply, uint32_t length);
void WdiEventIndicationDisconnectComplete(AdapterContext* adapter, PortContext* port);
void WdiEventIndicationDisassociation(AdapterContext* adapter, PortContext* port,
                                      const uint8_t peerAddress[6], uint32_t status);
// LINK_STATE_CHANGE, unsolicited: the port's link peer, its speeds in
// kbit/s and the link quality (0-100) from the signal average.
// A client's association request for the OS to decide on (the request's
// body after its 24-byte header).
void WdiEventIndicationApAssociationRequestReceived(AdapterContext* adapter, PortContext* port,
                                                    const uint8_t peer[6], uint8_t reassoc,
                                                    std::span<const uint8_t> requestBody);
void WdiEventIndicateLinkStateChange(AdapterContext* adapter, PortContext* port);
// ROAMING_NEEDED, unsolicited, with the reason.
// The roaming-needed reason after a firmware or device reset.
inline constexpr uint32_t WDI_ROAM_REASON_AFTER_RESET = 10;
void WdiEventIndicateRoamingNeeded(AdapterContext* adapter, PortContext* port, uint32_t reason);
void WdiEventIndicationFirmwareStalled(AdapterContext* adapter, uint32_t reason);
// Why the host woke: the reason, the id of the pattern that matched and the
// wake packet (empty when none was kept).
void WdiEventIndicateWowWakeReason(AdapterContext* adapter, PortContext* port, uint32_t reason,
                                   uint32_t patternId, std::span<const uint8_t> packet);
void WdiEventIndicationSendActionComplete(AdapterContext* adapter, PortContext* port,
                                          uint8_t requestFlag, NDIS_STATUS status);
void WdiEventSetRadioState(AdapterContext* adapter, uint16_t portId, uint8_t solicited,
                           NDIS_STATUS status);
// The OS is asked for the fast-transition reassociation parameters of the
// target.
void WdiEventIndicationFtAssocParamsNeeded(AdapterContext* adapter, PortContext* port,
                                           const uint8_t* target);

// Scan status towards the OS: a station port's scan completion, a Wi-Fi
// Direct port's discovery completion, nothing for other ports.
void PlatformIndicateScanStatus(AdapterContext* adapter, PortContext* port, NDIS_STATUS status,
                                uint8_t clearScanFlags, uint8_t reset);

// The connection indications and their sequence guard, with
// PlatformIndicateResetAllStatus.
#include "driver/platform/wdi/wdievent_platform.h"

// ---------------------------------------------------------------- system event log

inline constexpr uint32_t EVENT_LOG_CHUNK_SIZE = 184;
inline constexpr uint32_t EVENT_ADAPTER_INITIALISED = 0x40021F40;
inline constexpr uint32_t EVENT_ADAPTER_HALTED = 0x40021F41;
inline constexpr uint32_t EVENT_SURPRISE_REMOVAL = 0x40021F42;
inline constexpr uint32_t EVENT_DRIVER_OWN_FAILED = 0x40020300;
inline constexpr uint32_t EVENT_FW_CMD_TIMEOUT = 0x40020301;
inline constexpr uint32_t EVENT_FW_STALL_ACTION_FRAME = 0x40020303;
inline constexpr uint32_t EVENT_WFSYS_RESET = 0x40020304;
inline constexpr uint32_t EVENT_L05_RESET = 0x40020305;
inline constexpr uint32_t EVENT_L05_COUNTED = 0x40020001;
inline constexpr uint32_t EVENT_PLDR_COUNTED = 0x40020002;
inline constexpr uint32_t EVENT_RECOVERY_COUNTED = 0x40020003;

// Writes a record of up to any length as entries of 184 data bytes; true
// when every entry was written. The scramble works on the entry's copy.
bool WriteSystemEventLog(AdapterContext* adapter, uint32_t eventId, uint8_t scramble,
                         const void* data, uint32_t length);
