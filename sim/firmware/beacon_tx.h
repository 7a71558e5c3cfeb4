// The firmware's beacons of the BSSs it runs as access point: for every BSS
// with an active network, BSS information that names its channel and a
// beacon template, the template goes on the air every beacon interval
// (the interval the template carries), with the time stamp and sequence
// number filled in, from the device's radio. Like the chip, it counts the
// DTIM: the TIM element's DTIM count steps down from the template's value
// beacon by beacon, and the group-traffic bit stays only in DTIM beacons.
//
// Threads: the set comes from the command thread, the sending from the
// timer's DPC; the lock is never held while a frame is on the air.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "os/kernel/timer.h"
#include "sim/air/air.h"

namespace sim::fw {

struct BeaconingBss {
    AirChannel channel;
    std::vector<uint8_t> frame;  // the template: header, fixed fields, elements
    bool operator==(const BeaconingBss&) const = default;
};

class BeaconTx {
  public:
    explicit BeaconTx(const AirListener* sender);
    ~BeaconTx();  // cancels the timer
    BeaconTx(const BeaconTx&) = delete;
    BeaconTx& operator=(const BeaconTx&) = delete;

    void AttachAir(Air* air);
    // The BSSs to beacon for (BSS index -> BSS): a new one sends its first
    // beacon at once, a changed one goes on with its new template, one that
    // left the set stops.
    void Set(std::map<uint8_t, BeaconingBss> set);
    void Clear() { Set({}); }
    // Whether the radio is on a channel now: a beacon whose channel it is
    // not on waits until it is (multi-channel operation). Set before the
    // first beacon; none: always.
    void SetGate(std::function<bool(const AirChannel&)> gate);
    // A template announcing a channel switch (its switch element's count
    // N): like the chip, the firmware counts it down beacon by beacon
    // (N, N-1, ..., 1); at the beacon time where it would reach 0 the
    // switch is done: the BSS's beacons stop until the host gives a new
    // template, and the report goes out (outside the lock).
    void SetCountdownDone(std::function<void(uint8_t bss)> done);
    uint64_t Sent() const;

  private:
    static void OnTimer(void* context);
    void ArmLocked();
    struct Running {
        BeaconingBss bss;
        int64_t next = 0;  // stand-in clock, 100 ns units
        uint16_t sequence = 0;
        int dtimCount = -1;  // the next beacon's; -1 until the template gave one
        int switchCount = -1;  // the next beacon's switch count; -1: none yet
        bool switchDone = false;
    };
    const AirListener* sender_;
    std::function<bool(const AirChannel&)> gate_;
    std::function<void(uint8_t)> countdownDone_;
    mutable std::mutex mutex_;
    Air* air_ = nullptr;
    std::map<uint8_t, Running> running_;
    os::KTimer timer_;
    bool timerUsed_ = false;
    uint64_t sent_ = 0;
};

}  // namespace sim::fw
