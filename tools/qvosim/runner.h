// Runs a parsed scenario: the runner plays the OS (the WDI host, its data
// path and its supplicant) and the world (the simulated air and access
// points) around the driver on a simulated adapter of each chip the
// scenario opens, all on the virtual clock, and records a timeline.
//
// A step that cannot finish (no completion in its time, a frame never
// delivered) is reported with its line and the rest of that adapter's
// steps are skipped; its close still runs, so a leak is reported too.
#pragma once
#include <cstdint>
#include <string>

#include "tools/qvosim/scenario.h"
#include "tools/qvosim/timeline.h"

namespace qvosim {

struct RunOptions {
    std::string capturePath;  // overrides the scenario's capture file
    bool smallImages = true;  // small firmware images: a quicker download
};

struct RunResult {
    uint32_t checksPassed = 0;
    uint32_t checksFailed = 0;
    uint32_t checksSkipped = 0;  // tshark absent
    uint32_t stepsFailed = 0;
    uint32_t sessions = 0;
    bool leaked = false;  // memory, timers, threads or the chip's findings left at a close
    std::string firstFailure;
    bool Ok() const { return checksFailed == 0 && stepsFailed == 0 && !leaked; }
};

RunResult RunScenario(const Scenario& scenario, const RunOptions& options, Timeline& timeline);

}  // namespace qvosim
