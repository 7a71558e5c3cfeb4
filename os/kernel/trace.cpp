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
        unsigned long l = 5;
        if (end != nullptr && *end == ':') l = strtoul(end + 1, nullptr, 10);
        flags = static_cast<uint32_t>(f);
        level = static_cast<uint32_t>(l);
    }
};

const TraceSettings& Settings() {
    static TraceSettings s;
    return s;
}

// Never destroyed: detached threads may still trace while the process exits.
std::mutex& gTraceMutex = *new std::mutex;
std::atomic<int> gCaptureDepth{0};
std::vector<std::string>& gLines = *new std::vector<std::string>;

}  // namespace

bool TraceEnabled(uint32_t flag, uint32_t level) {
    if (gCaptureDepth.load(std::memory_order_relaxed) > 0) return true;
    const auto& s = Settings();
    return (s.flags & flag) != 0 && level <= s.level;
}

void TracePrint(uint32_t flag, uint32_t level, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (gCaptureDepth.load() > 0) {
        std::lock_guard lock(gTraceMutex);
        gLines.emplace_back(buf);
    }
    const auto& s = Settings();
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
