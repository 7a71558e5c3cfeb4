// The firmware's keeping of a Wi-Fi Direct group owner's notice of absence,
// for a station (client) connected to the owner: it reads the schedule from
// the NoA attribute of the owner's beacons, holds the data frames for the
// owner while the owner is away and sends them, in order, once it is back,
// and tells the host of each absence and presence (the BSS absence event).
//
// Threads: beacons come from the device's hearing thread, frames from the
// engine, the watch set from the command thread, the edges of the schedule
// from the timer's DPC. Its lock is never held while a frame or a report
// goes out; a second lock orders the hand-over of frames.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "os/kernel/timer.h"
#include "sim/air/air_frame.h"
#include "sim/air/ap_noa.h"
#include "sim/device/device.h"

namespace sim::fw {

// The NoA attribute of a beacon's P2P elements (the first descriptor), with
// the start time's high bits taken from `nowUs`; none without one or when
// an element or attribute runs past its bounds.
std::optional<OwnerAbsence> ReadOwnerAbsence(std::span<const uint8_t> beaconMpdu, uint64_t nowUs);

class OwnerAbsenceKeeper {
  public:
    // report(bss, absent, count) sends the absence or presence event;
    // deliver(frame) hands a data frame on to the radio.
    OwnerAbsenceKeeper(Device& device, std::function<void(uint8_t, bool, uint8_t)> report,
                       std::function<void(TxFrame&&)> deliver);
    ~OwnerAbsenceKeeper();  // cancels the timer
    OwnerAbsenceKeeper(const OwnerAbsenceKeeper&) = delete;
    OwnerAbsenceKeeper& operator=(const OwnerAbsenceKeeper&) = delete;

    // The connected BSSs (BSS index -> BSSID); a schedule of a BSS that left
    // is forgotten and its waiting frames go.
    void SetWatched(const std::map<uint8_t, std::array<uint8_t, 6>>& bssids);
    void OnHeard(const AirFrame& frame);
    // Whether any watched owner announces a schedule (frames need their BSS).
    bool Keeping() const { return keeping_.load(); }
    // A data frame for the BSS: kept while its owner is away (or frames
    // wait before it); true when taken.
    bool Transmit(TxFrame& frame, uint8_t bssIndex);
    void Clear();

    // For tests: the schedule kept for a BSS, frames that waited.
    std::optional<OwnerAbsence> Schedule(uint8_t bssIndex) const;
    uint64_t FramesHeld() const { return held_.load(); }

  private:
    struct Owner {
        std::array<uint8_t, 6> bssid{};
        std::optional<OwnerAbsence> noa;
        bool absent = false;
        uint8_t count = 0;
        std::deque<TxFrame> waiting;
    };
    static void OnTimer(void* context);
    void Step();
    void ArmLocked();

    Device& device_;
    const std::function<void(uint8_t, bool, uint8_t)> report_;
    const std::function<void(TxFrame&&)> deliver_;
    std::mutex handOver_;  // before mutex_: frames leave in the order they came
    mutable std::mutex mutex_;
    std::map<uint8_t, Owner> owners_;
    os::KTimer timer_;
    bool timerUsed_ = false;
    std::atomic<bool> keeping_{false};
    std::atomic<uint64_t> held_{0};
};

}  // namespace sim::fw
