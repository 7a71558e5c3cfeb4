// Connection control: the machine of every station-side port (states,
// request and result messages, the reset handshake and the restart of a
// port's machines), the connect request and the choice of the candidate to
// try.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t CONNECTION_START_TIMEOUT_MS = 9000;
inline constexpr uint32_t CONNECTION_LAST_CANDIDATE_TIMEOUT_MS = 100;
inline constexpr uint32_t CNTL_RESET_WAIT_ROUNDS = 50;
inline constexpr uint32_t CNTL_RESET_WAIT_ROUND_US = 10'000;
inline constexpr uint32_t CANDIDATE_PAD_COUNT = 5;
inline constexpr uint32_t CONNECT_PORT_STATE_CONNECTING = 2;

// ---------------------------------------------------------------- machine

void MlmeCntlIdleProc(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeCntlSetSmReset(AdapterContext* adapter, PortContext* port);
// Waits (10 ms rounds, at most 50) for the machine to honour the reset
// request; always false.
bool MlmeCntlWaitSmResetDone(AdapterContext* adapter, PortContext* port);
// Every MLME machine of the port back to its initial state, the port's
// queued messages dropped (other ports' kept in order), the port's
// connection timers stopped, a pending OS scan of port 0 completed as
// aborted.
void MlmeRestartStateMachine(AdapterContext* adapter, PortContext* port);
// Lifts a BSSID restriction the OS set on port 0 for its connection: the
// desired BSSID becomes the broadcast address and any BSSID is allowed.
void MlmeCntlClearBssidRestriction(AdapterContext* adapter);
// The callback of both "ConnectionTimeoutTimer" timers of a port.
void MlmeConnectionTimeoutCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                                   void* systemSpecific3);

// ---------------------------------------------------------------- connect request

// STATUS_NDIS_DOT11_MEDIA_IN_USE in monitor mode, else 0 (also when the
// post was refused: the connection time-out then ends the task).
NTSTATUS MlmeConnectRequest(AdapterContext* adapter, PortContext* port);
void MlmeCntlOidConnectProc(AdapterContext* adapter, MlmeQueueElement* element);
// The association-retry delay is over: the record is cleared and the attempt
// goes on with the candidate that waited.
void MlmeCntlAssocDelayOverProc(AdapterContext* adapter, MlmeQueueElement* element);
// Pads the table to five entries with copies from its start (the fifth of a
// longer table becomes a copy of the first), then sorts it by score.
void ReArrangeConnCandidate(AdapterContext* adapter, BssTable* table);
void MlmeCntlIterateOnBssTab(PortContext* port);
void MlmeCntlPostConnectFailure(AdapterContext* adapter, PortContext* port);
void MlmeCntlFillScanSsid(AdapterContext* adapter, PortContext* port, ScanReqParams* scan,
                          const uint8_t* ssid, uint8_t ssidLength, uint8_t scanType);
// The scan-done handling of a scan started for a connect.
void MlmeCntlWaitScanForConnect(AdapterContext* adapter, MlmeQueueElement* element);
// The callback of "MboAssocDelayTimeoutCallback".
void MlmeMboAssocDelayTimeoutCallback(void* systemSpecific1, PortContext* owner,
                                      PlatformTimer* timer, void* systemSpecific3);
