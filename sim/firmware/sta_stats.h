// The running firmware's answer to the station statistics query: the
// station-statistics record of the chip's generation (300 bytes on the older
// chips, in the legacy event 0x21; 364 bytes on the newer, in element 2 of
// the unified statistics event), written from what the radio counted for the
// station (sim/device/station_stats.h) with this model's own offsets.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/device/chip_models.h"
#include "sim/device/station_stats.h"
#include "sim/firmware/fw_wire.h"

namespace sim::fw {

inline constexpr uint8_t kLegacyStaStatistics = 0x85;
inline constexpr uint16_t kUniStatistics = 0x23;
inline constexpr uint16_t kUniStaStatisticsTag = 2;
inline constexpr size_t kStaStatisticsOlderBytes = 300;
inline constexpr size_t kStaStatisticsNewerBytes = 364;

// The record for the station (record index staRec) from its counters.
std::vector<uint8_t> StaStatisticsRecord(Generation generation, uint8_t staRec,
                                         const StationCounters& counters);

// The station a statistics query names: the legacy command's record index
// (payload byte 0) or the unified element's WLAN index; none for another
// command.
struct StaStatisticsQuery {
    bool byRecordIndex = false;  // legacy: the index is a station-record index
    uint8_t index = 0;
};
std::optional<StaStatisticsQuery> StaStatisticsQueryOf(const Command& command);

}  // namespace sim::fw
