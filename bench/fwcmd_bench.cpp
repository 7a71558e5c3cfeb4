// A firmware command's round trip through the transport, the command thread
// and the firmware double (caller to answer), and the cost of dispatching
// one event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/bench_adapter.h"
#include "tests/support/fw_double.h"

namespace {

struct Channel;
Channel* gChannel = nullptr;

struct Channel {
    fwdouble::FwDouble fw;
    BenchAdapter bench;
    AdapterContext* adapter;
    PortContext& port;

    Channel(uint16_t deviceId, bool threads)
        : fw(deviceId, [this](const fwdouble::Packet& p) { bench.Dispatch(p); }),
          bench(deviceId, threads, BusSend),
          adapter(bench.adapter),
          port(bench.port) {
        adapter->FwRunningFlag.store(1);
        fw.SetFirmwareRunning(true);
        gChannel = this;
    }
    ~Channel() { gChannel = nullptr; }

    // The command ring: takes the command, reports it sent, then the
    // firmware answers.
    static NTSTATUS BusSend(AdapterContext*, CmdMsg* message) {
        gChannel->bench.RingDone(message, gChannel->fw.Fetch({message->Buffer, message->BufferLength}));
        return STATUS_SUCCESS;
    }
};

void BM_CommandRoundTrip(benchmark::State& state) {
    Channel channel(static_cast<uint16_t>(state.range(0)), true);
    channel.fw.SetRegister(0x820C0094, 0x1234);
    uint8_t request[8] = {0x94, 0x00, 0x0C, 0x82, 0, 0, 0, 0};
    uint8_t answer[8] = {};
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        NTSTATUS status = ZqCmdSendSetQueryRequest(&channel.port, 0xC0, FW_CMD_CLASS_NORMAL, 0,
                                                   FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request,
                                                   sizeof(request), nullptr, answer, 8);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (status != STATUS_SUCCESS || answer[4] != 0x34) {
            state.SkipWithError("command failed");
            break;
        }
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0x3A43)->Arg(0x3A45)->UseRealTime();

// One answer event with no command waiting: header checks, the handler
// table, the answer copy search and the completion search.
void BM_DispatchEvent(benchmark::State& state) {
    const uint16_t device = static_cast<uint16_t>(state.range(0));
    Channel channel(device, false);
    const std::vector<uint8_t> registerAnswer = {0x94, 0x00, 0x0C, 0x82, 0x34, 0x12, 0, 0};
    std::vector<uint8_t> element = {0, 0, 12, 0};
    element.insert(element.end(), registerAnswer.begin(), registerAnswer.end());
    const fwdouble::Packet packet = device == 0x3A45
                                        ? channel.fw.UnifiedEvent(0x06, 7, element)
                                        : channel.fw.LegacyEvent(0x05, 7, 0, registerAnswer);
    os::ScopedIrql dpc(DISPATCH_LEVEL);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RecvDispatchFwEventPacket(channel.adapter, packet));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchEvent)->Arg(0x3A43)->Arg(0x3A45);

}  // namespace
