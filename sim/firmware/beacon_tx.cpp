/*
 * Sends periodic beacons for a set of BSSs from one shared timer. Set merges the wanted BSSs into
 * the running ones and arms the timer for the earliest due time. When it fires, OnTimer builds a
 * frame from each due template, advances that BSS's sequence number, DTIM count and switch
 * countdown, and arms the timer again. Frames and finished countdowns are collected under the lock
 * and handed out after it is released.
 */
#include "sim/firmware/beacon_tx.h"

#include <algorithm>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "sim/air/mgmt_frames.h"

namespace sim::fw {
namespace {

constexpr int64_t kTicksPerTu = 1024 * 10;  // 1,024 µs in 100 ns units
constexpr size_t kIntervalAt = 32;           // the beacon interval in the template
constexpr size_t kFixedEnd = 36;
constexpr int64_t kGateRetryTicks = 10'000;  // 1 ms

// Gives 100 TU for a frame too short to carry the field, and raises 0 to 1 because OnTimer's
// catch-up loop would never end on a zero interval. 100 TU is 1,024,000 ticks.
int64_t IntervalTicks(const std::vector<uint8_t>& frame) {
    uint16_t tu = 100;
    if (frame.size() >= kFixedEnd) tu = static_cast<uint16_t>(frame[kIntervalAt] | frame[kIntervalAt + 1] << 8);
    return kTicksPerTu * std::max<uint16_t>(tu, 1);
}

constexpr uint8_t kEidTim = 5;

// Where the TIM element's body starts in the frame; 0 without one.
size_t TimBody(const std::vector<uint8_t>& frame) {
    // Walks the elements as id, length, body, and gives up at one that runs past the end. A length
    // of at least 4 guarantees the count, period and bitmap control bytes StepDtim touches.
    for (size_t at = kFixedEnd; at + 2 <= frame.size();) {
        const size_t n = frame[at + 1];
        if (at + 2 + n > frame.size()) return 0;
        if (frame[at] == kEidTim && n >= 4) return at + 2;
        at += 2 + n;
    }
    return 0;
}

constexpr uint8_t kEidSwitch = 37;

// Where the channel switch announcement's body starts; 0 without one.
size_t SwitchBody(const std::vector<uint8_t>& frame) {
    for (size_t at = kFixedEnd; at + 2 <= frame.size();) {
        const size_t n = frame[at + 1];
        if (at + 2 + n > frame.size()) return 0;
        // The switch count is the third body byte, so callers may use offset 2 unchecked.
        if (frame[at] == kEidSwitch && n == 3) return at + 2;
        at += 2 + n;
    }
    return 0;
}

// Writes the running DTIM count into the beacon and steps it.
void StepDtim(std::vector<uint8_t>& mpdu, int& count) {
    const size_t tim = TimBody(mpdu);
    if (tim == 0) return;
    const uint8_t period = std::max<uint8_t>(mpdu[tim + 1], 1);
    // Takes the template's count at the start, or when a new period no longer fits the running
    // count. Period 3 starting at 2 sends 2, 1, 0, 2.
    if (count < 0 || count >= period) count = mpdu[tim] < period ? mpdu[tim] : 0;
    mpdu[tim] = static_cast<uint8_t>(count);
    // The group-traffic bit is only ever cleared; a DTIM beacon carries whatever the template has.
    if (count != 0) mpdu[tim + 2] &= 0xFE;
    count = count == 0 ? period - 1 : count - 1;
}

}  // namespace

BeaconTx::BeaconTx(const AirListener* sender) : sender_(sender) {
    timer_.Initialize(&BeaconTx::OnTimer, this);
}

BeaconTx::~BeaconTx() {
    bool flush;
    {
        std::lock_guard lock(mutex_);
        // A callback that gets the lock after this finds nothing to send, and its ArmLocked
        // cancels the timer instead of setting it.
        running_.clear();
        timer_.Cancel();
        flush = timerUsed_;
    }
    // Waits for a callback already queued, which still uses this object. It must happen without
    // the lock, which OnTimer takes, and not on the DPC thread, which would wait for itself.
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

void BeaconTx::SetGate(std::function<bool(const AirChannel&)> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
}

void BeaconTx::SetCountdownDone(std::function<void(uint8_t bss)> done) {
    std::lock_guard lock(mutex_);
    countdownDone_ = std::move(done);
}

void BeaconTx::AttachAir(Air* air) {
    std::lock_guard lock(mutex_);
    air_ = air;
}

uint64_t BeaconTx::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void BeaconTx::Set(std::map<uint8_t, BeaconingBss> set) {
    std::lock_guard lock(mutex_);
    const int64_t now = os::Clock::SystemTime();
    for (auto it = running_.begin(); it != running_.end();) {
        it = set.count(it->first) == 0 ? running_.erase(it) : std::next(it);
    }
    for (auto& [bss, b] : set) {
        // The minimum of 36 bytes lets OnTimer write the sequence and time stamp fields without
        // checking the size.
        if (b.frame.size() < kFixedEnd) continue;  // a template too short to be a beacon
        auto it = running_.find(bss);
        if (it == running_.end()) {
            running_[bss] = Running{std::move(b), now, 0, -1};
        } else if (!(it->second.bss == b)) {
            // Due time, sequence number and DTIM count carry over; only the countdown restarts. An
            // identical template never gets here, so setting it again does not disturb a
            // countdown.
            it->second.bss = std::move(b);
            it->second.switchCount = -1;
            it->second.switchDone = false;
        }
    }
    ArmLocked();
}

void BeaconTx::ArmLocked() {
    if (running_.empty()) {
        timer_.Cancel();
        return;
    }
    int64_t earliest = running_.begin()->second.next;
    for (const auto& [bss, r] : running_) earliest = std::min(earliest, r.next);
    timerUsed_ = true;
    timer_.Set(std::max<int64_t>(earliest, os::Clock::SystemTime()), 0);
}

void BeaconTx::OnTimer(void* context) {
    auto* self = static_cast<BeaconTx*>(context);
    std::vector<AirFrame> out;
    std::vector<uint8_t> switched;
    std::function<void(uint8_t)> done;
    Air* air = nullptr;
    {
        std::lock_guard lock(self->mutex_);
        air = self->air_;
        const int64_t now = os::Clock::SystemTime();
        const uint64_t nowUs =
            static_cast<uint64_t>(now - os::Clock::kVirtualEpoch) / 10;
        for (auto& [bss, r] : self->running_) {
            if (r.next > now) continue;
            // The gate runs with the lock held, so it must not call back into this object. A
            // held-back beacon uses up no sequence number, DTIM step or countdown step.
            if (self->gate_ && !self->gate_(r.bss.channel)) {
                // The radio is on another link's channel: the beacon goes
                // out late, once it is back.
                r.next = now + kGateRetryTicks;
                continue;
            }
            // Moves to the first slot after now, so missed beacons are skipped and not sent in a
            // burst: due at 0 with 1,024,000 ticks, at 2,500,000 the next is 3,072,000.
            const int64_t interval = IntervalTicks(r.bss.frame);
            while (r.next <= now) r.next += interval;
            if (r.switchDone) continue;  // switched: silent until a new template
            const size_t sw = SwitchBody(r.bss.frame);
            if (sw != 0) {
                // A template count of 3 sends 3, 2, 1 and finishes at the fourth beacon time; a
                // count of 0 finishes without sending.
                if (r.switchCount < 0) r.switchCount = r.bss.frame[sw + 2];
                if (r.switchCount <= 0) {
                    r.switchDone = true;
                    switched.push_back(bss);
                    continue;
                }
            }
            AirFrame f;
            f.channel = r.bss.channel;
            f.rate = ManagementRate(f.channel.band);
            f.timeUs = nowUs;
            f.mpdu = r.bss.frame;
            r.sequence = static_cast<uint16_t>((r.sequence + 1) & 0xFFF);
            // The low four bits are the fragment number, left 0: sequence 0x123 is stored as 0x30,
            // 0x12.
            f.mpdu[22] = static_cast<uint8_t>(r.sequence << 4);
            f.mpdu[23] = static_cast<uint8_t>(r.sequence >> 4);
            for (int i = 0; i < 8; ++i) f.mpdu[24 + i] = static_cast<uint8_t>(nowUs >> (8 * i));
            StepDtim(f.mpdu, r.dtimCount);
            if (sw != 0) f.mpdu[sw + 2] = static_cast<uint8_t>(r.switchCount--);
            out.push_back(std::move(f));
        }
        if (air != nullptr) self->sent_ += out.size();
        done = self->countdownDone_;
        self->ArmLocked();
    }
    // Called without the lock, so the callback may give a new template through Set.
    if (done) {
        for (uint8_t bss : switched) done(bss);
    }
    if (air == nullptr) return;
    for (auto& f : out) air->Send(std::move(f), self->sender_);
}

}  // namespace sim::fw
