// Driver/firmware ownership of the device and PCIe link power, the parts all
// chips share: the ownership register, the driver-own handshake (each
// generation calls it with its own variant), L1-substate detection and the
// configuration-space and PCIe MAC link-power programming.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Ownership register: write 1 hands the device to the firmware, write 2 asks
// for it back; bit 2 reads 1 while the firmware owns it.
inline constexpr uint32_t OWN_REGISTER = 0x7C060010;
inline constexpr uint32_t OWN_REQUEST_FW = 1;
inline constexpr uint32_t OWN_REQUEST_DRIVER = 2;
inline constexpr uint32_t OWN_FW_OWNS_BIT = 1u << 2;

// PCIe MAC registers.
inline constexpr uint32_t PCIE_MAC_L1_BLOCKS = 0x74030194;  // 8 L0s, 9 L1, 10 L1.1, 11 L1.2
inline constexpr uint32_t PCIE_MAC_LTR_VALUE = 0x740301A4;
inline constexpr uint32_t PCIE_MAC_L1SS_STATUS_A = 0x74030150;
inline constexpr uint32_t PCIE_MAC_L1SS_STATUS_B = 0x74031118;
inline constexpr uint32_t LTR_VALUE_NORMAL = 0x90019001;
inline constexpr uint32_t LTR_VALUE_HOLD = 0x80008000;
inline constexpr uint32_t LTR_VALUE_SLEEP = 0;

// Configuration-space offsets.
inline constexpr uint32_t PCI_CFG_LINK_CONTROL = 0x90;        // 0 ASPM L0s, 1 ASPM L1
inline constexpr uint32_t PCI_CFG_L1SS_CONTROL1 = 0x118;      // 0 PM L1.2, 1 PM L1.1, 2 ASPM L1.2, 3 ASPM L1.1
inline constexpr uint32_t PCI_CFG_DEVICE_CONTROL2 = 0xA8;     // bit 10 LTR mechanism
inline constexpr uint32_t PCI_CFG_LTR_MAX_LATENCY = 0x10C;
inline constexpr uint32_t PCI_DEVCTL2_LTR_ENABLE = 1u << 10;

// The handshake gives up after 2 s and asks again every 200 ms; a second
// caller waits at most about 2.001 s for a handshake running without the lock.
inline constexpr int64_t OWN_HANDSHAKE_TIMEOUT = 20'000'000;
inline constexpr int64_t OWN_HANDSHAKE_REREQUEST = 2'000'000;
inline constexpr int64_t OWN_BUSY_WAIT_LIMIT = 20'010'000;
inline constexpr uint32_t OWN_HANDSHAKE_RUNNING = 1;
inline constexpr uint32_t OWN_HANDSHAKE_FAILED = 2;

// Slots shared by all chips.
void AsicPmSetFwOwn(AdapterContext* adapter, uint8_t* fwOwns);
void AsicPmIsDriverOwn(AdapterContext* adapter, uint8_t* driverOwns);
void AsicPmSetDriverOwn(AdapterContext* adapter, uint8_t* driverOwns);
void AsicPcieConfigAspmL1ss(AdapterContext* adapter);
void AsicPcieMacL1ssEnable(AdapterContext* adapter, uint8_t enable);
void AsicVarna2xLowPowerEnableInit(AdapterContext* adapter);
void AsicVarna2xAutoDetectL1ssCap(AdapterContext* adapter);
NTSTATUS AsicVarna2xSysinfraWakeup(AdapterContext* adapter);

// How a generation's driver-own handshake differs.
struct DriverOwnVariant {
    bool RestoreLinkWhenOwned;  // undo the sleep link settings when already owned
    bool StallWait;             // always wait in 50 us stalls, never sleep
    bool DetectL1ss;            // run the L1-substate detection after success
    bool EventLogWhenSlow;      // event 0x40020300 when it took 2 s or more
    // Rebuilds the rings after a handshake when the device lost its DMA set-up
    // while it slept; run only while the firmware runs.
    void (*RestoreDma)(AdapterContext* adapter);
};
NTSTATUS HalHifPciPmSetDriverOwn(AdapterContext* adapter, const DriverOwnVariant& variant);

// Forgets every ownership bracket and mark of an earlier life of the record:
// a new bring-up finds the device in the driver's hands with nothing open.
void HalPmResetOwnership(AdapterContext* adapter);

// Adds one ownership reference when the driver owns the device and no
// handshake runs, in one step under OwnLock; false (nothing counted)
// otherwise. Lets a DPC work inline without ever waiting for a handshake.
bool HalPmTryRefWhileDriverOwns(AdapterContext* adapter);

// The latency-tolerance value: mode 0 normal, 1 sleep. With noOwnership 0
// in low-power mode the write is bracketed with driver ownership.
void HalPcieLTRValue(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership, bool skipOnAmd);

// The module form factor from the chip's efuse: the low four bits of one byte
// of the 16-byte block at efuseAddress, read through the firmware. 0
// (unknown) when the read fails, so that an old block never decides.
inline constexpr uint8_t EFUSE_READ_EXT_ID = 1;
inline constexpr uint32_t EFUSE_READ_REQUEST_LENGTH = 24;
uint8_t HalPCIeFormFactor(AdapterContext* adapter, uint32_t efuseAddress, uint32_t byteIndex);
