/*
 * Turns silence on the air into repeated loss reports. SetWatched fills a map of watched BSSIDs
 * and arms a timer; OnTimer then sets the timer anew for as long as the map is not empty. OnHeard
 * and OnTimer meet in the two time stamps of a map entry, which one mutex guards.
 */
#include "sim/firmware/beacon_watch.h"

#include <vector>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"

namespace sim::fw {
namespace {

constexpr int64_t kCheckTicks = 1024 * 1000;  // one beacon interval

bool IsBeaconFrom(const AirFrame& frame, const std::array<uint8_t, 6>& bssid) {
    const auto& m = frame.mpdu;
    // A beacon: management type, subtype 8; the BSSID is address 3.
    if (m.size() < 24 || m[0] != 0x80) return false;
    for (size_t i = 0; i < 6; ++i) {
        if (m[16 + i] != bssid[i]) return false;
    }
    return true;
}

}  // namespace

BeaconWatch::BeaconWatch(Report report) : report_(std::move(report)) {
    timer_.Initialize(&BeaconWatch::OnTimer, this);
}

BeaconWatch::~BeaconWatch() {
    timer_.Cancel();
    bool flush;
    {
        std::lock_guard lock(mutex_);
        flush = used_;
        armed_ = false;
    }
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

void BeaconWatch::SetWatched(const std::map<uint8_t, std::array<uint8_t, 6>>& bssids) {
    std::lock_guard lock(mutex_);
    const int64_t now = os::Clock::SystemTime();
    std::map<uint8_t, Watched> next;
    for (const auto& [bss, bssid] : bssids) {
        const auto was = watched_.find(bss);
        // An entry whose index and BSSID both stay the same keeps its time stamps, so sending the
        // same set again does not postpone a loss that is already building up.
        if (was != watched_.end() && was->second.bssid == bssid) {
            next[bss] = was->second;
        } else {
            next[bss] = Watched{bssid, now, 0};
        }
    }
    watched_ = std::move(next);
    if (watched_.empty()) {
        timer_.Cancel();
        armed_ = false;
    } else {
        ArmLocked();
    }
}

void BeaconWatch::Restart() {
    std::lock_guard lock(mutex_);
    const int64_t now = os::Clock::SystemTime();
    for (auto& [bss, w] : watched_) {
        w.lastHeard = now;
        w.reportedAt = 0;
    }
}

void BeaconWatch::Clear() {
    std::lock_guard lock(mutex_);
    watched_.clear();
    timer_.Cancel();
    armed_ = false;
}

void BeaconWatch::OnHeard(const AirFrame& frame) {
    std::lock_guard lock(mutex_);
    // The loop does not stop at the first match: one BSSID may stand under several indexes, and
    // each of them has its own clock.
    for (auto& [bss, w] : watched_) {
        if (!IsBeaconFrom(frame, w.bssid)) continue;
        w.lastHeard = os::Clock::SystemTime();
        w.reportedAt = 0;
    }
}

uint64_t BeaconWatch::Reported() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

void BeaconWatch::ArmLocked() {
    if (armed_) return;
    armed_ = true;
    used_ = true;
    timer_.Set(os::Clock::SystemTime() + kCheckTicks, 0);
}

void BeaconWatch::OnTimer(void* context) {
    auto* self = static_cast<BeaconWatch*>(context);
    std::vector<uint8_t> due;
    {
        std::lock_guard lock(self->mutex_);
        // This has to come before ArmLocked, which returns at once while armed_ is true; otherwise
        // the checks would end after the first one.
        self->armed_ = false;
        const int64_t now = os::Clock::SystemTime();
        for (auto& [bss, w] : self->watched_) {
            // Silence counts from the last report if there was one. A BSS last heard at 0 s is due
            // at the first check from 2.048 s on, and next about 2.048 s after that report.
            const int64_t since = w.reportedAt != 0 ? w.reportedAt : w.lastHeard;
            if (now - since < kBeaconLossTicks) continue;
            w.reportedAt = now;
            due.push_back(bss);
        }
        self->reported_ += due.size();
        if (!self->watched_.empty()) self->ArmLocked();
    }
    for (uint8_t bss : due) self->report_(bss);
}

}  // namespace sim::fw
