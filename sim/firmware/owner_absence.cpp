/*
 * Reads a group owner's absence schedule from its beacons, holds the frames meant for the owner
 * while it is away, and reports each change to the host. OnHeard, SetWatched and Transmit only
 * change the per-BSS state in owners_, under mutex_. OnHeard and Transmit then let ArmLocked set
 * the timer for the next moment something is due. Step, run by that timer, is the one place that
 * reports changes and releases frames. It does so after dropping mutex_ but still holding
 * handOver_, which has to be taken first when both locks are needed.
 */
#include "sim/firmware/owner_absence.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"

namespace sim::fw {
namespace {

constexpr size_t kHeader = 24;
constexpr size_t kFixedFields = 12;
constexpr uint8_t kSubtypeBeacon = 0x80;
constexpr uint8_t kEidVendor = 221;
constexpr uint8_t kAttrNoa = 12;
// Index, window byte and one 13-byte descriptor: count 1, duration 4, interval 4, start 4.
constexpr size_t kNoaWithDescriptor = 15;

// The system clock counts in 100 ns units, so ten make a microsecond. ArmLocked does the reverse
// when it sets the timer, and the two must stay in step.
uint64_t NowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The NoA attribute within one P2P element's attributes; `bad` when an
// attribute runs past the element or the NoA is cut short.
std::optional<OwnerAbsence> FromAttributes(std::span<const uint8_t> attrs, uint64_t nowUs,
                                           bool* bad) {
    size_t at = 0;
    while (at + 3 <= attrs.size()) {
        const size_t n = attrs[at + 1] | static_cast<size_t>(attrs[at + 2]) << 8;
        if (at + 3 + n > attrs.size()) {
            *bad = true;
            return std::nullopt;
        }
        if (attrs[at] == kAttrNoa) {
            if (n < kNoaWithDescriptor) {
                *bad = true;
                return std::nullopt;
            }
            const uint8_t* b = attrs.data() + at + 3;
            OwnerAbsence noa;
            noa.index = b[0];
            noa.ctWindowOppPs = b[1];
            noa.count = b[2];
            noa.durationUs = Le32(b + 3);
            noa.intervalUs = Le32(b + 7);
            // The attribute gives the start's low 32 bits: the nearest
            // time with them around now.
            const uint32_t low = Le32(b + 11);
            // Examples: at 0x100000010 with low bits 0xFFFFFFF0, the first guess is almost 2^32
            // ahead, so 2^32 comes off and the start lies 32 us in the past. At 0xFFFFFFF0 with
            // low bits 0x10, 2^32 is added and it lies 32 us ahead. The second test on the first
            // branch keeps the unsigned subtraction from wrapping below zero.
            uint64_t start = (nowUs & ~uint64_t{0xFFFFFFFF}) | low;
            if (start > nowUs + 0x80000000ull && start >= 0x100000000ull) {
                start -= 0x100000000ull;
            } else if (start + 0x80000000ull < nowUs) {
                start += 0x100000000ull;
            }
            noa.startUs = start;
            return noa;
        }
        at += 3 + n;
    }
    return std::nullopt;
}

}  // namespace

std::optional<OwnerAbsence> ReadOwnerAbsence(std::span<const uint8_t> mpdu, uint64_t nowUs) {
    if (mpdu.size() < kHeader + kFixedFields || mpdu[0] != kSubtypeBeacon) return std::nullopt;
    const auto elements = mpdu.subspan(kHeader + kFixedFields);
    for (size_t at = 0; at + 2 <= elements.size();) {
        const size_t n = elements[at + 1];
        if (at + 2 + n > elements.size()) return std::nullopt;
        const auto body = elements.subspan(at + 2, n);
        // These four bytes mark a P2P element; its attributes begin right after them.
        if (elements[at] == kEidVendor && n >= 4 && body[0] == 0x50 && body[1] == 0x6F &&
            body[2] == 0x9A && body[3] == 0x09) {
            // An owner may spread its attributes over several P2P elements.
            bool bad = false;
            const auto noa = FromAttributes(body.subspan(4), nowUs, &bad);
            // A malformed element ends the search with an empty result, even if a later element
            // holds a good attribute.
            if (noa.has_value() || bad) return noa;
        }
        at += 2 + n;
    }
    return std::nullopt;
}

OwnerAbsenceKeeper::OwnerAbsenceKeeper(Device& device,
                                       std::function<void(uint8_t, bool, uint8_t)> report,
                                       std::function<void(TxFrame&&)> deliver)
    : device_(device), report_(std::move(report)), deliver_(std::move(deliver)) {
    timer_.Initialize(&OwnerAbsenceKeeper::OnTimer, this);
}

OwnerAbsenceKeeper::~OwnerAbsenceKeeper() {
    bool flush;
    {
        std::lock_guard lock(mutex_);
        owners_.clear();
        timer_.Cancel();
        flush = timerUsed_;
    }
    // The flush waits for a Step that may still be running, which needs mutex_, so it comes after
    // the lock is dropped. On the DPC thread it would wait for itself, and a timer that was never
    // set has nothing to flush.
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

void OwnerAbsenceKeeper::SetWatched(const std::map<uint8_t, std::array<uint8_t, 6>>& bssids) {
    std::lock_guard lock(mutex_);
    for (auto it = owners_.begin(); it != owners_.end();) {
        const auto now = bssids.find(it->first);
        // A BSS index reused with another BSSID counts as a new owner: the old schedule, count and
        // waiting frames are dropped and the loop below adds it afresh.
        if (now == bssids.end() || now->second != it->second.bssid) {
            it = owners_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [bss, bssid] : bssids) {
        if (owners_.count(bss) == 0) owners_[bss].bssid = bssid;
    }
    bool any = false;
    for (const auto& [bss, o] : owners_) any = any || o.noa.has_value();
    keeping_.store(any);
}

void OwnerAbsenceKeeper::OnHeard(const AirFrame& frame) {
    const auto& m = frame.mpdu;
    if (m.size() < kHeader || m[0] != kSubtypeBeacon) return;
    std::lock_guard lock(mutex_);
    for (auto& [bss, o] : owners_) {
        // In a beacon, bytes 16 to 21 of the header hold the BSSID.
        if (!std::equal(o.bssid.begin(), o.bssid.end(), m.begin() + 16)) continue;
        const auto noa = ReadOwnerAbsence(m, NowUs());
        // A beacon without the attribute ends the schedule (what waits goes
        // at the next step); the same index keeps the one in force.
        if (!noa.has_value()) {
            o.noa.reset();
        } else if (!o.noa.has_value() || o.noa->index != noa->index) {
            o.noa = noa;
        }
        bool any = false;
        for (const auto& [b, other] : owners_) any = any || other.noa.has_value();
        keeping_.store(any);
        ArmLocked();
        return;
    }
}

// Taking handOver_ first makes the caller wait while Step is delivering, so a new frame cannot
// overtake older ones already taken out of the queue. For the same reason, the report and deliver
// callbacks must not call this on their own thread, since std::mutex cannot be locked twice. On
// false the frame is untouched and remains the caller's.
bool OwnerAbsenceKeeper::Transmit(TxFrame& frame, uint8_t bssIndex) {
    std::lock_guard order(handOver_);
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(bssIndex);
    if (it == owners_.end()) return false;
    Owner& o = it->second;
    const bool away = o.noa.has_value() && OwnerAbsentAt(*o.noa, NowUs());
    if (!away && o.waiting.empty()) return false;
    o.waiting.push_back(std::move(frame));
    held_.fetch_add(1);
    ArmLocked();
    return true;
}

void OwnerAbsenceKeeper::Clear() {
    // Not the hand-over lock: the firmware clears the keeper under its own
    // lock, which a step takes (its reports and deliveries) while it holds
    // the hand-over. Frames a step already took out still leave.
    std::lock_guard lock(mutex_);
    // Waiting frames are dropped, not sent. A Step that was already queued finds no owners and
    // does nothing.
    owners_.clear();
    keeping_.store(false);
    timer_.Cancel();
}

std::optional<OwnerAbsence> OwnerAbsenceKeeper::Schedule(uint8_t bssIndex) const {
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(bssIndex);
    return it == owners_.end() ? std::nullopt : it->second.noa;
}

// The next edge of any owner's schedule (an absence starting or ending), or
// now when frames wait for an owner that is there.
void OwnerAbsenceKeeper::ArmLocked() {
    const uint64_t now = NowUs();
    std::optional<uint64_t> next;
    auto take = [&](uint64_t at) { next = next.has_value() ? std::min(*next, at) : at; };
    for (const auto& [bss, o] : owners_) {
        if (!o.noa.has_value()) {
            // The schedule is gone, but frames still wait or the host still believes the owner
            // absent, so Step must run at once.
            if (!o.waiting.empty() || o.absent) take(now);
            continue;
        }
        const OwnerAbsence& s = *o.noa;
        if (OwnerAbsentAt(s, now)) {
            take(OwnerPresentFrom(s, now));
            // The absence has begun but is not yet reported. Now beats the end taken above, and
            // Step arms the timer again for that end.
            if (!o.absent) take(now);
            continue;
        }
        if (!o.waiting.empty() || o.absent) take(now);
        // Without this, a zero interval would divide by zero below.
        if (s.intervalUs == 0 || s.durationUs == 0) continue;
        // The next absence's start, within the schedule's count.
        uint64_t k = now < s.startUs ? 0 : (now - s.startUs) / s.intervalUs + 1;
        // With start 100000, interval 100000 and now 250000, k is 2 and the next absence starts at
        // 300000. A count of 2 allows only k = 0 and 1, so nothing more is due; a count of 255 has
        // no end.
        if (s.count != 255 && k >= s.count) continue;
        take(s.startUs + k * s.intervalUs);
    }
    if (!next.has_value()) return;
    timerUsed_ = true;
    timer_.Set(os::Clock::kVirtualEpoch + static_cast<int64_t>(*next) * 10, 0);
}

void OwnerAbsenceKeeper::OnTimer(void* context) { static_cast<OwnerAbsenceKeeper*>(context)->Step(); }

void OwnerAbsenceKeeper::Step() {
    std::lock_guard order(handOver_);
    std::vector<std::tuple<uint8_t, bool, uint8_t>> reports;
    std::vector<TxFrame> release;
    {
        std::lock_guard lock(mutex_);
        const uint64_t now = NowUs();
        for (auto& [bss, o] : owners_) {
            const bool away = o.noa.has_value() && OwnerAbsentAt(*o.noa, now);
            if (away != o.absent) {
                o.absent = away;
                // The first report is an absence numbered 1; the 8-bit count wraps from 255 to 0.
                reports.emplace_back(bss, away, ++o.count);
            }
            if (!away) {
                for (TxFrame& f : o.waiting) release.push_back(std::move(f));
                o.waiting.clear();
            }
        }
        // This must follow the updates above: while absent differs from the schedule or frames
        // wait for a present owner, ArmLocked asks for now, and the timer would fire again
        // straight away.
        ArmLocked();
    }
    // Reports leave before the frames, so the host hears that the owner is back before any held
    // frame goes out.
    for (const auto& [bss, absent, count] : reports) report_(bss, absent, count);
    if (release.empty()) return;
    for (TxFrame& f : release) deliver_(std::move(f));
    // Their transmit-done reports go as at the end of an engine pass.
    device_.EndTxPassOutside();
}

}  // namespace sim::fw
