// Services of connection control, link up, the firmware's station records,
// the SAE machine and the platform indications that authentication and
// association call. Until their owners are in place each does nothing or
// answers STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/platform/ndiscommon/adapter.h"

// Link up after a successful association (mode 1).
inline void MlmeCntLinkUp(AdapterContext*, PortContext*, uint8_t /*mode*/) {}
// The firmware's record of a peer.
inline NTSTATUS ZqCmdSendStaRecUpdate(AdapterContext*, PortContext*, MacTableEntry*) {
    return STATUS_NOT_SUPPORTED;
}
inline NTSTATUS ZqCmdSendStaRecRemove(AdapterContext*, PortContext*, uint8_t, uint8_t) {
    return STATUS_NOT_SUPPORTED;
}
inline NTSTATUS ZQCmdUpdate11axSigmaMode(AdapterContext*, uint8_t /*on*/) {
    return STATUS_NOT_SUPPORTED;
}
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
inline NTSTATUS PlatformIndicateConnectionCompletion(AdapterContext*, PortContext*,
                                                     uint32_t /*status*/, uint32_t /*caller*/) {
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
