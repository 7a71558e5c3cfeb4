#include "driver/Common/mlme/mlme_coex.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlme_periodic.h"

#include <atomic>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"

namespace {

constexpr uint32_t kTickMs = 100;
constexpr uint32_t kTicksPer200ms = 2;
constexpr uint32_t kTicksPer500ms = 5;
constexpr uint32_t kTicksPer1s = 10;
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
constexpr uint32_t kLtrHighTrafficPackets = 30;
constexpr uint64_t kPingQuiet100ns = 40'000'000;   // 4 s without a tagged frame
constexpr uint64_t kFwStartSettle100ns = 100'000'000;  // 10 s
constexpr uint32_t kStatsPeriodUs = 1'000'000;
constexpr uint16_t kRxAccTimeoutBusy = 4;
constexpr uint32_t kParkedRequestPatienceMs = 4000;
constexpr uint32_t kPmkidTestSeconds = 30;
constexpr uint32_t kPmkidTestStatus = 0x20000;
constexpr uint32_t kPmkidTestCaller = 103;
constexpr uint8_t kGoDiscoverabilityCertBit = 0x1;
constexpr uint32_t kP2pPeriodic = 0x20000003;
constexpr uint8_t kFwCmdRegister = 0xC0;
constexpr uint64_t kBackgroundScanQuiet100ns = 100'000'000;  // 10 s
// The energy-detect test mode's registers, read through the firmware; the
// private device keeps the last value each answer brought.
constexpr uint32_t kHwedCountA = 0x8308838C;
constexpr uint32_t kHwedCountB = 0x830A6090;
constexpr uint32_t kHwedRestoreRegister = 0x820E520C;
constexpr uint32_t kHwedRestoreBit = 0x10000;
constexpr uint64_t kHwedRestoreAfter100ns = 400'000'000;  // 40 s
constexpr uint32_t kHwedReadGapUs = 100'000;
constexpr uint32_t kHwedRoamOnDisconnect = 0x20;  // of Hlk_feature_optional
// The registers the private device keeps, in its order.
// The Wi-Fi test profile's registers and the bits it changes.
constexpr uint32_t kSigmaRegisterA = 0x83086040;
constexpr uint32_t kSigmaRegisterB = 0x830860F8;
constexpr uint32_t kSigmaBitA = 0x100;
constexpr uint32_t kSigmaBitB = 0x1;
constexpr uint32_t kSigmaProfileSeconds = 20;
constexpr uint32_t kShadowOrder[IOCTL_SHADOW_REGISTER_COUNT] = {
    kHwedCountA, kHwedCountB, kHwedRestoreRegister, kSigmaRegisterA, kSigmaRegisterB};

uint64_t Now() { return static_cast<uint64_t>(os::Clock::SystemTime()); }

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

// Frames of the data path both ways so far (the 200 ms latency-tolerance
// decision reads their growth).
uint32_t DataPacketCount(const AdapterContext* adapter) {
    uint64_t n = 0;
    if (adapter->TxPathContext != nullptr) {
        n += adapter->TxPathContext->TxFrames.load(std::memory_order_relaxed);
    }
    if (adapter->RxPathContext != nullptr) {
        n += adapter->RxPathContext->FramesHandedOver.load(std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(n);
}

uint64_t TxByteCounter(const AdapterContext* adapter) {
    return adapter->TxPathContext != nullptr
               ? adapter->TxPathContext->TxBytes.load(std::memory_order_relaxed)
               : 0;
}

// The receive counter is 32 bits wide: the difference of two readings is
// taken modulo 2^32, which holds for up to 4 GB per second.
uint32_t RxByteCounter(const AdapterContext* adapter) {
    return adapter->RxPathContext != nullptr
               ? adapter->RxPathContext->DataBytes.load(std::memory_order_relaxed)
               : 0;
}

bool InD0(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & AF_SUSPENDED) == 0;
}

// The adapter's throughput over the last second.
void UpdateThroughput(AdapterContext* adapter) {
    const uint64_t tx = TxByteCounter(adapter);
    const uint64_t rx = RxByteCounter(adapter);
    const uint64_t txDelta = tx - adapter->PrevTxByteCount;
    const uint64_t rxDelta = static_cast<uint32_t>(rx - adapter->PrevRxByteCount);
    adapter->PrevTxByteCount = tx;
    adapter->PrevRxByteCount = rx;
    const uint64_t period = adapter->StatsPeriodUs;
    const uint64_t total = txDelta + rxDelta;
    ThroughputStats& t = adapter->Throughput;
    constexpr auto r = std::memory_order_relaxed;
    t.TxBytes.store(txDelta, r);
    t.RxBytes.store(rxDelta, r);
    t.TotalBytesPerUs.store(total / period, r);
    t.TotalMbps.store(total * 8 / period, r);
    t.TotalKbps.store(total * 8 / (period / 1000), r);
    t.TxMbps.store(txDelta * 8 / period, r);
    t.RxMbps.store(rxDelta * 8 / period, r);
}

// Receive accumulation: off (time-out 4) while the air is busy with
// other networks or the transmit rate is high, on (0) otherwise; the
// firmware is told only of a change.
void RxAccumulation(AdapterContext* adapter) {
    if (adapter->RxAccFeature == 0) return;
    // The table's count changes under the repository lock (a scan files an
    // entry, a private query clears the table): a second that cannot take
    // it decides next time.
    if (!MlmeRepositLock(adapter)) return;
    const uint32_t entries = adapter->ScanTab.Count;
    MlmeRepositUnlock(adapter);
    const bool busy = entries > adapter->Registry.DisableRxAccScanTabLimit ||
                      adapter->Throughput.TxMbps.load(std::memory_order_relaxed) >
                          adapter->Registry.DisableRxAccTputLimitUB;
    if (busy && adapter->RxAccState == 1) {
        ZqCmdSetRxAccTimeout(adapter, kRxAccTimeoutBusy);
        adapter->RxAccState = 0;
    } else if (!busy && adapter->RxAccState == 0) {
        ZqCmdSetRxAccTimeout(adapter, 0);
        adapter->RxAccState = 1;
    }
}

// The WPA3 PMKID test: once, in the 30th second of the association,
// the driver reports the link ended.
void Wpa3PmkidTest(AdapterContext* adapter, PortContext* port) {
    if (adapter->Registry.WPA3Pmkid == 0 || !MlmeCntlPortConnected(port) ||
        port->TryPmkid == 0) {
        return;
    }
    if (++adapter->CertWorkaroundCounter != kPmkidTestSeconds) return;
    PlatformCancelTimer(&port->DisassocTimer, nullptr);
    std::memcpy(port->LastBssid, port->CurrentBssid, 6);
    PlatformIndicateDisassociation(adapter, port, port->CurrentBssid, kPmkidTestStatus,
                                   kPmkidTestCaller);
}

// The overlapping-BSS scan of a 2.4 GHz link whose AP manages 20/40 MHz
// coexistence: once in each of the AP's scan intervals, a wildcard scan
// of every channel, unless a low-latency port would suffer or a scan was
// asked for in the last 10 s. A scan already running is left alone: the
// request record it reads is the one a new scan would fill.
void BackgroundScan(AdapterContext* adapter) {
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr || (port0->PortFlags.load() & PORT_FLAG_COEX_2040) == 0 ||
        (port0->PortFlags.load() & PORT_FLAG_IBSS_JOINED) != 0) {
        return;
    }
    const uint32_t period = port0->ObssScan.TriggerScanIntervalSeconds;
    if (period == 0 || adapter->OneSecondCounter.load() % period != period - 1) return;
    if (IsAnyPortLowLatencyMode(adapter) || Scanning(adapter) ||
        Now() - adapter->ScanStartTime <= kBackgroundScanQuiet100ns) {
        return;
    }
    adapter->ScanReq = ScanReqParams{};
    MlmeCntlFillScanSsid(adapter, port0, &adapter->ScanReq, nullptr, 0, SCAN_TYPE_ACTIVE);
    const uint32_t previous = port0->CntlMachine.CurrState;
    port0->CntlMachine.CurrState = CntlStateWaitOidListScan;
    if (!MlmeEnqueue(adapter, port0, SYNC_STATE_MACHINE, SyncMsgScanReq, 0, 0, nullptr)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "background scan: post refused");
        port0->CntlMachine.CurrState = previous;
    }
}

