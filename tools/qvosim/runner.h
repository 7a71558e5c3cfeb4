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
#include <functional>
#include <string>

#include "tools/qvosim/scenario.h"
#include "tools/qvosim/timeline.h"

struct AdapterContext;

namespace qvosim {

struct RunOptions {
    std::string capturePath;  // overrides the scenario's capture file
    bool smallImages = true;  // small firmware images: a quicker download
    // The clock's step while the runner waits for the driver (the 4-way
    // handshake and traffic always go in 1 ms steps): shorter steps time the
    // driver's phases more finely and cost more real time.
    int64_t clockStepMs = 5;
    // The air gives each frame its airtime (see sim::Air): a link's frames
    // then take the time its rate and, under a shared radio, its stays give
    // them. Off, frames are heard at once.
    bool airtime = false;
    // Called after each step of the clock once the driver has caught up,
    // with the opened adapter (null while none is open), so that a caller
    // can follow the driver's state as it goes.
    std::function<void(AdapterContext*)> onStep;
};

struct RunResult {
    uint32_t checksPassed = 0;
    uint32_t checksFailed = 0;
    uint32_t checksSkipped = 0;  // tshark absent
    uint32_t stepsFailed = 0;
    uint32_t sessions = 0;
    bool leaked = false;  // memory, timers, threads or the chip's findings left at a close
    std::string firstFailure;
    // The last traffic step's virtual time from its start until the last
    // frame of each link reached its peer (0: the link sent nothing); the
    // step's fixed waits after it are not in it.
    double stationTrafficMs = 0;
    double ownerTrafficMs = 0;
    // The last `ctl` step's completion status (when one ran).
    bool ctlRan = false;
    int32_t lastCtlStatus = 0;
    bool Ok() const { return checksFailed == 0 && stepsFailed == 0 && !leaked; }
};

RunResult RunScenario(const Scenario& scenario, const RunOptions& options, Timeline& timeline);

}  // namespace qvosim
