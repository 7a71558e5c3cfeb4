/*
 * Turns the counters kept for one station into the fixed-offset statistics record a host reads,
 * and recognises the commands that ask for it. StaStatisticsQueryOf picks the station index out of
 * either command format, and StaStatisticsRecord fills a zeroed buffer sized by chip generation.
 * Both functions keep no state, so fields not written here read as zero.
 */
#include "sim/firmware/sta_stats.h"

#include <algorithm>

#include "sim/common/bytes.h"

namespace sim::fw {
namespace {

constexpr uint8_t kTemperature = 41;  // degrees Celsius, as the sensor reads here
constexpr uint8_t kNoTraining = 0xFF;
constexpr uint8_t kRaStandby = 3;
constexpr uint8_t kRaRunning = 4;

// Half-decibel steps above -110 dBm: -50 dBm gives (-50 + 110) * 2 = 120. The clamp holds -110 and
// below at 0, and 0 dBm and above at 220.
uint8_t RcpiOf(int8_t dbm) { return static_cast<uint8_t>(std::clamp((dbm + 110) * 2, 0, 220)); }

// The rate table the rate adaptation runs for the rate sent at.
uint8_t RateTableOf(const AirRate& rate) {
    const bool two = rate.nss >= 2;
    switch (rate.mode) {
        case AirRateMode::Cck: return 0;
        case AirRateMode::Ofdm: return 1;
        case AirRateMode::Ht: return two ? 3 : 2;
        case AirRateMode::Vht: return two ? 5 : 4;
        case AirRateMode::He: return two ? 8 : 7;
        case AirRateMode::Eht: return two ? 10 : 9;
    }
    return 1;
}

}  // namespace

std::vector<uint8_t> StaStatisticsRecord(Generation generation, uint8_t staRec,
                                         const StationCounters& c) {
    const bool newer = generation == Generation::Newer;
    std::vector<uint8_t> p(newer ? kStaStatisticsNewerBytes : kStaStatisticsOlderBytes, 0);
    ByteWriter w(p);
    w.U32(0x04, 1);  // valid
    w.U8(0x08, staRec);
    w.U8(0x12, c.intervalPer);
    w.U8(0x13, c.beaconSignalDbm.has_value() ? RcpiOf(*c.beaconSignalDbm) : 0);
    w.U16(0x18, static_cast<uint16_t>(c.lastRate.has_value() ? RateHalfMbps(*c.lastRate) : 0));
    w.U32(0x2C, c.msdus);
    w.U32(0x30, c.failed);
    for (uint32_t ac = 0; ac < 4; ++ac) {
        w.U32(0x34 + 8 * ac, c.acMsdus[ac]);
        w.U32(0x38 + 8 * ac, c.acRetries[ac]);
    }
    w.U8(0x54, kTemperature);
    w.U8(0x55, 0);  // the next byte names the rate table
    w.U8(0x56, c.lastRate.has_value() ? RateTableOf(*c.lastRate) : 1);
    w.U8(0x5A, kNoTraining);
    w.U32(0x8C, c.rate1Attempts);
    w.U32(0x90, c.rate1Failed);
    // Band 0 carries the link; band 1 stays empty.
    w.U32(0xAC, c.rxOk);
    w.U32(0xB0, c.rxFcs);
    w.U32(0xB4, c.rxDrop);
    // The closing fields sit 0x40 bytes later in the newer record, the same 64 bytes by which it
    // is longer.
    const size_t tail = newer ? 0x154 : 0x114;
    w.U16(tail + 2, static_cast<uint16_t>(c.attempts));  // rate-adaptation runs
    // Tests the full count, not the 16-bit field above, which wraps to 0 at 65,536 attempts.
    w.U8(tail + 4, c.attempts != 0 ? kRaRunning : kRaStandby);
    return p;
}

std::optional<StaStatisticsQuery> StaStatisticsQueryOf(const Command& c) {
    if (c.framing == Framing::Legacy && c.id == kLegacyStaStatistics && !c.payload.empty()) {
        return StaStatisticsQuery{true, c.payload[0]};
    }
    // The strict size check keeps the index byte, the first after the element head, inside the
    // payload.
    if (c.framing == Framing::Unified && c.id == kUniStatistics &&
        FirstTlvTag(c) == kUniStaStatisticsTag && c.payload.size() > kUniFixedPart + kTlvHead) {
        return StaStatisticsQuery{false, c.payload[kUniFixedPart + kTlvHead]};
    }
    return std::nullopt;
}

}  // namespace sim::fw