bool HwedChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A51 || id == 0x3A43 || id == 0x3A44 || id == 0x3A42 ||
           id == 0x3A52;
}

bool HwedRestoreChip(uint16_t id) { return id == 0x3A42 || id == 0x3A52 || id == 0x3A43; }

uint32_t LastRead(const AdapterContext* adapter, uint32_t address) {
    for (uint32_t i = 0; i < IOCTL_SHADOW_REGISTER_COUNT; ++i) {
        if (kShadowOrder[i] == address) return adapter->ShadowRegisters[i].load();
    }
    return 0;
}

// A register read the firmware answers before the call returns (the answer
// updates the private device's copy); a write it takes without an answer.
void FwRegister(AdapterContext* adapter, uint32_t address, uint32_t value, bool write) {
    uint8_t payload[8];
    std::memcpy(payload, &address, 4);
    std::memcpy(payload + 4, &value, 4);
    const NTSTATUS status = ZqCmdSendSetQueryRequest(
        adapter->Ports[0], kFwCmdRegister, FW_CMD_CLASS_NORMAL, 0, write ? FW_CMD_SET : FW_CMD_QUERY,
        write ? FW_CMD_OPTION_NO_WAIT : FW_CMD_OPTION_QUERY_WAIT, payload, sizeof(payload), nullptr,
        nullptr, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "register 0x%08x %s: 0x%08x", address,
                 write ? "write" : "read", static_cast<uint32_t>(status));
    }
}

