// The access point's authentication machine (machine 12): open system in
// one exchange, shared key with a 128-byte challenge in two, and a peer's
// deauthentication. A peer that authenticates gets a MAC-table entry and a
// firmware station record; a peer that was associated is first taken out.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint16_t AP_AUTH_STATUS_SUCCESS = 0;
inline constexpr uint16_t AP_AUTH_STATUS_UNSPECIFIED = 1;
inline constexpr uint16_t AP_AUTH_STATUS_ALGORITHM = 13;
inline constexpr uint16_t AP_AUTH_STATUS_SEQUENCE = 14;
inline constexpr uint16_t AP_AUTH_STATUS_CHALLENGE = 15;
// The access point cannot take more stations (its MAC table is full).
inline constexpr uint16_t AP_AUTH_STATUS_NO_ROOM = 17;

// Message 1: a client's authentication frame.
void ApAuthPeerAuthAtAuthRspIdleAction(AdapterContext* adapter, MlmeQueueElement* element);
// Message 2: a client's deauthentication frame.
void ApAuthPeerDeauthReqAction(AdapterContext* adapter, MlmeQueueElement* element);
// One authentication frame without a challenge to the sender of the
// received frame; nothing is sent when no MLME block is free.
void ApAuthPeerAuthSimpleRspGenAndSend(AdapterContext* adapter, PortContext* port,
                                       const uint8_t to[6], uint16_t algorithm,
                                       uint16_t sequence, uint16_t status);
