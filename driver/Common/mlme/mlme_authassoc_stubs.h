// Services of connection control, the firmware's station records,
// the SAE machine and the platform indications that authentication and
// association call. Until their owners are in place each does nothing or
// answers STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/wdi/platform_indicate_stubs.h"
#include "driver/platform/ndiscommon/adapter.h"

// SAE: the resend state and the OS's request for a (full) SAE exchange.
inline void MlmeSAEResendReset(AdapterContext*, PortContext*) {}
inline void WdiGeneratorEventIndicateSAE(AdapterContext*, PortContext*, const uint8_t* /*frame*/,
                                         uint32_t /*length*/, const uint8_t* /*peer*/,
                                         uint32_t /*type*/) {}
// Platform indications of the connection's steps and the sequence guard.
inline NTSTATUS PlatformIndicateAssociationStart(AdapterContext*, PortContext*, const BssEntry*,
                                                 uint8_t /*forceNative*/, uint32_t /*caller*/) {
    return STATUS_NOT_SUPPORTED;
}
inline void N6PlatformIndicateLinkUpHook(AdapterContext*, PortContext*) {}
inline void WdiEventIndicationFtAssocParamsNeeded(AdapterContext*, PortContext*,
                                                  const uint8_t* /*target*/) {}
// The association result to the OS.
inline NTSTATUS PlatformIndicateAssociationCompletion(AdapterContext*, PortContext*,
                                                      uint16_t /*status*/, uint32_t /*caller*/) {
    return STATUS_NOT_SUPPORTED;
}
