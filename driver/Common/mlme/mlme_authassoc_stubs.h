// Services of connection control, the firmware's station records
// and the platform indications that authentication and
// association call. Until their owners are in place each does nothing or
// answers STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/adapter.h"

// Platform indications of the connection's steps and the sequence guard.
inline void N6PlatformIndicateLinkUpHook(AdapterContext*, PortContext*) {}
// The OS is asked for the fast-transition reassociation parameters of the
// target.
inline void WdiEventIndicationFtAssocParamsNeeded(AdapterContext* adapter, PortContext* port,
                                                  const uint8_t* target) {
    WdiGeneratorFtAssocParamsNeeded(adapter, port, target);
}
