// A firmware command's round trip through the transport, the command thread
// and the firmware double (caller to answer), and the cost of dispatching
// one event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/Common/common.h"
#include "driver/Common/recv.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/irql.h"
#include "os/wdi/host.h"
#include "bench/sim_adapter.h"
#include "tests/support/fw_double.h"
#include "tests/support/ring_fw_loop.h"

namespace {

struct Channel;
Channel* gChannel = nullptr;

struct Channel {
    os::wdi::WdiHost host;
    AdapterContext* adapter = nullptr;
    PortContext port{};
    fwdouble::FwDouble fw;

    // With rings, commands go through the chip's command-send operation onto
    // the simulated device's command ring and answers come back on RX ring
    // 1. The device's engine thread, woken by the doorbell, takes the
    // command and plays the firmware (its answers go onto RX ring 1); its
    // raises reach the driver's own interrupt routine and DPC, which
    // complete the command and dispatch the answer. Nothing polls.
    Channel(uint16_t deviceId, bool threads, bool rings = false)
        : fw(deviceId, [this](const fwdouble::Packet& p) { Dispatch(p); }) {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        ZQInitCmdQueue(&adapter->ControlQueue);
        ZqInitInternalCmdPool(adapter);
        ZQInitCmdQueue(&adapter->IntHandlerQueue);
        ZqInitIntHandlerCmdPool(adapter);
        ZqInitIcsCmdPool(adapter);
        ZqInitCsiCmdPool(adapter);
        ZqInitMsgCmdPool(adapter);
        port.Adapter = adapter;
        adapter->Ports[0] = &port;
        adapter->PciDeviceId = deviceId;
        adapter->FwRunningFlag.store(1);
        fw.SetFirmwareRunning(true);
        ZqCmdInitFwCmdSlots(adapter);
        gChannel = this;
        if (rings) {
            PlugDevice(deviceId);
        } else {
            gFwCmdBusSend = BusSend;
        }
        if (threads) NdisCommonCreateAllThreads(adapter);
        started = threads;
    }
    void PlugDevice(uint16_t deviceId) {
        device = std::make_unique<sim::Device>(function, *sim::FindChipModel(deviceId),
                                               sim::DeviceOptions{true});
        benchrig::StartRings(host, adapter, function);
        adapter->Registry.TxRxThreadMode = 0;  // events dispatched in the interrupt DPC
        HifPciContext* hif = adapter->HifPciContext;
        const uint32_t cmdRing = hif->CmdRingNumber;
        const uint32_t rxHw = ringfw::HardwareRing(hif->RxRing[1].Regs.Base, 0x7C024500);
        device->SetTxSink([this, cmdRing, rxHw](sim::TxFrame&& frame) {
            if (frame.ring != cmdRing) return;
            for (const fwdouble::Packet& answer : fw.Fetch(frame.bytes)) {
                device->InjectRx(rxHw, answer);
            }
        });
        NdisCommonHifRegisterInterrupt(hif);
        NdisCommonHifEnableInterrupt(hif);
    }
    ~Channel() {
        if (device != nullptr) {
            device->SetTxSink(nullptr);
            device->WaitIdle();
        }
        if (started) NdisCommonExitAllThreads(adapter);
        if (device != nullptr) {
            NdisCommonHifDeregisterInterrupt(adapter->HifPciContext);
            benchrig::StopRings(host, adapter);
            device.reset();
        }
        ZqCmdInitFwCmdSlots(adapter);
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        gChannel = nullptr;
        adapter->Ports[0] = nullptr;
        ZqFreeCsiCmdPool(adapter);
        ZqFreeIcsCmdPool(adapter);
        ZqFreeIntHandlerCmdPool(adapter);
        ZqFreeInternalCmdPool(adapter);
        ZqFreeMsgCmdPool(adapter);
        host.FreeAdapter();
        host.Unload();
    }

    void Dispatch(const fwdouble::Packet& packet) {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        RecvDispatchFwEventPacket(adapter, packet);
    }

    // The command ring: takes the command, reports it sent, then the
    // firmware answers.
    static NTSTATUS BusSend(AdapterContext* adapter, CmdMsg* message) {
        ZqCmdMarkSlotPosted(adapter, message->SlotTicket);
        auto answers = gChannel->fw.Fetch({message->Buffer, message->BufferLength});
        const bool unified = ZqCmdMsgIsUnified(message);
        {
            os::ScopedIrql dpc(DISPATCH_LEVEL);
            ZqCmdEventCompleteWaitingFwCmd(adapter,
                                           unified ? FW_TX_DONE_UNIFIED : FW_TX_DONE_LEGACY, {},
                                           message->SlotTicket, STATUS_SUCCESS, unified);
        }
        for (const auto& packet : answers) gChannel->Dispatch(packet);
        return STATUS_SUCCESS;
    }

