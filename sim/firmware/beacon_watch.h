// The firmware's watch over the beacons of the BSSs a station is connected
// to: every beacon the radio hears from a watched BSSID restarts that BSS's
// clock; when a BSS stays silent for the loss time the firmware reports the
// beacon loss (legacy event 0x13, unified event 0x09) with its BSS index,
// and again after each further loss time while it stays silent and
// watched. A BSS is watched while the firmware holds its BSS information
// and a station record for its BSSID.
//
// Threads: beacons come from the device's hearing thread, the watch set
// from the command thread, the check from the timer's DPC. The watch's lock
// is never held while a report goes out.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "os/kernel/timer.h"
#include "sim/air/air_frame.h"

namespace sim::fw {

// Silent beacon intervals (100 TU each) before a loss is reported.
inline constexpr uint32_t kBeaconLossIntervals = 20;
inline constexpr int64_t kBeaconLossTicks = kBeaconLossIntervals * 1024 * 1000;  // 100 ns units
inline constexpr uint8_t kLegacyBeaconTimeout = 0x13;
inline constexpr uint8_t kUniBeaconTimeout = 0x09;
inline constexpr uint8_t kBeaconLossReasonMissed = 0;

class BeaconWatch {
  public:
    using Report = std::function<void(uint8_t bssIndex)>;
    explicit BeaconWatch(Report report);
    ~BeaconWatch();  // cancels the check
    BeaconWatch(const BeaconWatch&) = delete;
    BeaconWatch& operator=(const BeaconWatch&) = delete;

    // The BSSs to watch (BSS index -> BSSID); a BSS new to the set starts
    // its clock now, one that left it is forgotten.
    void SetWatched(const std::map<uint8_t, std::array<uint8_t, 6>>& bssids);
    // The radio moved to another channel: every clock starts again.
    void Restart();
    void OnHeard(const AirFrame& frame);
    // Stops watching everything (firmware reset).
    void Clear();
    uint64_t Reported() const;

  private:
    struct Watched {
        std::array<uint8_t, 6> bssid{};
        int64_t lastHeard = 0;
        int64_t reportedAt = 0;  // 0: not reported since the last beacon
    };
    static void OnTimer(void* context);
    void ArmLocked();

    Report report_;
    mutable std::mutex mutex_;
    std::map<uint8_t, Watched> watched_;
    os::KTimer timer_;
    bool armed_ = false;
    bool used_ = false;  // the timer was set once: its DPC may be queued
    uint64_t reported_ = 0;
};

}  // namespace sim::fw
