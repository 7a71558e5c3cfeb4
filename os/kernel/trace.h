// Software trace: every message carries a flag bit and a level (1 error .. 5
// verbose). Off by default; QVO_TRACE=<hex flags>:<level> switches it on.
// A TraceCapture records every message regardless of the switch (tests).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace os {

bool TraceEnabled(uint32_t flag, uint32_t level);
[[gnu::format(printf, 3, 4)]] void TracePrint(uint32_t flag, uint32_t level, const char* fmt, ...);

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const;
    bool Contains(const std::string& needle) const;
    void Clear();
};

}  // namespace os

#define OS_TRACE(flag, level, ...)                                  \
    do {                                                            \
        if (::os::TraceEnabled((flag), (level))) {                  \
            ::os::TracePrint((flag), (level), __VA_ARGS__);         \
        }                                                           \
    } while (0)
