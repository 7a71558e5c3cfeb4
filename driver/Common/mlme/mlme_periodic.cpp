#include "driver/Common/mlme/mlme_periodic.h"

#include "driver/hal/common/biossar_sensor.h"

#include <atomic>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "os/wdi/oids.h"

namespace {

constexpr uint32_t kTickMs = 100;
constexpr uint32_t kTicksPer500ms = 5;
constexpr uint32_t kTicksPer5s = 50;
// The tick ends for good on these; whoever clears them arms it again.
constexpr uint32_t kCallbackStopFlags = AF_HALTING | AF_SURPRISE_REMOVED;
constexpr uint32_t kTickStopFlags = AF_HALTING | AF_REMOVED | AF_SURPRISE_REMOVED;
constexpr uint32_t kRoamReasonBadSignal = 10;
constexpr uint32_t kRoamReasonLinkLost = 11;
constexpr uint16_t kRoamIndicationLimit = 10;
constexpr uint32_t kRoamScanLimit = 5;
constexpr uint32_t kGiveUpCaller = 107;
constexpr uint32_t kFwCheckPeriodMs = 5000;

// The OS's own connect, disconnect or roam is under way: it decides.
bool ConnectionTaskPending(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint32_t oid = adapter->TaskCb.CurrentTaskOid;
    const bool pending = adapter->TaskCb.Pending.load() == 1 &&
                         (oid == OID_WDI_TASK_CONNECT ||
                          oid == OID_WDI_TASK_DISCONNECT || oid == OID_WDI_TASK_ROAM);
    NdisReleaseSpinLock(&adapter->TaskLock);
    return pending;
}

bool Scanning(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0;
}

int8_t AverageSignal(AdapterContext* adapter, const PortContext* port) {
    if (adapter->RxPathContext == nullptr || port->PortNumber >= MAX_PORT_NUM) return 0;
    RxPathContext::PortSignal& s = adapter->RxPathContext->Signal[port->PortNumber];
    int8_t chain[3];
    for (uint32_t c = 0; c < 3; ++c) {
        chain[c] = std::atomic_ref<int8_t>(s.RssiAverage[c]).load(std::memory_order_relaxed);
    }
    return RxChainRssiAverage(adapter, chain[0], chain[1], chain[2]);
}

void IndicateRoamingNeeded(AdapterContext* adapter, PortContext* port, uint32_t reason) {
    adapter->RoamIndicated = 1;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "port %u: roaming needed (reason %u)", port->PortNumber,
             reason);
    WdiEventIndicateRoamingNeeded(adapter, port, reason);
}

}  // namespace

void MlmePeriodicExecTimerCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    AdapterContext* adapter = owner != nullptr ? owner->Adapter : nullptr;
    if (adapter == nullptr) return;
    if ((adapter->AdapterFlags.load() & kCallbackStopFlags) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "periodic tick stops: adapter flags 0x%08x",
                 adapter->AdapterFlags.load());
        return;
    }
    ZQEnqueueInternalCmd(adapter, owner, INTERNAL_CMD_MLME_PERIODIC_PASSIVE, nullptr, 0);
}

void MlmeFwCheckPeriodic(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    if (adapter->PciDeviceId == 0x3A44 || adapter->PciDeviceId == 0x3A46) return;
    const bool timedOut = adapter->CmdTimedOut.load() != 0;
    const bool recovering = adapter->RecoveryInProgress.load() != 0;
    if (!timedOut && !recovering) return;
    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "firmware check: %s, asking for recovery",
             timedOut ? "a command timed out" : "recovery still runs");
    ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT);
}

void MlmeFwCheckPeriodicTimerCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    AdapterContext* adapter = owner != nullptr ? owner->Adapter : nullptr;
    if (adapter == nullptr || timer == nullptr) return;
    MlmeFwCheckPeriodic(adapter);
    PlatformCancelTimer(timer, nullptr);
    PlatformArmTimer(owner, timer, kFwCheckPeriodMs);
}

void MlmePeriodicExecPassivLevel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if ((adapter->AdapterFlags.load() & kTickStopFlags) != 0 ||
        GetConnectedStaPort(adapter) == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "periodic tick ends: adapter flags 0x%08x",
                 adapter->AdapterFlags.load());
        return;
    }
    // Interlocked: whoever watches the ticks reads the count on another thread.
    const uint32_t tick = std::atomic_ref<uint32_t>(adapter->PeriodicTickCounter).fetch_add(1) + 1;
    if (tick % kTicksPer500ms == 0) MlmePeriodicExec500ms(adapter);
    if (tick % kTicksPer5s == 0) MlmePeriodicExec5s(adapter);
    PlatformArmTimer(port, &adapter->MlmePeriodicExecTimer, kTickMs);
}

void MlmePeriodicExec5s(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // A platform sensor that did not answer at bring-up is tried again for
    // a minute.
    SarSensorPeriodicRetry(adapter);
}

void MlmePeriodicExec500ms(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* port = GetConnectedStaPort(adapter);
    if (port == nullptr) return;
    const int8_t average = AverageSignal(adapter, port);
    if (!MlmeCntlPortConnected(port)) return;
    const bool osDecides = ConnectionTaskPending(adapter);
    if (!osDecides && NeedRoamBadAvgRssi(adapter, port, average) &&
        MlmeChkHasValidRoamAp(adapter, port)) {
        if (!Scanning(adapter)) IndicateRoamingNeeded(adapter, port, kRoamReasonBadSignal);
        return;
    }
    // A lost link that started a roam: the OS is asked again until it roams,
    // or the link goes down after too many asks or roam scans.
    if (port->RoamTriggered == 0 || port->AssociationStarted.load() != 0 || osDecides) return;
    const uint32_t scans = adapter->RoamingScanCount[port->PortNumber];
    if (port->RoamIndicationCount < kRoamIndicationLimit && scans < kRoamScanLimit) {
        if (Scanning(adapter)) return;
        IndicateRoamingNeeded(adapter, port, kRoamReasonLinkLost);
        ++port->RoamIndicationCount;
        return;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "port %u: the OS did not roam (%u asks, %u scans), link down",
             port->PortNumber, port->RoamIndicationCount, scans);
    adapter->RoamIndicated = 0;
    uint8_t bssid[6];
    std::memcpy(bssid, port->CurrentBssid, 6);
    std::memcpy(port->LastBssid, bssid, 6);
    MlmeCntLinkDown(adapter, port, 0);
    PlatformIndicateDisassociation(adapter, port, bssid, DOT11_REASON_PREV_AUTH_INVALID,
                                   kGiveUpCaller);
}
