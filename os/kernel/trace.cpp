/*
 * Carries two kinds of trace: formatted text, and binary messages by provider. Text passes by
 * flags and a level taken from the environment, or because a capture is active, which collects
 * lines in a shared list under a mutex. Binary messages pass a lock-free switch for their provider
 * and are then copied into the attached consumers of that provider. A consumer's constructor
 * attaches it and sets the switch; its destructor clears the switch and detaches it.
 */
#include "os/kernel/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace os {
namespace {

struct TraceSettings {
    uint32_t flags = 0;
    uint32_t level = 0;
    TraceSettings() {
        const char* env = getenv("QVO_TRACE");
        if (env == nullptr) return;
        char* end = nullptr;
        unsigned long f = strtoul(env, &end, 16);
        // The level when no colon follows the flags: "30" gives flags 0x30 at level 5, "30:2" the
        // same flags at level 2.
        unsigned long l = 5;
        if (end != nullptr && *end == ':') l = strtoul(end + 1, nullptr, 10);
        flags = static_cast<uint32_t>(f);
        level = static_cast<uint32_t>(l);
    }
};

const TraceSettings& Settings() {
    // Built at the first use and kept, so later changes to the environment have no effect.
    static TraceSettings s;
    return s;
}

// Never destroyed: detached threads may still trace while the process exits.
std::mutex& gTraceMutex = *new std::mutex;
std::atomic<int> gCaptureDepth{0};
std::vector<std::string>& gLines = *new std::vector<std::string>;

// Per provider: the enabled flags and level of its session, read on every
// binary message's check without a lock.
struct ProviderSwitch {
    std::atomic<uint32_t> flags{0};
    std::atomic<uint32_t> level{0};
};
ProviderSwitch gProviders[kTraceProviderCount];
std::mutex& gConsumerMutex = *new std::mutex;
std::vector<TraceBinaryConsumer*>& gConsumers = *new std::vector<TraceBinaryConsumer*>;

}  // namespace

void TraceProviderEnable(uint32_t provider, uint32_t flags, uint32_t level) {
    if (provider >= kTraceProviderCount) return;
    gProviders[provider].level.store(level, std::memory_order_relaxed);
    // Stored last, with release: a reader whose acquire load sees these flags also sees this level
    // or a newer one.
    gProviders[provider].flags.store(flags, std::memory_order_release);
}

bool TraceProviderEnabled(uint32_t provider, uint32_t flag, uint32_t level) {
    if (provider >= kTraceProviderCount) return false;
    const ProviderSwitch& p = gProviders[provider];
    return (p.flags.load(std::memory_order_acquire) & flag) != 0 &&
           level <= p.level.load(std::memory_order_relaxed);
}

void TraceBinary(uint32_t provider, uint32_t flag, uint32_t level, uint32_t messageId,
                 const void* data, size_t length) {
    if (!TraceProviderEnabled(provider, flag, level)) return;
    // Held while consumers take the message, so none can be detached and destroyed in the middle
    // of Take. Take locks the consumer's own mutex inside this one; keep that order.
    std::lock_guard lock(gConsumerMutex);
    for (TraceBinaryConsumer* c : gConsumers) {
        if (c->Provider() == provider) c->Take(flag, level, messageId, data, length);
    }
}

TraceBinaryConsumer::TraceBinaryConsumer(uint32_t provider, uint32_t flags, uint32_t level)
    : provider_(provider) {
    {
        std::lock_guard lock(gConsumerMutex);
        gConsumers.push_back(this);
    }
    // Switched on after attaching, so a message this lets through finds the consumer in the list.
    TraceProviderEnable(provider, flags, level);
}

TraceBinaryConsumer::~TraceBinaryConsumer() {
    TraceProviderEnable(provider_, 0, 0);
    {
        std::lock_guard lock(gConsumerMutex);
        std::erase(gConsumers, this);
    }
}

void TraceBinaryConsumer::Enable(uint32_t flags, uint32_t level) {
    TraceProviderEnable(provider_, flags, level);
}

void TraceBinaryConsumer::Take(uint32_t flag, uint32_t level, uint32_t id, const void* data,
                               size_t length) {
    Message m{flag, level, id, {}};
    // A message without data is still recorded, with empty bytes.
    if (data != nullptr && length != 0) {
        const auto* b = static_cast<const uint8_t*>(data);
        m.bytes.assign(b, b + length);
    }
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(m));
}

std::vector<TraceBinaryConsumer::Message> TraceBinaryConsumer::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

size_t TraceBinaryConsumer::Count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::vector<uint8_t> TraceBinaryConsumer::Concatenated() const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> out;
    for (const Message& m : messages_) out.insert(out.end(), m.bytes.begin(), m.bytes.end());
    return out;
}

void TraceBinaryConsumer::Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

bool TraceEnabled(uint32_t flag, uint32_t level) {
    if (gCaptureDepth.load(std::memory_order_relaxed) > 0) return true;
    const auto& s = Settings();
    return (s.flags & flag) != 0 && level <= s.level;
}

void TracePrint(uint32_t flag, uint32_t level, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut off; the result is still null-terminated.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (gCaptureDepth.load() > 0) {
        std::lock_guard lock(gTraceMutex);
        gLines.emplace_back(buf);
    }
    const auto& s = Settings();
    // Tested again because a capture alone may have let the message in. With flags 0x30 and level
    // 2, flag 0x10 prints at level 2 but not at level 3.
    if ((s.flags & flag) != 0 && level <= s.level) {
        fprintf(stderr, "[%06x:%u] %s\n", flag, level, buf);
    }
}

TraceCapture::TraceCapture() {
    std::lock_guard lock(gTraceMutex);
    gLines.clear();
    gCaptureDepth.fetch_add(1);
}

TraceCapture::~TraceCapture() {
    std::lock_guard lock(gTraceMutex);
    gCaptureDepth.fetch_sub(1);
    gLines.clear();
}

std::vector<std::string> TraceCapture::Lines() const {
    std::lock_guard lock(gTraceMutex);
    return gLines;
}

bool TraceCapture::Contains(const std::string& needle) const {
    // Lines locks the mutex itself and returns a copy, so the lock must not be held here:
    // std::mutex is not recursive.
    for (const auto& l : Lines()) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

void TraceCapture::Clear() {
    std::lock_guard lock(gTraceMutex);
    gLines.clear();
}

}  // namespace os