// The energy-detect test mode: when the second counter catches up with
// the first, the link is taken down (as lost), and on the chips that have
// it the energy-detect bit is cleared for 40 s.
void HwedTestMode(AdapterContext* adapter, PortContext* port) {
    const uint16_t id = adapter->PciDeviceId;
    if (adapter->Registry.HwedTestModeEn == 0 || !HwedChip(id)) return;
    const bool restoreChip = HwedRestoreChip(id);
    if (restoreChip && adapter->HwedRestoreStamp != 0) {
        const uint64_t since = Now() - adapter->HwedRestoreStamp;
        if (since >= kHwedRestoreAfter100ns) {
            FwRegister(adapter, kHwedRestoreRegister,
                       LastRead(adapter, kHwedRestoreRegister) | kHwedRestoreBit, true);
            adapter->HwedRestoreStamp = 0;
        } else {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "energy detect restored in %llu ms",
                     static_cast<unsigned long long>((kHwedRestoreAfter100ns - since) / 10'000));
        }
    }
    if (!MlmeCntlPortConnected(port)) return;
    FwRegister(adapter, kHwedCountA, 0, false);
    NdisCommonDelayUs(kHwedReadGapUs);
    FwRegister(adapter, kHwedCountB, 0, false);
    if (restoreChip) FwRegister(adapter, kHwedRestoreRegister, 0, false);
    if ((LastRead(adapter, kHwedCountB) & 0xFF) < (LastRead(adapter, kHwedCountA) & 0xFF)) return;
    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "energy-detect test: port %u is taken down", port->PortNumber);
    port->BeaconLossMark.store(0);
    if ((adapter->Registry.Hlk_feature_optional & kHwedRoamOnDisconnect) != 0) {
        port->RoamTriggered = 1;
        port->RoamIndicationCount = 0;
    }
    const uint32_t number = port->PortNumber;
    ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_LINK_LOST, &number, sizeof(number));
    if (restoreChip) {
        adapter->HwedRestoreStamp = Now();
        FwRegister(adapter, kHwedRestoreRegister,
                   LastRead(adapter, kHwedRestoreRegister) & ~kHwedRestoreBit, true);
    }
}

