// The adapter's monitor-mode capture state: the time base a capture's time
// stamps count from and the frames counted by their 802.11 type.
#pragma once
#include <atomic>
#include <cstdint>

struct SnifferRegion {
    // Set when a capture starts, read by the receive path (a capture may
    // start again while frames arrive). Microseconds since 1 January 1601
    // (the system time / 10).
    std::atomic<uint64_t> SnifferWallBaseUs{0};
    // The performance counter in microseconds at the same moment.
    std::atomic<uint64_t> SnifferCounterBaseUs{0};
    // Frames captured, by 802.11 type; the private sniffer request reads
    // and clears them.
    std::atomic<uint32_t> SnifferDataCount{0};
    std::atomic<uint32_t> SnifferMgmtCount{0};
    std::atomic<uint32_t> SnifferCtrlCount{0};
};
