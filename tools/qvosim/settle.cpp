#include "tools/qvosim/settle.h"

#include <thread>

#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/dispatcher.h"
#include "os/ndis/interrupt.h"
#include "sim/device/device.h"

namespace qvosim {

namespace {

template <typename Pred>
bool Within(std::chrono::milliseconds limit, Pred idle) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!idle()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

bool SettleDriver(sim::Device& device, AdapterContext* adapter, std::chrono::milliseconds limit) {
    bool quiet = true;
    for (int pass = 0; pass < 2; ++pass) {
        quiet = device.WaitIdle() && quiet;
        if (adapter == nullptr) continue;
        HifPciContext* hif = adapter->HifPciContext;
        if (hif != nullptr && hif->InterruptHandle != nullptr) {
            quiet = os::ndis::WaitInterruptIdle(hif->InterruptHandle) && quiet;
            // A receive thread is idle once it waits for work again with
            // none signalled.
            for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
                ThreadRecord& t = hif->RxRing[ring].RxThread;
                if (t.State.load() != THREAD_STATE_RUNNING) continue;
                quiet = Within(limit, [&] {
                    return !KeReadStateEvent(&t.WorkEvent) &&
                           os::WaitingThreadCount(&t.WorkEvent) != 0;
                }) && quiet;
            }
        }
        quiet = Within(limit, [&] {
            return MlmeQueueIsEmpty(&adapter->Mlme) && adapter->Mlme.HandlerRunning.load() == 0;
        }) && quiet;
    }
    return quiet;
}

}  // namespace qvosim
