// Services of connection control, link up, the firmware's station records,
// the SAE machine and the platform indications that authentication and
// association call. Until their owners are in place each does nothing or
// answers STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/ndiscommon/adapter.h"

// Link up after a successful association (mode 1).
inline void MlmeCntLinkUp(AdapterContext*, PortContext*, uint8_t /*mode*/) {}
// SAE: the resend state and the OS's request for a (full) SAE exchange.
inline void MlmeSAEResendReset(AdapterContext*, PortContext*) {}
inline void WdiGeneratorEventIndicateSAE(AdapterContext*, PortContext*, const uint8_t* /*frame*/,
                                         uint32_t /*length*/, const uint8_t* /*peer*/,
                                         uint32_t /*type*/) {}
// Platform indications of the connection's steps and the sequence guard.
inline void N6PlatformIndicateLinkUpHook(AdapterContext*, PortContext*) {}
inline void WdiEventIndicationFtAssocParamsNeeded(AdapterContext*, PortContext*,
                                                  const uint8_t* /*target*/) {}
