// A firmware command's round trip through the transport, the command thread
// and the firmware double (caller to answer), and the cost of dispatching
// one event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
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
    // 1; a pump thread plays the firmware and the interrupt DPC.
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
        if (rings) {
            pump = std::thread([this, deviceId] {
                while (!stop.load()) {
                    ringfw::Pump(adapter->HifPciContext, *device, fw, deviceId == 0x3A45);
                    std::this_thread::yield();
                }
            });
        }
    }
    void PlugDevice(uint16_t deviceId) {
        device = std::make_unique<sim::Device>(function, *sim::FindChipModel(deviceId),
                                               sim::DeviceOptions{false});
        benchrig::StartRings(host, adapter, function);
        adapter->Registry.TxRxThreadMode = 0;  // events dispatched in the pump's DPC
    }
    ~Channel() {
        if (pump.joinable()) {
            stop.store(true);
            pump.join();
        }
        if (started) NdisCommonExitAllThreads(adapter);
        if (device != nullptr) {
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
    std::thread pump;
    std::atomic<bool> stop{false};
};

// The reference: a ring of threads passing a token through condition
// variables, one hop per thread; the caller is the first. A round trip can be
// no faster than this many hand-overs between threads.
double RingP50Micros(int hops, int rounds) {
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
    std::vector<Hop> ring(static_cast<size_t>(hops));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 1; i < hops; ++i) {
        threads.emplace_back([&, i] {
            while (ring[static_cast<size_t>(i)].Take(stop)) ring[static_cast<size_t>((i + 1) % hops)].Pass();
        });
    }
    std::vector<double> micros;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        ring[1 % hops].Pass();
        ring[0].Take(stop);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop.store(true);
    for (auto& hop : ring) {
        std::lock_guard lock(hop.m);
        hop.cv.notify_all();
    }
    for (auto& t : threads) t.join();
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

double CachedRingP50(int hops) {
    static std::map<int, double> cache;
    auto it = cache.find(hops);
    if (it == cache.end()) it = cache.emplace(hops, RingP50Micros(hops, 2000)).first;
    return it->second;
}

void BM_ReferenceTokenRing(benchmark::State& state) {
    const int hops = static_cast<int>(state.range(0));
    double p50 = 0;
    for (auto _ : state) p50 = RingP50Micros(hops, 1000);
    state.counters["p50_us"] = p50;
}
BENCHMARK(BM_ReferenceTokenRing)->Arg(2)->Arg(6)->Iterations(3)->UseRealTime();

// hops: the thread hand-overs of one round trip, for the reference ring.
void RoundTrips(benchmark::State& state, Channel& channel, int hops) {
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
        const double p50 = micros[micros.size() / 2];
        const double ring = CachedRingP50(hops);
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
        state.counters["ring_p50_us"] = ring;
        state.counters["p50_vs_ring"] = p50 / ring;
        std::printf("round trip: p50 %.1f us, p99 %.1f us, %d-thread token ring p50 %.1f us, ratio %.2f\n",
                    p50, micros[micros.size() * 99 / 100], hops, ring,
                    p50 / ring);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CommandRoundTrip(benchmark::State& state) {
    Channel channel(static_cast<uint16_t>(state.range(0)), true);
    // Caller to command thread, command thread back to the caller.
    RoundTrips(state, channel, 2);
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0x3A43)->Arg(0x3A45)->UseRealTime();

// The same query through the rings: command ring, device, firmware, RX ring
// 1, command-ring completion and receive dispatch.
void BM_CommandRoundTripOnRings(benchmark::State& state) {
    Channel channel(static_cast<uint16_t>(state.range(0)), true, true);
    // Caller, command thread, device engine, pump (firmware and DPC), caller.
    RoundTrips(state, channel, 4);
}
BENCHMARK(BM_CommandRoundTripOnRings)->Arg(0x3A43)->Arg(0x3A45)->UseRealTime();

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
