// A station link's life after association: link up configures the firmware
// and the driver for the new link and reports it; link down is the single
// teardown of a link; DisconnectRequest is the OS's (and the driver's own)
// request to end one; the control thread's link-lost command ties beacon
// loss to both.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t LINK_MODE_INFRA = 1;
inline constexpr uint8_t LINK_MODE_ADHOC = 2;

// Runs on the MLME thread once the association was accepted. The link is
// reported up only when the firmware took the BSS information and the
// station record; otherwise the link is taken down again, the OS is told
// the connection failed and the command's status is returned.
NTSTATUS MlmeCntLinkUp(AdapterContext* adapter, PortContext* port, uint8_t mode);
// value 0 at link up, 1 at link down.
void DynamicDisableL1ss(AdapterContext* adapter, uint8_t value);
void MlmeClearPktCount(AdapterContext* adapter, PortContext* port);
bool MlmeCntHasGroupKey(const PortContext* port);
// The control thread's link lost on the port: last BSSID, link down, the
// pending wake indication and the disassociation with 802.11 reason 2.
void MlmeCntLinkLost(AdapterContext* adapter, PortContext* port);
// Link down from a thread other than the MLME thread: the link's records are
// what the MLME thread's actions read (a beacon of the port still queued), so
// they go down while no message runs.
void MlmeCntLinkDownWhileIdle(AdapterContext* adapter, PortContext* port, uint8_t flag);

// The peer's 802.11 reason codes and the disassociation caller codes.
inline constexpr uint16_t DOT11_REASON_PREV_AUTH_INVALID = 2;
inline constexpr uint16_t DOT11_REASON_LEAVING = 3;
inline constexpr uint16_t DOT11_REASON_CLASS3 = 7;
inline constexpr uint16_t DOT11_REASON_DISASSOC_LEAVING = 8;
inline constexpr uint32_t DISASSOC_CALLER_LINK_LOST = 107;

// The disassociation frame with the reason, straight through the
// association machine's action (not the ring), then a wait of waitUs for it
// to leave. Without memory only a trace is written.
void MlmeSendDisassocNow(AdapterContext* adapter, PortContext* port, const uint8_t bssid[6],
                         uint16_t reason, uint32_t waitUs);
