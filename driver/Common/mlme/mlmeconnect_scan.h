// Connection control's side of scanning: the OS's scan request checked,
// timed and posted, turned into the adapter's scan record on the MLME
// thread, and completed to the OS when the synchronisation machine reports
// the scan done; the scan sequence number and the one-channel request.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t SCAN_ELEMENTS_POOL_TAG = os::PoolTag("06ZQ");

inline constexpr uint32_t SCAN_ABORTED_TIMEOUT_MS = 40;
inline constexpr uint32_t SCAN_REQUEST_MAX_SSIDS = 8;

// The checks a DOT11_SCAN_REQUEST_V2 passes before it is queued: at least
// the fixed part; at most 8 SSIDs of at most 32 bytes each; the SSID list
// and at most 600 element bytes inside the request; a known BSS and scan
// type. 0xC0010014 or STATUS_NOT_SUPPORTED otherwise.
NTSTATUS MlmeScanRequestCheck(std::span<const uint8_t> request);
NTSTATUS MlmeScanRequest(AdapterContext* adapter, PortContext* port, const uint8_t* request,
                         uint32_t length, uint32_t taskTag, uint32_t* bytesRead,
                         uint32_t* bytesNeeded);
void MlmeCntlOidScanProc(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeCntlWaitOidListScan(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeCntlWaitOidSplitScan(AdapterContext* adapter, MlmeQueueElement* element);
NTSTATUS MlmeCntRnrScanProc(AdapterContext* adapter, PortContext* port);
void MlmeCntParseScanTabRnr(AdapterContext* adapter, PortContext* port);
void MlmeCntParseBcnRnrIE(AdapterContext* adapter, PortContext* port, const BssEntry* entry,
                          std::span<const uint8_t> body);
uint8_t MlmeCntlGetNextScanSeqNum(AdapterContext* adapter);
void MlmeFillScanRequest(AdapterContext* adapter, ScanReqParams* record, uint8_t scanType,
                         uint32_t channelKind, uint8_t channel, uint32_t band, uint8_t token);

// The port's copy of the OS's probe-request elements, released with the port.
void MlmeScanFreePortElements(AdapterContext* adapter, PortContext* port);
