// The private requests of capture and diagnostic tools: monitor mode, the
// in-chip sniffer's control, the chip layer's dumps into the trace, the
// data path's transmit-hang counters, port 0's MAC address and the low-power support setting of the next start;
// the Wi-Fi bands reported to the platform and the platform's power tables;
// the Bluetooth side's firmware version and power table.
#pragma once
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

QVO_PRIVATE_HANDLER(FuncSniffer);
QVO_PRIVATE_HANDLER(FuncSetIcs);
QVO_PRIVATE_HANDLER(FuncGetPbmPsmHdmaInfo);
QVO_PRIVATE_HANDLER(FuncShowLowPowerInfo);
QVO_PRIVATE_HANDLER(FuncGetTxHangCounter);
QVO_PRIVATE_HANDLER(FuncGetMacAdd);
QVO_PRIVATE_HANDLER(FuncNonMS);
QVO_PRIVATE_HANDLER(FuncSetWFRF);
QVO_PRIVATE_HANDLER(FuncGetWFRF);
QVO_PRIVATE_HANDLER(FuncGetAcpiGainTable);
QVO_PRIVATE_HANDLER(FuncGetAcpiTable);
QVO_PRIVATE_HANDLER(FuncGetFwVer);
QVO_PRIVATE_HANDLER(FuncGetBTPowerTable);

// The Bluetooth filter driver's parameters, read by absolute path under
// the current control set.
inline constexpr char16_t kBtParametersKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QVOBTFilterX64\\Parameters\\qvobt";
inline constexpr char16_t kBtPowerTableKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QVOBTFilterX64\\Parameters\\qvobt"
    u"\\power_table";

// One registry value by absolute key path into out (at most outSize
// bytes; *dataLength the value's length). The key path is first bounded
// to 255 characters. The status of the path, the key open or the probe;
// 0 otherwise, also when the data query fails (out then stays as it was).
NTSTATUS GetRegistryStringValue(const char16_t* valueName, uint32_t* dataLength, void* out,
                                uint32_t outSize, const char16_t* keyPath);
NTSTATUS GetRegistryValue(const char16_t* valueName, uint32_t* dataLength, void* out,
                          uint32_t outSize, const char16_t* keyPath);
