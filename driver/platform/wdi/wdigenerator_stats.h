// The statistics reply the OS's statistics query answers with.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t WDI_STATS_WORK_POOL_TAG = os::PoolTag("43ZQ");
inline constexpr uint32_t WDI_STATS_REPLY_POOL_TAG = os::PoolTag("40ZQ");
inline constexpr uint32_t WDI_STATS_MAC_ENTRY_BYTES = 112;
inline constexpr uint32_t WDI_STATS_PHY_ENTRY_BYTES = 152;
// MAC counter positions (0-based) the reply always gives as 0.
inline constexpr uint32_t WDI_STATS_MAC_ZERO_POSITIONS[] = {4, 6, 7};
// Retry counters are refreshed from the firmware at most this often.
inline constexpr uint64_t WDI_STATS_RETRY_REFRESH_TICKS = 300'000'000;

// The number of PHY entries of the reply: the adapter's supported PHY
// types, at most the port's counter rows.
uint32_t WdiStatisticsPhyCount(const AdapterContext* adapter);
// Fills the working block (two MAC entries, then the PHY entries) from the
// port's counters, refreshing the retry counters from the firmware when
// due, and generates the reply into a new block the caller frees with
// FreeMemoryWithMetaData(reply, length).
NTSTATUS WdiGeneratorGetStatistics(AdapterContext* adapter, PortContext* port,
                                   std::span<uint8_t> work, uint8_t** reply, uint32_t* length);
