// Run-time registry values: state written back to the adapter's
// configuration or, for values other drivers read, by absolute path.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr char16_t kServiceParametersKey[] =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\qvowlex\\Parameters";
inline constexpr char16_t kBtRegionKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\QVOBTFilterX64\\Parameters\\qvobt\\region";
inline constexpr char16_t kBtStateKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\QVOBTFilterX64\\Parameters\\qvobt";
inline constexpr char16_t kHvciKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\"
    u"HypervisorEnforcedCodeIntegrity";

// Mask bits of Ndis6CommonSetRegistry.
inline constexpr uint32_t REG_WRITE_RADIO = 0x1;
inline constexpr uint32_t REG_WRITE_LAST_CHANNEL = 0x2;
inline constexpr uint32_t REG_WRITE_LAST_BAND = 0x4;
inline constexpr uint32_t REG_WRITE_TEST_YB_FLAG = 0x8;

// BTDLState values.
inline constexpr uint32_t BT_DL_NOT_NEEDED = 0;
inline constexpr uint32_t BT_DL_STARTED = 1;
inline constexpr uint32_t BT_DL_FINISHED = 2;
inline constexpr uint32_t BT_DL_NO_IMAGE = 0xC0000001;
inline constexpr uint32_t BT_DL_HEADER_FAILED = 0xC0000002;
inline constexpr uint32_t BT_DL_QUERY_FAILED = 0xC0000003;
inline constexpr uint32_t BT_DL_SECTION_FAILED = 0xC0000004;
inline constexpr uint32_t BT_DL_FINISH_FAILED = 0xC0000005;

NTSTATUS Ndis6CommonSetRegistry(AdapterContext* adapter, uint32_t mask);
NTSTATUS Ndis6CommonSetRegistryChannelState(AdapterContext* adapter);
NTSTATUS Ndis6CommonSetRegistryRegionString(AdapterContext* adapter);
// deviceState 1 (D0) to 4 (D3); PowerState is written as state - 1.
NTSTATUS Ndis6CommonSetRegistryPowerState(AdapterContext* adapter, uint32_t deviceState);
NTSTATUS Ndis6CommonSetRegistryDmaRemapCompatbileState(AdapterContext* adapter, uint32_t value);
NTSTATUS SetRegistryBtDlState(AdapterContext* adapter, uint32_t value);
NTSTATUS BtL0p4RegistrySetting(AdapterContext* adapter);
// country: first letter in the low byte.
NTSTATUS Ndis6CommonSetRegistryCurCountryForBt(AdapterContext* adapter, uint16_t country);
NTSTATUS GetRegistryBtOnOff(AdapterContext* adapter, uint8_t* on);

// DmaRemappingCompatible from the code-integrity state, only when
// DmaRemappingEn is 1. At open a failed read writes 0 (from the field as it
// stood); at close and power transitions a failed read writes nothing.
void Ndis6CommonUpdateDmaRemapCompatible(AdapterContext* adapter, bool atOpen);