    bool started = false;
    os::PciFunction function;
    std::unique_ptr<sim::Device> device;
};

// The reference: a ring of threads passing a token through condition
// variables, one hop per thread; the caller is the first. A round trip can be
// no faster than this many hand-overs between threads.
class TokenRing {
public:
    explicit TokenRing(int hops) : ring_(static_cast<size_t>(hops)) {
        for (size_t i = 1; i < ring_.size(); ++i) {
            threads_.emplace_back([this, i] {
                while (ring_[i].Take(stop_)) ring_[(i + 1) % ring_.size()].Pass();
            });
        }
    }
    ~TokenRing() {
        stop_.store(true);
        for (auto& hop : ring_) {
            std::lock_guard lock(hop.m);
            hop.cv.notify_all();
        }
        for (auto& t : threads_) t.join();
    }
    TokenRing(const TokenRing&) = delete;
    TokenRing& operator=(const TokenRing&) = delete;

    // One turn of the token, in microseconds.
    double Round() {
        const auto start = std::chrono::steady_clock::now();
        ring_[1 % ring_.size()].Pass();
        ring_[0].Take(stop_);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    }

private:
    struct Hop {
        std::mutex m;
        std::condition_variable cv;
        bool token = false;
        void Pass() {
            {
                std::lock_guard lock(m);
                token = true;
            }
            cv.notify_one();
        }
        bool Take(const std::atomic<bool>& stop) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return token || stop.load(); });
            token = false;
            return !stop.load();
        }
    };
    std::vector<Hop> ring_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

double Percentile(std::vector<double>& samples, int percent) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * static_cast<size_t>(percent) / 100];
}

void BM_ReferenceTokenRing(benchmark::State& state) {
    TokenRing ring(static_cast<int>(state.range(0)));
    std::vector<double> micros;
    for (auto _ : state) micros.push_back(ring.Round());
    state.counters["p50_us"] = Percentile(micros, 50);
    state.counters["p99_us"] = Percentile(micros, 99);
}
BENCHMARK(BM_ReferenceTokenRing)->Arg(2)->Arg(5)->Iterations(20000)->UseRealTime();

// Round trips not counted: pools, caches and the threads' first wake-ups.
constexpr int kWarmUp = 500;
// Enough samples for a p99 of 200 above it; every repetition starts anew.
constexpr int kSamples = 20000;

// hops: the thread hand-overs of one round trip, for the reference ring.
// Round trips and turns of the ring alternate, so that both meet the same
// load on the machine.
void RoundTrips(benchmark::State& state, Channel& channel, int hops) {
    channel.fw.SetRegister(0x820C0094, 0x1234);
    uint8_t request[8] = {0x94, 0x00, 0x0C, 0x82, 0, 0, 0, 0};
    uint8_t answer[8] = {};
    auto once = [&] {
        answer[4] = 0;
        return ZqCmdSendSetQueryRequest(&channel.port, 0xC0, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY,
                                        FW_CMD_OPTION_QUERY_WAIT, request, sizeof(request),
                                        nullptr, answer, 8) == STATUS_SUCCESS &&
               answer[4] == 0x34;
    };
    TokenRing ring(hops);
    for (int i = 0; i < kWarmUp; ++i) {
        ring.Round();
        if (!once()) {
            state.SkipWithError("command failed");
            return;
        }
    }
    std::vector<double> micros;
    std::vector<double> ringMicros;
    micros.reserve(kSamples);
    ringMicros.reserve(kSamples);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = once();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (!ok) {
            state.SkipWithError("command failed");
            break;
        }
        state.PauseTiming();
        ringMicros.push_back(ring.Round());
        state.ResumeTiming();
    }
    if (!micros.empty() && !ringMicros.empty()) {
        const double p50 = Percentile(micros, 50);
        const double p99 = Percentile(micros, 99);
        const double ringP50 = Percentile(ringMicros, 50);
        const double ringP99 = Percentile(ringMicros, 99);
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
        state.counters["p99_vs_p50"] = p99 / p50;
        state.counters["ring_p50_us"] = ringP50;
        state.counters["ring_p99_us"] = ringP99;
        state.counters["p50_vs_ring"] = p50 / ringP50;
        std::printf("round trip: p50 %.1f us, p99 %.1f us (%.2fx p50); %d-thread token ring p50 %.1f us, "
                    "p99 %.1f us (%.2fx p50); p50 ratio %.2f\n",
                    p50, p99, p99 / p50, hops, ringP50, ringP99, ringP99 / ringP50, p50 / ringP50);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CommandRoundTrip(benchmark::State& state) {
    Channel channel(static_cast<uint16_t>(state.range(0)), true);
    // Caller to command thread, command thread back to the caller.
    RoundTrips(state, channel, 2);
}
BENCHMARK(BM_CommandRoundTrip)
    ->Arg(0x3A43)
    ->Arg(0x3A45)
    ->Iterations(kSamples)
    ->Repetitions(3)
    ->UseRealTime();

// The same query through the rings: command ring, device, firmware, RX ring
// 1, interrupt, command-ring completion and receive dispatch.
void BM_CommandRoundTripOnRings(benchmark::State& state) {
    Channel channel(static_cast<uint16_t>(state.range(0)), true, true);
    // Caller, command thread (doorbell), device engine (firmware, raise),
    // interrupt delivery thread (service routine), DPC, caller.
    RoundTrips(state, channel, 5);
}
BENCHMARK(BM_CommandRoundTripOnRings)
    ->Arg(0x3A43)
    ->Arg(0x3A45)
    ->Iterations(kSamples)
    ->Repetitions(3)
    ->UseRealTime();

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
