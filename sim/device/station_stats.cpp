/*
 * Keeps a table of counters by WLAN index, fed by transmit, receive and beacon events and read
 * back as copies. OnTransmit adds each MSDU to the running totals and to a separate interval pair,
 * from which WithPer works out the loss percentage whenever a copy is taken. TakeReport then
 * restarts the interval, while Peek leaves it running. One mutex guards the whole table.
 */
#include "sim/device/station_stats.h"

namespace sim {

uint32_t AccessCategoryOfTid(uint32_t tid) {
    // Only the low three bits count, so TID 9 lands with TID 1.
    switch (tid & 7) {
        case 1:
        case 2: return 1;  // background
        case 4:
        case 5: return 2;  // video
        case 6:
        case 7: return 3;  // voice
        default: return 0;  // best effort
    }
}

uint32_t RateHalfMbps(const AirRate& rate) {
    if (rate.mode == AirRateMode::Cck || rate.mode == AirRateMode::Ofdm) {
        return rate.legacyKbps / 500;
    }
    // HT rates of one stream in 100 kbit/s: 20 MHz and 40 MHz, long GI.
    static constexpr uint32_t k20[8] = {65, 130, 195, 260, 390, 520, 585, 650};
    static constexpr uint32_t k40[8] = {135, 270, 405, 540, 810, 1080, 1215, 1350};
    const uint32_t mcs = rate.mcs & 7;
    // MCS 7 at 20 MHz with one stream gives 650, returned as 130 (65 Mbit/s); the short guard
    // interval makes it 722, returned as 144.
    uint32_t tenths = (rate.bandwidthMhz >= 40 ? k40[mcs] : k20[mcs]) * (rate.nss == 0 ? 1 : rate.nss);
    if (rate.shortGi) tenths = tenths * 10 / 9;
    return tenths / 5;  // 100 kbit/s to 500 kbit/s
}

void StationStats::OnTransmit(uint8_t wlanIndex, uint32_t tid, uint32_t attempts, bool delivered,
                              const AirRate& rate) {
    // With zero attempts, attempts - 1 below would wrap around.
    if (attempts == 0) return;
    std::lock_guard lock(mutex_);
    Entry& e = stations_[wlanIndex];
    StationCounters& c = e.counters;
    const uint32_t ac = AccessCategoryOfTid(tid);
    // Delivered on the third attempt: 2 lost, 2 retries. Given up after three: 3 lost, still 2
    // retries.
    const uint32_t lost = delivered ? attempts - 1 : attempts;
    ++c.msdus;
    c.failed += delivered ? 0 : 1;
    c.attempts += attempts;
    c.retries += attempts - 1;
    ++c.acMsdus[ac];
    c.acRetries[ac] += attempts - 1;
    c.rate1Attempts += attempts;
    c.rate1Failed += lost;
    c.lastRate = rate;
    e.intervalAttempts += attempts;
    e.intervalLost += lost;
}

void StationStats::OnReceive(uint8_t wlanIndex, int8_t signalDbm, bool badFcs) {
    std::lock_guard lock(mutex_);
    StationCounters& c = stations_[wlanIndex].counters;
    if (badFcs) {
        ++c.rxFcs;
        ++c.rxFcsTotal;
        return;
    }
    ++c.rxOk;
    ++c.rxOkTotal;
    // A frame with a broken FCS returned above, so it never changes the signal.
    c.dataSignalDbm = {signalDbm, signalDbm};
}

void StationStats::OnBeacon(uint8_t wlanIndex, int8_t signalDbm) {
    std::lock_guard lock(mutex_);
    stations_[wlanIndex].counters.beaconSignalDbm = signalDbm;
}

StationCounters StationStats::WithPer(const Entry& e) {
    StationCounters c = e.counters;
    // The product is taken in 64 bits so that it cannot overflow; 3 lost of 8 gives 37.
    c.intervalPer = e.intervalAttempts == 0
                        ? 0
                        : static_cast<uint8_t>(uint64_t{e.intervalLost} * 100 / e.intervalAttempts);
    return c;
}

StationCounters StationStats::Peek(uint8_t wlanIndex) const {
    std::lock_guard lock(mutex_);
    // A lookup with find keeps Peek from creating an entry for an unknown station.
    const auto it = stations_.find(wlanIndex);
    return it == stations_.end() ? StationCounters{} : WithPer(it->second);
}

StationCounters StationStats::TakeReport(uint8_t wlanIndex) {
    std::lock_guard lock(mutex_);
    Entry& e = stations_[wlanIndex];
    // Copied before the resets, so the report still holds the interval being closed.
    const StationCounters report = WithPer(e);
    e.counters.rxOk = 0;
    e.counters.rxFcs = 0;
    e.counters.rxDrop = 0;
    e.intervalAttempts = 0;
    e.intervalLost = 0;
    return report;
}

void StationStats::Clear() {
    std::lock_guard lock(mutex_);
    stations_.clear();
}

}  // namespace sim
