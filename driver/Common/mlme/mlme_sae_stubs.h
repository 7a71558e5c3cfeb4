// Connection-control, authentication, roaming and platform-indication
// services the SAE, SA Query and peer-teardown machines call. Their owners
// are not in place yet: each has the least body that lets the caller go on.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wdievent.h"

// Connection control: the state that waits for an authentication result,
// and the result message (its body starts with a 16-bit status).
inline constexpr uint32_t CntlStateWaitAuth = 5;
inline constexpr uint32_t CntlMsgAuthResult = 35;

// The station authentication machine's request.
inline constexpr uint32_t AuthMsgRequest = 0;
struct AuthReqBody {
    uint8_t Addr[6] = {};
    uint16_t Alg = 0;
    uint32_t Timeout = 0;  // milliseconds
};
static_assert(sizeof(AuthReqBody) == 12);

// A roam instead of a plain link loss; none is started yet.
inline bool LinkDownTriggerRoam(AdapterContext*, PortContext*) {
    return false;
}

// Clears a BSSID restriction of port 0 the OS set for its connection.
inline void MlmeCntlClearBssidRestriction(AdapterContext*) {}

// The disassociation indication to the OS, with the caller code for the
// trace.
inline void PlatformIndicateDisassociation(AdapterContext* adapter, PortContext* port,
                                           const uint8_t address[6], uint32_t wdiStatus,
                                           uint32_t /*callerCode*/) {
    WdiEventIndicationDisassociation(adapter, port, address, wdiStatus);
}
