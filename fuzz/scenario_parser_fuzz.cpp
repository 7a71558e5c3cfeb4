// Parses arbitrary bytes as a scenario file: the parser never reads out of
// bounds, and what it accepts holds together (every AP a step names exists,
// sessions are closed, values stay within their ranges).
#include <cstdint>
#include <string_view>

#include "tools/qvosim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const qvosim::ParseResult r = qvosim::ParseScenario(text);
    if (!r.Ok()) {
        if (r.errors.size() > qvosim::kMaxErrors) __builtin_trap();
        for (const auto& e : r.errors) {
            if (e.line == 0 || e.column == 0 || e.message.empty()) __builtin_trap();
        }
        return 0;
    }
    const auto& s = r.scenario;
    if (s.aps.size() > qvosim::kMaxAccessPoints || s.steps.size() > qvosim::kMaxSteps)
        __builtin_trap();
    bool open = false;
    for (const auto& step : s.steps) {
        if (step.ap >= s.aps.size() && !s.aps.empty()) __builtin_trap();
        if (step.kind == qvosim::StepKind::Open) {
            if (open || step.chips.empty()) __builtin_trap();
            open = true;
        } else if (step.kind == qvosim::StepKind::Close) {
            if (!open) __builtin_trap();
            open = false;
        } else if (step.kind == qvosim::StepKind::Traffic) {
            if (step.count == 0 || step.count > qvosim::kMaxTrafficFrames ||
                step.size < qvosim::kMinTrafficBytes || step.size > qvosim::kMaxTrafficBytes) {
                __builtin_trap();
            }
        } else if (step.kind == qvosim::StepKind::Connect && step.ap >= s.aps.size()) {
            __builtin_trap();
        }
    }
    if (open) __builtin_trap();
    for (const auto& ap : s.aps) {
        if (ap.ssid.empty() || ap.ssid.size() > 32) __builtin_trap();
    }
    return 0;
}
