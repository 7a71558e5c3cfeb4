// A station link's traffic with the radio to itself, and beside a group
// owner on another channel that shares it (the firmware alternates 90 ms on
// the station's channel and 120 ms on the owner's), on an opened adapter of
// each register generation with the simulated chip and an open access
// point (the scenario runner plays the OS and the air, the clock moving in
// 1 ms steps) and the air giving each frame its airtime. The traffic step
// sends the station's frames to the access point, each checked byte for
// byte (the other way the simulated access point would send while the
// station is away: it holds nothing for it). Reported, from the traffic's
// start until the peer heard the link's last frame (the runner's fixed
// waits after it left out): the frames the link moved per simulated second,
// that rate as a share of what the air allows the link's frames back to
// back at their rate, and the real CPU per frame spent by every thread but
// the runner's own (the driver's threads, DPCs and work items, the
// simulated chip's engine and the access point; the runner's thread plays
// the OS and waits for the others, so it is left out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "sim/air/air.h"
#include "tools/qvosim/runner.h"
#include "tools/qvosim/scenario.h"
#include "tools/qvosim/timeline.h"

namespace {

constexpr uint32_t kFrames = 1000;
constexpr uint32_t kBytes = 1000;

// The frames per second the air carries of the traffic's frames back to
// back: a data frame (24-byte header), LLC and SNAP header, payload, at the
// chip's data rate (HT MCS 7).
double AirFramesPerSecond() {
    return 1e6 / static_cast<double>(sim::Air::AirtimeUs(sim::Air::HtRate(7), 24 + 8 + kBytes));
}

int64_t CpuNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Follows the runner's clock steps: from the step before the traffic step
// (its start) on, the virtual time and the other threads' CPU at each step
// while the traffic step is the latest step.
struct TrafficClock {
    const qvosim::Timeline* timeline = nullptr;
    size_t trafficStep = 0;  // the traffic step's number among the steps
    struct Sample {
        int64_t virtualTicks = 0;
        int64_t othersCpuNs = 0;
    };
    Sample last;
    std::vector<Sample> samples;  // [0]: where the traffic started
    bool sharedSeen = false;

    void Step(AdapterContext* adapter) {
        const Sample now{os::Clock::SystemTime(),
                         CpuNs(CLOCK_PROCESS_CPUTIME_ID) - CpuNs(CLOCK_THREAD_CPUTIME_ID)};
        if (timeline->Count(qvosim::EventKind::Step) == trafficStep) {
            if (samples.empty()) samples.push_back(last);
            samples.push_back(now);
            if (adapter != nullptr && adapter->MccActive.load() != 0) sharedSeen = true;
        }
        last = now;
    }
    // The other threads' CPU (µs) from the traffic's start until `ms` of
    // virtual time later (the first step at or past it).
    double CpuUsWithin(double ms) const {
        if (samples.empty()) return 0;
        const int64_t until = samples.front().virtualTicks + static_cast<int64_t>(ms * 10'000.0);
        for (const Sample& s : samples) {
            if (s.virtualTicks >= until) {
                return static_cast<double>(s.othersCpuNs - samples.front().othersCpuNs) / 1000.0;
            }
        }
        return static_cast<double>(samples.back().othersCpuNs - samples.front().othersCpuNs) /
               1000.0;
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
    options.airtime = true;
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
        if (run.result.stationTrafficMs <= 0) {
            state.SkipWithError("the traffic step took no time");
            return;
        }
        virtualMs += run.result.stationTrafficMs;
        cpuUs += run.clock.CpuUsWithin(run.result.stationTrafficMs);
        ++runs;
    }
    const double n = static_cast<double>(runs);
    const double frames = kFrames;
    const double rate = frames / (virtualMs / n / 1000.0);
    state.counters["traffic_ms"] = virtualMs / n;
    state.counters["frames_per_sim_s"] = rate;
    state.counters["air_share"] = rate / AirFramesPerSecond();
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
// second (the link's frames over the time until its peer heard its last
// one) and that rate's share of what the air allows; for the step as a
// whole, until both links are done, the other threads' CPU per frame sent
// (on a shared run not split between the links: they run at once on the
// same threads).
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
        cpuUs += run.clock.CpuUsWithin(
            std::max(run.result.stationTrafficMs, run.result.ownerTrafficMs));
        ++runs;
    }
    const double n = static_cast<double>(runs);
    const double frames = kFrames;
    const double sent = mode == 3 ? 2 * frames : frames;
    // A link's time is counted in the clock's steps (1 ms): at least one.
    auto rate = [&](double ms) { return frames / (std::max(ms / n, 1.0) / 1000.0); };
    if (mode != 2) {
        state.counters["sta_ms"] = stationMs / n;
        state.counters["sta_frames_per_sim_s"] = rate(stationMs);
        state.counters["sta_air_share"] = rate(stationMs) / AirFramesPerSecond();
    }
    if (mode != 1) {
        state.counters["owner_ms"] = ownerMs / n;
        state.counters["owner_frames_per_sim_s"] = rate(ownerMs);
        state.counters["owner_air_share"] = rate(ownerMs) / AirFramesPerSecond();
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
