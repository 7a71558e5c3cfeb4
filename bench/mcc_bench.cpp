// A station link's traffic with the radio to itself, and beside a group
// owner on another channel that shares it (the firmware alternates 90 ms on
// the station's channel and 120 ms on the owner's), on an opened adapter of
// each register generation with the simulated chip and an open access
// point (the scenario runner plays the OS and the air, the clock moving in
// 1 ms steps). The traffic step sends the station's frames to the access
// point, each checked byte for byte (the other way the simulated access
// point would send while the station is away: it holds nothing for it). Reported: the frames the link moved per simulated second, and
// the real CPU per frame spent by every thread but the runner's own (the
// driver's threads, DPCs and work items, the simulated chip's engine and
// the access point; the runner's thread plays the OS and waits for the
// others, so it is left out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "tools/qvosim/runner.h"
#include "tools/qvosim/scenario.h"
#include "tools/qvosim/timeline.h"

namespace {

constexpr uint32_t kFrames = 1000;
constexpr uint32_t kBytes = 1000;

int64_t CpuNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Adds up the virtual time and the other threads' CPU of the runner's
// clock steps taken while the traffic step is the latest step.
struct TrafficClock {
    const qvosim::Timeline* timeline = nullptr;
    size_t trafficStep = 0;  // the traffic step's number among the steps
    int64_t lastVirtual = 0;
    int64_t lastOthersCpu = 0;
    double virtualMs = 0;
    double cpuUs = 0;
    bool sharedSeen = false;

