/*
 * Keeps frames with their due times in an unsorted list and drives one timer set to the earliest
 * of them. Add stores a frame and re-arms the timer; OnTimer moves out what is due under the lock,
 * re-arms for the rest, then hands the frames to the sink.
 */
#include "sim/air/due_frames.h"

#include <algorithm>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"

namespace sim {

DueFrames::DueFrames(Sink put) : put_(std::move(put)) {
    timer_.Initialize(&DueFrames::OnTimer, this);
}

DueFrames::~DueFrames() {
    timer_.Cancel();
    bool flush;
    {
        std::lock_guard lock(mutex_);
        flush = used_;
    }
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

void DueFrames::ArmLocked() {
    if (due_.empty()) return;
    timer_.Set(std::min_element(due_.begin(), due_.end(),
                                [](const Due& a, const Due& b) { return a.at < b.at; })
                   ->at,
               0);
}

void DueFrames::Add(int64_t at, std::vector<uint8_t> frame) {
    std::lock_guard lock(mutex_);
    due_.push_back({at, std::move(frame)});
    used_ = true;
    ArmLocked();
}

void DueFrames::OnTimer(void* context) {
    auto* self = static_cast<DueFrames*>(context);
    std::vector<std::vector<uint8_t>> out;
    {
        std::lock_guard lock(self->mutex_);
        const int64_t now = os::Clock::SystemTime();
        for (auto it = self->due_.begin(); it != self->due_.end();) {
            // With now at 500, entries at 300 and 500 leave in the order they were added and one
            // at 501 stays.
            if (it->at <= now) {
                out.push_back(std::move(it->frame));
                it = self->due_.erase(it);
            } else {
                ++it;
            }
        }
        self->ArmLocked();
    }
    // The lock is released here, so the sink may call Add.
    for (auto& f : out) self->put_(std::move(f));
}

}  // namespace sim
