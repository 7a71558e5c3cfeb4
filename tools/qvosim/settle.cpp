#include "tools/qvosim/settle.h"

#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/n6txrx_types.h"
#include "os/kernel/dispatcher.h"
#include "os/kernel/dpc.h"
#include "os/kernel/thread.h"
#include "os/ndis/interrupt.h"
#include "sim/device/device.h"

namespace qvosim {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until idle() holds or the time is up. `waited` is set when idle()
// did not hold at the first look: something was still under way.
template <typename Pred>
bool Within(Clock::time_point end, bool& waited, Pred idle) {
    if (idle()) return true;
    waited = true;
    while (!idle()) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A driver thread is idle once it waits (for work or for the clock) with no
// work signalled. A wait that a set or the clock ended counts as running
// until the thread waits again.
bool ThreadIdle(ThreadRecord& t) {
    if (t.State.load() != THREAD_STATE_RUNNING || t.ThreadObject == nullptr) return true;
    return !KeReadStateEvent(&t.WorkEvent) && os::ThreadIsWaiting(t.ThreadObject);
}

std::vector<ThreadRecord*> DriverThreads(AdapterContext* adapter) {
    std::vector<ThreadRecord*> threads = {&adapter->FwCmdThread,     &adapter->IntHandlerThread,
                                          &adapter->FwIdxLogThread,  &adapter->ControlCmdThread,
                                          &adapter->IcsCmdThread,    &adapter->CsiCmdThread,
                                          &adapter->MlmeThread};
    if (adapter->P2pContext != nullptr) threads.push_back(&adapter->P2pContext->P2pCmdThread);
    if (adapter->TxPathContext != nullptr) {
        threads.push_back(&adapter->TxPathContext->SendDataThreadAfterSER);
    }
    for (PortContext* port : adapter->Ports) {
        if (port != nullptr) threads.push_back(&port->SendThread);
    }
    if (HifPciContext* hif = adapter->HifPciContext; hif != nullptr) {
        for (auto& ring : hif->RxRing) threads.push_back(&ring.RxThread);
    }
    return threads;
}

}  // namespace

bool SettleDriver(sim::Device& device, AdapterContext* adapter, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    // At least twice, and until one whole pass finds the driver idle at the
    // first look: what one part finishes may hand another part (or the
    // device) work after it had been seen idle.
    for (int pass = 0;; ++pass) {
        bool waited = false;
        bool quiet = true;
        if (!device.WaitIdle()) quiet = false;
        if (adapter != nullptr) {
            HifPciContext* hif = adapter->HifPciContext;
            if (hif != nullptr && hif->InterruptHandle != nullptr &&
                !os::ndis::WaitInterruptIdle(hif->InterruptHandle)) {
                quiet = false;
            }
            quiet = Within(end, waited, [] { return os::DpcsAndWorkItemsIdle(); }) && quiet;
            for (ThreadRecord* t : DriverThreads(adapter)) {
                quiet = Within(end, waited, [t] { return ThreadIdle(*t); }) && quiet;
            }
            quiet = Within(end, waited, [&] {
                return MlmeQueueIsEmpty(&adapter->Mlme) && adapter->Mlme.HandlerRunning.load() == 0;
            }) && quiet;
        }
        if (!quiet) return false;
        if (pass >= 1 && !waited) return true;
    }
}

}  // namespace qvosim