// The Wi-Fi test profile of a 6 GHz HE link: in the link's 20th
// second the two registers the association read are changed (bit 8 of the
// first set, bit 0 of the second cleared), once.
void SigmaTestProfile(AdapterContext* adapter, PortContext* port) {
    if ((adapter->Registry.SigmaEn & 1) == 0 || !MlmeCntlPortConnected(port) ||
        port->SigmaTestProfile == 0 || adapter->CertWorkaroundCounter >= kSigmaProfileSeconds) {
        return;
    }
    if (++adapter->CertWorkaroundCounter != kSigmaProfileSeconds) return;
    FwRegister(adapter, kSigmaRegisterA, LastRead(adapter, kSigmaRegisterA) | kSigmaBitA, true);
    FwRegister(adapter, kSigmaRegisterB, LastRead(adapter, kSigmaRegisterB) & ~kSigmaBitB, true);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "test profile: registers 0x%08x and 0x%08x changed",
             kSigmaRegisterA, kSigmaRegisterB);
}

// Port 2 runs a group owner with a client in its group.
void GroupOwnerLinkQuality(AdapterContext* adapter) {
    PortContext* go = adapter->Ports[2];
    if (go == nullptr || go->GoStarted.load() != 1 || adapter->P2pContext == nullptr) return;
    if ((adapter->P2pContext->RoleFlags & P2P_ROLE_GO_HAS_CLIENT) == 0) return;
    ZqCmdQueryLinkQuality(adapter);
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

void MlmeFwRegisterAccess(AdapterContext* adapter, uint32_t address, uint32_t value, bool write) {
    if (adapter == nullptr || adapter->Ports[0] == nullptr) return;
    FwRegister(adapter, address, value, write);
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
    // Marked before the power state is read: the way into a sleep stores the
    // state first and then waits while the mark is set, so either the tick
    // sees the sleep or the sleep waits for the tick.
    adapter->PeriodicTickRunning.store(1);
    struct EndMark {
        AdapterContext* a;
        ~EndMark() { a->PeriodicTickRunning.store(0); }
    } endMark{adapter};
    // A tick after the way into a sleep began ends without re-arming: its
    // commands would reach a firmware that is suspending or has lost its
    // power. The return to D0 arms the timer again.
    const uint32_t power = adapter->DevicePowerState.load();
    if (power != DEVICE_STATE_D0 && power != DEVICE_STATE_D2) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "periodic tick ends: device power state D%u",
                 power - 1);
        return;
    }
    if ((adapter->AdapterFlags.load() & kTickStopFlags) != 0 ||
        GetConnectedStaPort(adapter) == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "periodic tick ends: adapter flags 0x%08x",
                 adapter->AdapterFlags.load());
        return;
    }
    // A close stops the tick before it erases the firmware; while a reset has
    // the firmware down, the tick waits for it: the work below sends commands,
    // which must never reach the boot ROM.
    if (adapter->WdiClosing.load() != 0) return;
    if (adapter->FwRunningFlag.load() != 1) {
        PlatformArmTimer(port, &adapter->MlmePeriodicExecTimer, kTickMs);
        return;
    }
    PortContext* device = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    // Interlocked: whoever watches the ticks reads the count on another thread.
    std::atomic_ref<uint32_t> ticks(adapter->PeriodicTickCounter);
    ticks.fetch_add(1);
    if (adapter->StandbyCountdownMark != 0 && adapter->StandbyCountdown > 0) {
        --adapter->StandbyCountdown;
    }
    // 4-6. Each test reads the counter again.
    GoDiscoverabilityTick(adapter);
    MlmePeriodicExec100ms(adapter);
    if (adapter->Registry.BatteryLifeImprove == 0 && ticks.load() % kTicksPer200ms == 0) {
        MlmePeriodicExec200ms(adapter);
    }
    if (ticks.load() % kTicksPer500ms == 0) MlmePeriodicExec500ms(adapter);
    if (ticks.load() % kTicksPer1s == 0) MlmePeriodicExec1s(adapter);
    if (ticks.load() % kTicksPer5s == 0) MlmePeriodicExec5s(adapter);
    // The Wi-Fi Direct periodic work.
    if (device != nullptr) ZQEnqueueInternalCmd(adapter, device, kP2pPeriodic, nullptr, 0);
    PlatformArmTimer(port, &adapter->MlmePeriodicExecTimer, kTickMs);
}

