// The road from the OS's connect task to a protected link, step by step, on
// an opened adapter of each register generation with the simulated chip and
// a WPA2 access point (the scenario runner plays the OS and the air, the
// clock moving in 1 ms steps). After each step the driver's connection
// control state says which phase it is in: scan, join, authentication,
// association, link up (association answered to the link reported up and
// the connection completed to the OS), then the 4-way handshake (to both
// keys in the driver). Each phase reports its time on the virtual clock
// and the real CPU time spent in it by every thread but the runner's own:
// the driver's threads, DPCs and work items, the simulated chip's engine
// and the access point (the runner's thread plays the OS, supplicant
// included, and waits for the others, so it is left out). The phase is the
// state at the end of each 1 ms step: a phase the driver passes through
// within one step (on the older chips the join, authentication and
// association often take no virtual time at all) shows 0 ms, and that
// step's CPU goes to the phase it ended in.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "driver/Common/mlme/mlmeassoc_types.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "tools/qvosim/runner.h"
#include "tools/qvosim/scenario.h"
#include "tools/qvosim/timeline.h"

namespace {

enum Phase { kBefore, kScan, kJoin, kAuth, kAssoc, kLinkUp, kHandshake, kDone, kPhases };
constexpr const char* kPhaseNames[kPhases] = {"",      "scan",    "join",      "auth",
                                              "assoc", "link_up", "handshake", ""};

int64_t CpuNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

bool BothKeysIn(const PortContext* port) {
    if (port->GroupKeys[0].Valid == 0) return false;
    for (uint32_t i = 1; i < 4; ++i) {
        if (port->GroupKeys[i].Valid != 0) return true;
    }
    return false;
}

// Follows one connection through its phases from the runner's steps.
struct PhaseClock {
    Phase phase = kBefore;
    int64_t lastVirtual = 0;  // 100 ns ticks
    int64_t lastOthersCpu = 0;
    double virtualMs[kPhases] = {};
    double cpuUs[kPhases] = {};

    void Step(AdapterContext* adapter) {
        const int64_t now = os::Clock::SystemTime();
        const int64_t others = CpuNs(CLOCK_PROCESS_CPUTIME_ID) - CpuNs(CLOCK_THREAD_CPUTIME_ID);
        const Phase next = adapter != nullptr ? Next(adapter) : phase;
        if (next != kBefore && next != kDone) {
            virtualMs[next] += static_cast<double>(now - lastVirtual) / 10'000.0;
            cpuUs[next] += static_cast<double>(others - lastOthersCpu) / 1000.0;
        }
        phase = next;
        lastVirtual = now;
        lastOthersCpu = others;
    }

    // Phases only go forward: a state seen again later (connection control
    // idle once the link is up) does not take the connection back.
    Phase Next(AdapterContext* adapter) const {
        if (phase == kDone) return kDone;
        const PortContext* port = adapter->Ports[0];
        if (port == nullptr) return phase;
        Phase seen = phase;
        switch (port->CntlMachine.CurrState) {
            case CntlStateWaitScanForConnect:
            case CntlStateWaitOidSplitScan:
                seen = kScan;
                break;
            case CntlStateWaitJoin:
                seen = kJoin;
                break;
            case CntlStateWaitAuth:
                seen = kAuth;
                break;
            case CntlStateWaitAssoc:
                seen = kAssoc;
                break;
            default:
                // Out of the association and not connected yet: the link
                // is being brought up.
                if (phase >= kAuth) seen = kLinkUp;
                break;
        }
        if ((port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0 && phase >= kScan) {
            seen = BothKeysIn(port) ? kDone : kHandshake;
        }
        return seen > phase ? seen : phase;
    }
};

// range(0): the chip (PCI device id).
void BM_ConnectPhases(benchmark::State& state) {
    const std::string chip = state.range(0) == 0x3A45 ? "kestrel" : "wren";
    const std::string text =
        "ap home ssid=\"qvo home\" band=5 channel=36 security=wpa2 "
        "passphrase=\"correct horse battery\"\n"
        "open " + chip + "\n"
        "  connect home\n"
        "  expect connected\n"
        "  disconnect\n"
        "close\n";
    const qvosim::ParseResult parsed = qvosim::ParseScenario(text);
    if (!parsed.Ok()) {
        state.SkipWithError("the scenario does not parse");
        return;
    }
    double virtualMs[kPhases] = {};
    double cpuUs[kPhases] = {};
    uint64_t runs = 0;
    for (auto _ : state) {
        PhaseClock clock;
        qvosim::RunOptions options;
        options.clockStepMs = 1;
        options.onStep = [&clock](AdapterContext* adapter) { clock.Step(adapter); };
        qvosim::Timeline timeline;
        const qvosim::RunResult result = qvosim::RunScenario(parsed.scenario, options, timeline);
        if (!result.Ok() || clock.phase != kDone) {
            state.SkipWithError(("the connection did not get through: " + result.firstFailure)
                                    .c_str());
            return;
        }
        for (int p = kScan; p < kDone; ++p) {
            virtualMs[p] += clock.virtualMs[p];
            cpuUs[p] += clock.cpuUs[p];
        }
        ++runs;
    }
    const double n = static_cast<double>(runs);
    double toCompletionMs = 0, toCompletionCpuUs = 0;
    for (int p = kScan; p < kDone; ++p) {
        state.counters[std::string(kPhaseNames[p]) + "_ms"] = virtualMs[p] / n;
        state.counters[std::string(kPhaseNames[p]) + "_cpu_us"] = cpuUs[p] / n;
        if (p < kHandshake) {
            toCompletionMs += virtualMs[p] / n;
            toCompletionCpuUs += cpuUs[p] / n;
        }
    }
    state.counters["to_completion_ms"] = toCompletionMs;
    state.counters["to_completion_cpu_us"] = toCompletionCpuUs;
}
BENCHMARK(BM_ConnectPhases)
    ->ArgName("chip")
    ->Arg(0x3A43)
    ->Arg(0x3A45)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
