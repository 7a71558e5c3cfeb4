// Wi-Fi band reporting to the platform: on platforms whose processor
// vendor is AMD the platform firmware offers a device-specific method
// through which the driver names the radio frequency ranges it uses, so
// that other radio sources of the computer keep away from them. Link up
// reports the link's range; link down withdraws every range reported.
#pragma once
#include <cstdint>
#include <span>

#include "os/status.h"

struct AdapterContext;
struct PortContext;
struct SarPlatformTables;

inline constexpr uint32_t RFIM_BAND_LIST_LEN = 88;
inline constexpr uint32_t RFIM_DSM_INPUT_LEN = 148;
inline constexpr uint32_t RFIM_ACTION_ADD = 0;
inline constexpr uint32_t RFIM_ACTION_REMOVE = 1;

// The band list: count, action, up to five {low, high} ranges in Hz.
struct RfimBandList {
    uint32_t Count = 0;
    uint32_t Action = RFIM_ACTION_ADD;
    uint64_t Ranges[5][2] = {};
};

// The method's input record for a band list (148 bytes).
void RfimBuildDsmInput(uint32_t revision, uint32_t function, const RfimBandList& list,
                       std::span<uint8_t, RFIM_DSM_INPUT_LEN> out);

// Evaluates the method with the band list; STATUS_NOT_SUPPORTED-like
// 0xC00000BB when the processor vendor is not AMD.
NTSTATUS ACPIConfigAMDWiFiRF(AdapterContext* adapter, uint32_t revision, uint32_t function,
                             const RfimBandList& list);
// Reports the frequency range of the port's current channel and stores it
// (at most five ranges are kept).
void ACPIAddWiFiRF(AdapterContext* adapter, PortContext* port, SarPlatformTables* store);
// Withdraws every stored range in one evaluation and empties the store.
void SarRemoveAMDWiFiRF(AdapterContext* adapter, PortContext* port, SarPlatformTables* store);