void MlmePeriodicExec100ms(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* port = GetConnectedStaPort(adapter);
    if (port == nullptr) return;
    // The ping wake-up control ends with the link, out of D0, or once
    // the pings have stopped for 4 s.
    if (adapter->PingPhase.load() != PING_PHASE_IDLE) {
        const int64_t last =
            adapter->TxPathContext != nullptr ? adapter->TxPathContext->LastEchoTime.load() : 0;
        const bool linkGone = port->PortType == PORT_TYPE_STATION &&
                              (port->UserCfg.ConnectionFlags.load() & CONN_FLAG_MEDIA_CONNECTED) == 0;
        if (linkGone || !InD0(adapter) ||
            Now() - static_cast<uint64_t>(last) > kPingQuiet100ns) {
            PlatformCancelTimer(&adapter->MlmePowerConsumptionCtrlTimer, nullptr);
            adapter->PingPhase.store(PING_PHASE_IDLE);
        }
    }
    // The beacon path asked for the station's periodic work.
    if (port->StaPeriodicRequest.exchange(0) != 0) {
        ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_MLME_PERIODIC, nullptr, 0);
        KeSetEvent(&adapter->MlmeThread.WorkEvent);
    }
    // Antenna diversity measures the link speed on each antenna.
    if (adapter->AntDvstAccumulating != 0) {
        adapter->AntDvstSum[adapter->AntDvstCurrent & 1] += MlmeInfoGetRxLinkSpeed(adapter, port);
    }
}

void MlmePeriodicExec200ms(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    const uint32_t count = DataPacketCount(adapter);
    const uint32_t n = count - adapter->LtrLastPacketCount;
    adapter->LtrLastPacketCount = count;
    if (n < kLtrHighTrafficPackets) {
        if (adapter->LtrHighTraffic != 0 && adapter->LtrCountdown > 0 &&
            --adapter->LtrCountdown == 0) {
            adapter->LtrHighTraffic = 0;
            if (adapter->ChipOps.PcieLTRValue != nullptr) adapter->ChipOps.PcieLTRValue(adapter, 0, 0);
        }
        return;
    }
    adapter->LtrCountdown = adapter->Registry.TP_LTRTimer;
    if (adapter->LtrHighTraffic == 0) {
        adapter->LtrHighTraffic = 1;
        if (adapter->ChipOps.PcieLTRValue != nullptr) adapter->ChipOps.PcieLTRValue(adapter, 0, 0);
    }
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
    if (port->RoamTriggered == 0) {
        // 3b. A forced roam on 6 GHz.
        if (!Scanning(adapter) && adapter->ForceRoam != 0 && port->Band == BAND_6G) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "ForceIndicateRoam");
            WdiEventIndicateRoamingNeeded(adapter, port, kRoamReasonBadSignal);
        }
        return;
    }
    // A lost link that started a roam: the OS is asked again until it roams,
    // or the link goes down after too many asks or roam scans.
    if (port->AssociationStarted.load() != 0 || osDecides) return;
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

