// The private requests that act on the device below the 802.11 layer: PCI
// configuration space, the firmware's text configuration, the packet-buffer
// window, the efuse, the stream settings, the firmware version, the radio
// switch, the PCIe power-management control and the fixed transmit rate.
#pragma once
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

// The size of the function's configuration space; tool offsets stay inside
// it, on whole dwords.
inline constexpr uint32_t PRIVATE_PCI_CONFIG_SIZE = 4096;

QVO_PRIVATE_HANDLER(FuncGetPCIeCS);
QVO_PRIVATE_HANDLER(FuncSetPCIeCS);
QVO_PRIVATE_HANDLER(FuncSetChip);
QVO_PRIVATE_HANDLER(FuncEfuse);
QVO_PRIVATE_HANDLER(FuncReadPsmWindow);
QVO_PRIVATE_HANDLER(FuncTRx_Setting);
QVO_PRIVATE_HANDLER(FuncFWVer);
QVO_PRIVATE_HANDLER(FuncSetRadio);
QVO_PRIVATE_HANDLER(FuncPciePmControl);
QVO_PRIVATE_HANDLER(FuncSetFixedRate);
