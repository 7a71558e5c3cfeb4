// Frames the simulated world sends later: each is kept until its virtual
// time comes and then handed to the sender, in one batch per timer pass.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "os/kernel/timer.h"

namespace sim {

class DueFrames {
public:
    using Sink = std::function<void(std::vector<uint8_t>)>;
    explicit DueFrames(Sink put);
    // Cancels what is still due and waits for a pass in progress.
    ~DueFrames();
    DueFrames(const DueFrames&) = delete;
    DueFrames& operator=(const DueFrames&) = delete;

    // at: absolute system time (100 ns units).
    void Add(int64_t at, std::vector<uint8_t> frame);

private:
    static void OnTimer(void* context);
    void ArmLocked();

    Sink put_;
    std::mutex mutex_;  // due_ and used_
    struct Due {
        int64_t at;
        std::vector<uint8_t> frame;
    };
    std::vector<Due> due_;
    bool used_ = false;
    os::KTimer timer_;
};

}  // namespace sim