void MlmePeriodicExec1s(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* port = GetConnectedStaPort(adapter);
    if (port == nullptr) return;
    PortContext* port0 = adapter->Ports[0];
    adapter->OneSecondCounter.fetch_add(1);
    const uint64_t now = Now();
    const uint64_t started = static_cast<uint64_t>(adapter->FwStartTime);
    if (adapter->FwJustStarted.load() != 0 && started < now &&
        now - started > kFwStartSettle100ns) {
        adapter->FwJustStarted.store(0);
    }
    adapter->PeriodicTimeStamp.store(now);
    adapter->StatsPeriodUs = kStatsPeriodUs;
    ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_MLME_PERIODIC, nullptr, 0);
    UpdateThroughput(adapter);
    const bool port0Associated = port0 != nullptr && MlmeCntlPortConnected(port0);
    if (adapter->Registry.EnergyStarEnable != 0 && port0Associated) EnergyStarSupport(adapter);
    // A group owner without a station link of port 0 keeps its link
    // quality fresh while a client is in its group.
    if (!port0Associated && !Scanning(adapter)) GroupOwnerLinkQuality(adapter);
    // In low-power mode an idle second hands the device back to the firmware.
    MlmeLowPowerIdleLink(adapter, port);
    RxAccumulation(adapter);
    if (adapter->SwAntDvstToggle != 0 && MlmeAntDvstCapable(adapter)) {
        SwAntDvstProc(adapter, GetPortByType(adapter, PORT_TYPE_STATION));
    }
    if (adapter->StaStatsRequest != 0 && MlmeCntlPortConnected(port)) {
        ZqCmdGetStaInfo(adapter, port, 0);
    }
    // Each role's throughput and the stay times that follow it.
    MultiChannelPeriodic1s(adapter);
    MlmeDumpTXPendingPktbyWcid(adapter);
    // The Bluetooth hints and the 2.4 GHz traffic mode.
    CoexPeriodic1s(adapter);
    HwedTestMode(adapter, port);
    Wpa3PmkidTest(adapter, port);
    SigmaTestProfile(adapter, port);
    // A message whose wake-up was missed runs within a second.
    KeSetEvent(&adapter->MlmeThread.WorkEvent);
    // A private request whose answer never came is cancelled once the
    // tool has been quiet for 4 s, the oldest first.
    if (adapter->PendingIrpCount.load() != 0 &&
        GetTimeElapsedInMsec(adapter, static_cast<uint64_t>(adapter->LastIoctlTime.load())) >=
            kParkedRequestPatienceMs) {
        NdisCommonCancelPendingIrp(adapter);
    }
}

void MlmePeriodicExec5s(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // A platform sensor that did not answer at bring-up is tried again
    // every 5 s for a minute.
    SarSensorPeriodicRetry(adapter);
    // The factory calibration is collected once the firmware has run 30 s.
    if (adapter->Registry.EnablePowerOnCalEnhancement != 0 && factCalCollectionDue(adapter, Now())) {
        ZQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_FACTCAL_COLLECT, nullptr, 0);
    }
}

void STAMlmePeriodicExec(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    if (adapter->StandbyCountdownMark != 0 && adapter->StandbyCountdown == 0) return;
    NdisAcquireSpinLock(&adapter->NdisStateLock);
    const uint32_t state = adapter->NdisState;
    NdisReleaseSpinLock(&adapter->NdisStateLock);
    if (state == NDIS_STATE_PAUSED) return;
    BackgroundScan(adapter);
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr || !MlmeCntlPortConnected(port0)) return;
    if (!Scanning(adapter)) {
        ZqCmdQueryLinkQuality(adapter);
        if (adapter->PciDeviceId == 0x3A46 && adapter->Registry.DowngradeTxStreamFeatureEnable != 0 &&
            (adapter->Registry.DowngradeTxStreamLowTempEnable != 0 ||
             adapter->Registry.DowngradeTxStreamHighTempEnable != 0)) {
            ZqCmdQueryCurrentTemperature(adapter);
        }
    }
    // After a channel switch the beacon-loss clock stays fresh for a
    // while: the beacons may take time to come on the new channel.
    // The beacon path on the MLME thread ends the grace when the BSS is heard.
    std::atomic_ref<uint8_t> grace(port0->CsaBeaconLossGrace);
    uint8_t left = grace.load();
    while (left > 0 && !grace.compare_exchange_weak(left, static_cast<uint8_t>(left - 1))) {
    }
    if (left > 0 && adapter->RxPathContext != nullptr) {
        adapter->RxPathContext->LastBeaconTime.store(static_cast<int64_t>(Now()));
    }
}

void GoDiscoverabilityTick(AdapterContext* adapter) {
    if (adapter == nullptr || (adapter->Registry.CertReg & kGoDiscoverabilityCertBit) == 0) return;
    if (GetPortByType(adapter, PORT_TYPE_P2P_DEVICE) == nullptr) return;
    if (!P2pGroupOwnerRunning(adapter)) return;
    P2pGoDiscoverabilitySweep(adapter);
}
