// The MLME ring under load: four threads post while one drains, as DPCs,
// timers and tasks post while the MLME thread handles. Reports messages per
// second and the time from posting to dequeue (mean and worst).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "os/wdi/host.h"

namespace {

// Each posting thread stamps the steady clock into the first eight bytes of a message body, and
// the benchmark thread subtracts that stamp when it dequeues the element. An iteration runs until
// every posted message has been drained, then joins the posters. Bench supplies the loaded driver,
// an adapter with a freshly reset ring and the port the messages name. Latency sums, the maximum
// and the refusals accumulate over all iterations.
constexpr int kPosters = 4;
constexpr uint32_t kPerPoster = 2000;

struct Bench {
    os::wdi::WdiHost host;
    AdapterContext* adapter = nullptr;
    PortContext port{};

    Bench() {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        MlmeQueueReset(&adapter->Mlme);
        port.Adapter = adapter;
        adapter->Ports[0] = &port;
    }
    ~Bench() {
        // The port is a member of Bench, not an allocation of the adapter, so it is unhooked
        // before the adapter is freed.
        adapter->Ports[0] = nullptr;
        host.FreeAdapter();
        host.Unload();
    }
};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BM_MlmeRingFourPosters(benchmark::State& state) {
    Bench b;
    const auto bodyLength = static_cast<uint32_t>(state.range(0));
    double latencySum = 0;
    int64_t latencyMax = 0;
    uint64_t received = 0;
    uint64_t refused = 0;
    for (auto _ : state) {
        std::atomic<uint64_t> refusedNow{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&] {
                // At least eight bytes, since the stamp fills an int64_t; the enqueue call applies
                // the same minimum.
                std::vector<uint8_t> body(std::max<uint32_t>(bodyLength, 8));
                for (uint32_t i = 0; i < kPerPoster; ++i) {
                    for (;;) {
                        // Taken afresh on each attempt, so time spent retrying a refused post is
                        // left out of the latency and shows up in full_ring_retries instead.
                        const int64_t t = NowNs();
                        std::memcpy(body.data(), &t, sizeof(t));
                        if (MlmeEnqueue(b.adapter, &b.port, SYNC_STATE_MACHINE, 3,
                                        std::max<uint32_t>(bodyLength, 8), 0, body.data())) {
                            break;
                        }
                        refusedNow.fetch_add(1, std::memory_order_relaxed);
                        std::this_thread::yield();
                    }
                }
            });
        }
        // 4 x 2000 = 8000 per iteration. Posters retry until accepted, so this count is reached.
        uint32_t left = kPosters * kPerPoster;
        while (left != 0) {
            MlmeQueueElement* e = nullptr;
            if (!MlmeDequeue(b.adapter, &b.adapter->Mlme, &e)) {
                std::this_thread::yield();
                continue;
            }
            int64_t posted = 0;
            std::memcpy(&posted, e->Body, sizeof(posted));
            const int64_t latency = NowNs() - posted;
            latencySum += static_cast<double>(latency);
            latencyMax = std::max(latencyMax, latency);
            e->BodyLength = 0;
            // Cleared last, with release order, so the reads of Body above are finished before the
            // slot is seen as free.
            e->Valid.store(0, std::memory_order_release);
            --left;
            ++received;
        }
        // The threads hold refusedNow by reference; joining also makes its relaxed increments
        // complete before the read.
        for (auto& t : posters) t.join();
        refused += refusedNow.load();
    }
    state.SetItemsProcessed(static_cast<int64_t>(received));
    state.counters["latency_mean_ns"] = received != 0 ? latencySum / received : 0;
    state.counters["latency_max_ns"] = static_cast<double>(latencyMax);
    state.counters["full_ring_retries"] = static_cast<double>(refused);
}
// Wall time, because the posters' work is not in the benchmark thread's own CPU time.
BENCHMARK(BM_MlmeRingFourPosters)->Arg(8)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
