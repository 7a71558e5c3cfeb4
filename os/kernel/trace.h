// Software trace: every message carries a flag bit and a level (1 error .. 5
// verbose). Off by default; QVO_TRACE=<hex flags>:<level> switches it on.
// A TraceCapture records every message regardless of the switch (tests).
//
// A driver registers up to three trace providers. The text messages above
// belong to the first; the others carry binary messages (an id and a block
// of bytes), each switched on by a trace session with its own flags and
// level, and handed as they are to the consumers attached at the time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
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

inline constexpr uint32_t kTraceProviderCount = 3;

// What a trace session enabled of a provider (flags 0: nothing).
void TraceProviderEnable(uint32_t provider, uint32_t flags, uint32_t level);
// Whether a message of the provider with the flag and level goes out: cheap
// enough to test before building the message.
bool TraceProviderEnabled(uint32_t provider, uint32_t flag, uint32_t level);
// One binary message of a provider, given to every attached consumer when
// the provider has the flag at the level; nothing is kept otherwise.
void TraceBinary(uint32_t provider, uint32_t flag, uint32_t level, uint32_t messageId,
                 const void* data, size_t length);

// A trace consumer: a session that enables one provider with the flags and
// level given, and collects that provider's binary messages in arrival order
// until it ends (the provider is switched off again then).
class TraceBinaryConsumer {
public:
    struct Message {
        uint32_t flag = 0;
        uint32_t level = 0;
        uint32_t id = 0;
        std::vector<uint8_t> bytes;
    };

    TraceBinaryConsumer(uint32_t provider, uint32_t flags, uint32_t level);
    ~TraceBinaryConsumer();
    TraceBinaryConsumer(const TraceBinaryConsumer&) = delete;
    TraceBinaryConsumer& operator=(const TraceBinaryConsumer&) = delete;

    // Changes what the session enables.
    void Enable(uint32_t flags, uint32_t level);
    std::vector<Message> Messages() const;
    size_t Count() const;
    // Every message's bytes, one after the other.
    std::vector<uint8_t> Concatenated() const;
    void Clear();

    // Called with each message of the provider (any thread).
    void Take(uint32_t flag, uint32_t level, uint32_t id, const void* data, size_t length);
    uint32_t Provider() const { return provider_; }

private:
    uint32_t provider_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

}  // namespace os

#define OS_TRACE(flag, level, ...)                                  \
    do {                                                            \
        if (::os::TraceEnabled((flag), (level))) {                  \
            ::os::TracePrint((flag), (level), __VA_ARGS__);         \
        }                                                           \
    } while (0)
