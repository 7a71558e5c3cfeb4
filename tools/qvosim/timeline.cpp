/*
 * Keeps the run's events in memory in the order they are added and renders them as text lines. Add
 * may echo a line at once, while Text and WriteFile format the stored events later through the
 * same Format, so both outputs match.
 */
#include "tools/qvosim/timeline.h"

namespace qvosim {

const char* EventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::Step:
            return "step";
        case EventKind::Info:
            return "info";
        case EventKind::Task:
            return "task";
        case EventKind::Indication:
            return "ind";
        case EventKind::Air:
            return "air";
        case EventKind::Fault:
            return "fault";
        case EventKind::Check:
            return "check";
        case EventKind::Failure:
            return "FAIL";
    }
    return "?";
}

std::string Timeline::Format(const TimelineEvent& e) {
    char head[64];
    // 1234567 us prints as "1.234567", padded on the left. A long adapter name is cut at 63
    // characters of prefix, but the text is appended whole.
    std::snprintf(head, sizeof head, "%6llu.%06llu  %-9s %-5s ",
                  static_cast<unsigned long long>(e.timeUs / 1'000'000),
                  static_cast<unsigned long long>(e.timeUs % 1'000'000), e.adapter.c_str(),
                  EventKindName(e.kind));
    return head + e.text;
}

void Timeline::Add(uint64_t timeUs, std::string adapter, EventKind kind, std::string text) {
    TimelineEvent e{timeUs, std::move(adapter), kind, std::move(text)};
    // Held over both echo and append, so printed and stored order agree between threads.
    std::lock_guard lock(mutex_);
    if (echo_ != nullptr) {
        std::fprintf(echo_, "%s\n", Format(e).c_str());
        std::fflush(echo_);
    }
    events_.push_back(std::move(e));
}

std::vector<TimelineEvent> Timeline::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

size_t Timeline::Count(EventKind kind) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
}

std::string Timeline::Text() const {
    std::string out;
    // Events() locks and returns a copy; holding mutex_ here as well would deadlock.
    for (const auto& e : Events()) out += Format(e) + "\n";
    return out;
}

bool Timeline::WriteFile(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const std::string text = Text();
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so the file is closed even after a short write, and its flush can still
    // fail.
    return std::fclose(f) == 0 && ok;
}

}  // namespace qvosim