    void Step(AdapterContext* adapter) {
        const int64_t now = os::Clock::SystemTime();
        const int64_t others = CpuNs(CLOCK_PROCESS_CPUTIME_ID) - CpuNs(CLOCK_THREAD_CPUTIME_ID);
        if (timeline->Count(qvosim::EventKind::Step) == trafficStep) {
            virtualMs += static_cast<double>(now - lastVirtual) / 10'000.0;
            cpuUs += static_cast<double>(others - lastOthersCpu) / 1000.0;
            if (adapter != nullptr && adapter->MccActive.load() != 0) sharedSeen = true;
        }
        lastVirtual = now;
        lastOthersCpu = others;
    }
};

// A run of the scenario with the clock moving in 1 ms steps, and what
// `clock` added up over its traffic step.
struct TrafficRun {
    qvosim::RunResult result;
    TrafficClock clock;
};

// Runs `scenario` once; false, with the bench skipped, where a step failed
// or the radio's sharing was not as `shared` asks.
bool RunTraffic(benchmark::State& state, const qvosim::Scenario& scenario, size_t trafficStep,
                bool shared, TrafficRun& run) {
    qvosim::Timeline timeline;
    run.clock = TrafficClock{};
    run.clock.timeline = &timeline;
    run.clock.trafficStep = trafficStep;
    qvosim::RunOptions options;
    options.clockStepMs = 1;
    options.onStep = [&run](AdapterContext* adapter) { run.clock.Step(adapter); };
    run.result = qvosim::RunScenario(scenario, options, timeline);
    run.clock.timeline = nullptr;
    if (!run.result.Ok() || run.clock.sharedSeen != shared) {
        state.SkipWithError(("the traffic did not get through as asked: " + run.result.firstFailure)
                                .c_str());
        return false;
    }
    return true;
}

// range(0): the chip (PCI device id); range(1): 1 for the station link
// alone, 2 beside the group owner.
void BM_StationTrafficBesideOwner(benchmark::State& state) {
    const std::string chip = state.range(0) == 0x3A45 ? "kestrel" : "wren";
    const bool shared = state.range(1) == 2;
    const std::string text = "ap lab ssid=mcclab band=5 channel=36 security=open\n"
                             "open " + chip + "\n" +
                             (shared ? "  owner 149\n" : "") +
                             "  connect lab\n"
                             "  expect connected\n"
                             "  wait 600ms\n"
                             "  traffic " + std::to_string(kFrames) + " " + std::to_string(kBytes) +
                             " up\n"
                             "  expect delivered\n"
                             "close\n";
    const qvosim::ParseResult parsed = qvosim::ParseScenario(text);
    if (!parsed.Ok()) {
        state.SkipWithError("the scenario does not parse");
        return;
    }
    // Step lines: the scenario's own, open, [owner], connect, wait, traffic.
    const size_t trafficStep = shared ? 6 : 5;
    double virtualMs = 0, cpuUs = 0;
    uint64_t runs = 0;
    for (auto _ : state) {
        TrafficRun run;
        if (!RunTraffic(state, parsed.scenario, trafficStep, shared, run)) return;
        if (run.clock.virtualMs <= 0) {
            state.SkipWithError("the traffic step took no time");
            return;
        }
        virtualMs += run.clock.virtualMs;
        cpuUs += run.clock.cpuUs;
        ++runs;
    }
    const double n = static_cast<double>(runs);
    const double frames = kFrames;
    state.counters["traffic_ms"] = virtualMs / n;
    state.counters["frames_per_sim_s"] = frames / (virtualMs / n / 1000.0);
    state.counters["cpu_us_per_frame"] = cpuUs / n / frames;
}
BENCHMARK(BM_StationTrafficBesideOwner)
    ->ArgNames({"chip", "links"})
    ->Args({0x3A43, 1})
    ->Args({0x3A43, 2})
    ->Args({0x3A45, 1})
    ->Args({0x3A45, 2})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The owner's link beside the station's: a client joined to the group
// owner on channel 149, the station connected on 36, both links sending at
// once; beside each link alone with the radio to itself. range(1): 1 the
// station's link alone, 2 the owner's link alone (owner and client, no
// station link), 3 both at once. Reported per link: frames per simulated
// second (the link's frames over the time until the driver completed its
// last one) and, for the step as a whole, the other threads' CPU per frame
// sent (on a shared run not split between the links: they run at once on
// the same threads).
void BM_BothLinksBesideEachOther(benchmark::State& state) {
    const std::string chip = state.range(0) == 0x3A45 ? "kestrel" : "wren";
    const int64_t mode = state.range(1);
    const char* direction = mode == 1 ? "up" : mode == 2 ? "owner" : "links";
    const std::string owner = mode != 1 ? "  owner 149\n  client\n" : "";
    const std::string station =
        mode != 2 ? "  connect lab\n  expect connected\n  wait 600ms\n" : "";
    const std::string text = "ap lab ssid=mcclab band=5 channel=36 security=open\n"
                             "open " + chip + "\n" + owner + station +
                             "  traffic " + std::to_string(kFrames) + " " +
                             std::to_string(kBytes) + " " + direction + "\n"
                             "  expect delivered\n"
                             "close\n";
    const qvosim::ParseResult parsed = qvosim::ParseScenario(text);
    if (!parsed.Ok()) {
        state.SkipWithError("the scenario does not parse");
        return;
    }
    // Step lines: the scenario's own, open, [owner, client], [connect,
    // wait], traffic.
    const size_t trafficStep = 3 + (mode != 1 ? 2 : 0) + (mode != 2 ? 2 : 0);
    double stationMs = 0, ownerMs = 0, cpuUs = 0;
    uint64_t runs = 0;
    for (auto _ : state) {
        TrafficRun run;
        if (!RunTraffic(state, parsed.scenario, trafficStep, mode == 3, run)) return;
        stationMs += run.result.stationTrafficMs;
        ownerMs += run.result.ownerTrafficMs;
        cpuUs += run.clock.cpuUs;
        ++runs;
    }
    const double n = static_cast<double>(runs);
    const double frames = kFrames;
    const double sent = mode == 3 ? 2 * frames : frames;
    // The simulated air gives a frame no airtime: a link whose radio is
    // there passes all its frames within one step of the clock (1 ms), so
    // the rate is taken over at least that step.
    auto rate = [&](double ms) { return frames / (std::max(ms / n, 1.0) / 1000.0); };
    if (mode != 2) {
        state.counters["sta_ms"] = stationMs / n;
        state.counters["sta_frames_per_sim_s"] = rate(stationMs);
    }
    if (mode != 1) {
        state.counters["owner_ms"] = ownerMs / n;
        state.counters["owner_frames_per_sim_s"] = rate(ownerMs);
    }
    state.counters["cpu_us_per_frame"] = cpuUs / n / sent;
}
BENCHMARK(BM_BothLinksBesideEachOther)
    ->ArgNames({"chip", "links"})
    ->Args({0x3A43, 1})
    ->Args({0x3A43, 2})
    ->Args({0x3A43, 3})
    ->Args({0x3A45, 1})
    ->Args({0x3A45, 2})
    ->Args({0x3A45, 3})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
