// Reading and setting MLME state from a test thread the way the MLME thread
// leaves it: under the queue's handler lock while no handler runs (none can
// start while the lock is held), so the test neither reads a half-written
// record nor writes under a running machine.
#pragma once

#include "driver/Common/mlme/mlme.h"
#include "tests/support/opened_sim_fixture.h"

namespace simtest {

// `read()` under the lock when no handler runs; false while one runs.
template <typename Fn>
bool MlmeIdleRead(AdapterContext* adapter, Fn&& read) {
    MlmeQueue* queue = &adapter->Mlme;
    NdisAcquireSpinLock(&queue->HandlerLock);
    const bool result = queue->HandlerRunning.load() == 0 && read();
    NdisReleaseSpinLock(&queue->HandlerLock);
    return result;
}

// Waits until nothing is queued and no handler runs, then reads as above.
template <typename Fn>
bool WaitMlmeIdle(AdapterContext* adapter, Fn&& read) {
    return WaitFor([&] {
        return MlmeIdleRead(adapter, [&] { return MlmeQueueIsEmpty(&adapter->Mlme) && read(); });
    });
}

// Runs `write()` under the lock once no handler runs.
template <typename Fn>
bool WhenMlmeIdle(AdapterContext* adapter, Fn&& write) {
    return WaitFor([&] {
        return MlmeIdleRead(adapter, [&] {
            write();
            return true;
        });
    });
}

}  // namespace simtest
