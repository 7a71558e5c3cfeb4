// An owner's notice of absence placed clear of its beacons, as the tests
// that send through an owner's absences announce it.
#pragma once
#include <algorithm>
#include <cstdint>

#include "os/kernel/clock.h"
#include "sim/air/air.h"
#include "sim/air/ap_noa.h"
#include "sim/air/mgmt_frames.h"

namespace simtest {

// The air's time now, in microseconds of the virtual clock.
inline uint64_t AirNowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}

// When the air last carried a beacon of `bssid`; 0 if it carried none.
inline uint64_t LastBeaconUs(const sim::Air& air, const sim::Mac& bssid) {
    uint64_t last = 0;
    for (const auto& f : air.Captured()) {
        if (f.mpdu.size() >= 24 && f.mpdu[0] == 0x80 &&
            std::equal(bssid.begin(), bssid.end(), f.mpdu.begin() + 16)) {
            last = f.timeUs;
        }
    }
    return last;
}

// Absences of 40 ms in every beacon interval, 30 ms after the beacons (an
// owner keeps its beacons out of its absences), the first at least 5 ms
// from now.
inline sim::OwnerAbsence AbsenceClearOfBeacons(uint8_t index, uint64_t lastBeaconUs) {
    sim::OwnerAbsence noa;
    noa.index = index;
    noa.count = 255;
    noa.durationUs = 40'000;
    noa.intervalUs = 102'400;
    noa.startUs = lastBeaconUs + 30'000;
    while (noa.startUs < AirNowUs() + 5'000) noa.startUs += noa.intervalUs;
    return noa;
}

}  // namespace simtest
