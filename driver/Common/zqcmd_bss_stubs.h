// BSS, power and station-record commands connection control sends at the
// start of an attempt and between candidates. Until the commands are in
// place each answers STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline NTSTATUS ZqCmdPmDisableBss(AdapterContext*, PortContext*) { return STATUS_NOT_SUPPORTED; }
inline NTSTATUS ZqCmdSetBssInfo(AdapterContext*, PortContext*, uint8_t /*active*/) {
    return STATUS_NOT_SUPPORTED;
}
inline NTSTATUS ZqCmdSendStaRecRemove(AdapterContext*, PortContext*, uint8_t /*mode*/,
                                      uint8_t /*wlanIndex*/) {
    return STATUS_NOT_SUPPORTED;
}
