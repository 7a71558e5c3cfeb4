// Recovery on the stand-in OS before the chip layer's reset bodies exist:
// small doubles in the reset slots of ChipOps that record each call and the
// thread it came on, and a control-thread handler that does what the
// dispatcher does for recovery and the capture files.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/Common/diagcapture.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "os/kernel/thread.h"

namespace recoverytest {

enum class Op : uint8_t { FwRecovery, ToggleWfsysRst, L0WholeChipReset, DumpErrorRegisters, BtL0P4 };

struct Calls {
    std::mutex mutex;
    std::vector<Op> ops;
    std::atomic<uint32_t> offControlThread{0};
    std::atomic<uint32_t> recoveryRequests{0};  // 0x10000044 handled
    std::atomic<NTSTATUS> fwRecoveryStatus{STATUS_SUCCESS};
    std::function<void(AdapterContext*)> onFwRecovery;  // what the L0.5 body does besides

    size_t Count(Op op) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (Op o : ops) n += o == op;
        return n;
    }
    std::vector<Op> All() {
        std::lock_guard lock(mutex);
        return ops;
    }
};

inline Calls* gCalls = nullptr;

inline void Record(AdapterContext* adapter, Op op) {
    if (os::CurrentThread() != adapter->ControlCmdThread.ThreadObject) {
        gCalls->offControlThread.fetch_add(1);
    }
    std::lock_guard lock(gCalls->mutex);
    gCalls->ops.push_back(op);
}

// The L0.5 body as far as the command channel sees it: every waiter
// released, the slot table reset and the command path open again.
inline NTSTATUS FwRecoveryDouble(AdapterContext* adapter) {
    Record(adapter, Op::FwRecovery);
    ZqCmdQueueFlushCheck(adapter);
    ZqCmdInitFwCmdSlots(adapter);
    if (gCalls->onFwRecovery) gCalls->onFwRecovery(adapter);
    adapter->CmdTimedOut.store(0);
    adapter->RecoveryInProgress.store(0);
    adapter->L05Running.store(0);
    return gCalls->fwRecoveryStatus.load();
}
inline NTSTATUS ToggleWfsysDouble(AdapterContext* adapter) {
    Record(adapter, Op::ToggleWfsysRst);
    return STATUS_SUCCESS;
}
inline void WholeChipDouble(AdapterContext* adapter) { Record(adapter, Op::L0WholeChipReset); }
inline void DumpErrorsDouble(AdapterContext* adapter) { Record(adapter, Op::DumpErrorRegisters); }
inline void BtL0P4Double(AdapterContext* adapter) { Record(adapter, Op::BtL0P4); }

inline void InstallDoubles(AdapterContext* adapter, Calls* calls) {
    gCalls = calls;
    adapter->ChipOps.FwRecovery = FwRecoveryDouble;
    adapter->ChipOps.ToggleWfsysRst = ToggleWfsysDouble;
    adapter->ChipOps.L0WholeChipReset = WholeChipDouble;
    adapter->ChipOps.DumpErrorRegisters = DumpErrorsDouble;
    adapter->ChipOps.ErrorRecoveryBtL0P4 = BtL0P4Double;
}

// Runs recovery and the capture-file commands as the control, ICS and CSI
// threads' dispatcher does; everything else goes on to `next`.
inline ControlThreadHandlerFn gNextHandler = nullptr;
inline NTSTATUS ControlHandler(PortContext* port, uint32_t id, uint8_t* payload, uint32_t length) {
    AdapterContext* adapter = port != nullptr ? port->Adapter : nullptr;
    if (adapter != nullptr && id == INTERNAL_CMD_ERROR_RECOVERY) {
        ErrorRecoveryControlCmd(adapter, payload, length);
        if (gCalls != nullptr) gCalls->recoveryRequests.fetch_add(1);
        return STATUS_SUCCESS;
    }
    if (adapter != nullptr && DiagCaptureControlCmd(adapter, id, payload, length)) {
        return STATUS_SUCCESS;
    }
    if (id == INTERNAL_CMD_FW_CMD_CALLBACK && adapter != nullptr) {
        ZqCmdRunDeferredCallback(adapter, payload, length);
    }
    return gNextHandler != nullptr ? gNextHandler(port, id, payload, length) : STATUS_SUCCESS;
}

}  // namespace recoverytest
