// What the private control device keeps of the requests parked until a
// firmware event answers them: their count and when the last private
// request arrived.
#pragma once
#include <atomic>
#include <cstdint>

struct IoctlRegion {
    std::atomic<uint32_t> PendingIrpCount{0};
    std::atomic<int64_t> LastIoctlTime{0};  // 100 ns units
};
