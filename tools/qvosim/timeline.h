// The runner's record of what happened, one line per event on the virtual
// clock: the time since the scenario started, the adapter (its chip) and
// what happened (a task the OS sent, an indication it received, a frame on
// the air in short form, a fault injected, a check passed or failed).
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace qvosim {

enum class EventKind : uint8_t { Step, Info, Task, Indication, Air, Fault, Check, Failure };

const char* EventKindName(EventKind kind);

struct TimelineEvent {
    uint64_t timeUs = 0;
    std::string adapter;  // "-" outside an adapter's session
    EventKind kind = EventKind::Info;
    std::string text;
};

class Timeline {
  public:
    // Every line is also printed to `echo` when given.
    explicit Timeline(FILE* echo = nullptr) : echo_(echo) {}

    void Add(uint64_t timeUs, std::string adapter, EventKind kind, std::string text);

    std::vector<TimelineEvent> Events() const;
    size_t Count(EventKind kind) const;
    // The lines as printed.
    std::string Text() const;
    bool WriteFile(const std::string& path) const;

    static std::string Format(const TimelineEvent& event);

  private:
    FILE* echo_;
    mutable std::mutex mutex_;
    std::vector<TimelineEvent> events_;
};

}  // namespace qvosim
