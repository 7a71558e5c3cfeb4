// What the chip counts per station (by WLAN index) from the frames it really
// sent and heard on the air: transmit MSDUs, attempts, retries and failures
// (per access category and at the first rate), the rate it sent at, frames
// received with and without a broken FCS, and the signal of the peer's data
// frames (per receive chain) and beacons. The firmware answers its station
// statistics query from here.
//
// Transmit counters run from the station's creation; receive counters are
// those of the interval since the last report, which TakeReport ends.
// Thread-safe: one leaf lock.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "sim/air/air_frame.h"

namespace sim {

struct StationCounters {
    // Transmit side, since the station was created.
    uint32_t msdus = 0;     // data MSDUs the radio took for the station
    uint32_t failed = 0;    // MSDUs every attempt of which was lost
    uint32_t attempts = 0;  // MPDUs put on the air (first tries and retries)
    uint32_t retries = 0;   // attempts beyond the first
    std::array<uint32_t, 4> acMsdus{};    // per access category (BE, BK, VI, VO)
    std::array<uint32_t, 4> acRetries{};  // per access category
    uint32_t rate1Attempts = 0;  // attempts at the first rate (the radio never falls back)
    uint32_t rate1Failed = 0;    // of those, the lost ones
    std::optional<AirRate> lastRate;  // the rate of the last attempt
    // Share of lost attempts in the interval, in percent.
    uint8_t intervalPer = 0;
    // Receive side, in the interval.
    uint32_t rxOk = 0;
    uint32_t rxFcs = 0;
    uint32_t rxDrop = 0;
    // Receive side since the station was created.
    uint32_t rxOkTotal = 0;
    uint32_t rxFcsTotal = 0;
    // Signal of the peer's last data frame per chain and of its last beacon.
    std::array<int8_t, 2> dataSignalDbm{};
    std::optional<int8_t> beaconSignalDbm;
};

// The access category of a TID (802.1D user priority).
uint32_t AccessCategoryOfTid(uint32_t tid);
// The rate in 500 kbit/s units (HT 20/40 MHz, long or short guard interval;
// CCK and OFDM by their rate).
uint32_t RateHalfMbps(const AirRate& rate);

class StationStats {
public:
    // One MSDU for the station: its attempts (at least 1) and whether one of
    // them got through.
    void OnTransmit(uint8_t wlanIndex, uint32_t tid, uint32_t attempts, bool delivered,
                    const AirRate& rate);
    // A data frame from the station, addressed to the chip.
    void OnReceive(uint8_t wlanIndex, int8_t signalDbm, bool badFcs);
    // A beacon of the station's BSS.
    void OnBeacon(uint8_t wlanIndex, int8_t signalDbm);

    // The counters as they stand.
    StationCounters Peek(uint8_t wlanIndex) const;
    // The counters for a report; the interval ends (its receive counts and
    // transmit error share start again).
    StationCounters TakeReport(uint8_t wlanIndex);
    void Clear();

private:
    struct Entry {
        StationCounters counters;
        uint32_t intervalAttempts = 0;
        uint32_t intervalLost = 0;
    };
    static StationCounters WithPer(const Entry& entry);
    mutable std::mutex mutex_;
    std::map<uint8_t, Entry> stations_;
};

}  // namespace sim
