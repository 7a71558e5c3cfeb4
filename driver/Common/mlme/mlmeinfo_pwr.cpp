/*
 * Turns requested power-save levels, measured traffic and pings into power commands and wake-ups,
 * steers software antenna diversity, and smooths signal samples. A requested level is first
 * recorded in the adapter and then sent as a power command, unless the keep-active period after
 * link up is running; that period's end sends the command instead. When the OS level asks for no
 * power save, the traffic check may still switch it on and off by itself, but it stands back while
 * the ping phase is not idle. The ping control and antenna diversity are state machines kept in
 * adapter fields, one driven by a timer and the other moved on one step per call.
 */
#include "driver/Common/mlme/mlmeinfo_pwr.h"

#include <atomic>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint16_t kPsListenInterval = 10;
constexpr uint32_t kPingWakeDefaultMs = 30;
constexpr uint32_t kPingPeriodMs = 1000;
// In the 100 ns units of the system clock: 20,000,000 / 10,000 per ms = 2,000 ms without an echo
// ends the ping control.
constexpr uint64_t kPingStopped100ns = 20'000'000;  // 2 s
constexpr uint64_t k100nsPerMs = 10'000;
constexpr int8_t kRssiLowest = -99;
constexpr int8_t kRssiHighest = -20;
constexpr uint8_t kAntDvstCapabilityBit = 0x1;

// A failed command is only traced. Callers carry on, so the recorded level or state can differ
// from what the firmware runs.
void PowerCtrl(AdapterContext* adapter, PortContext* port, uint8_t mode) {
    const NTSTATUS status = ZqCmdSetPowerCtrl(adapter, port, mode);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "power control %u on port %u: 0x%08x", mode,
                 port->PortNumber, static_cast<uint32_t>(status));
    }
}

// While PsLevelHold is set, only CurrentPsLevel follows the new level. OsPsLevel keeps the older
// one, which the traffic check goes on reading.
void RecordLevel(AdapterContext* adapter, PortContext* port, uint32_t level) {
    port->PortFlags.fetch_or(PORT_FLAG_PS_LEVEL_APPLIED);
    if (adapter->PsLevelHold == 0) adapter->OsPsLevel.store(level);
    adapter->CurrentPsLevel.store(level);
}

bool KeepActiveRunning(const AdapterContext* adapter) {
    return adapter->KeepActiveRunning.load() != 0;
}

// Taking and then giving back ownership is enough to wake the device once; how long the wake-up is
// meant to last is left to the ping timer.
void WakeOnce(AdapterContext* adapter) {
    NdisCommonHifPmSetDriverOwn(adapter);
    NdisCommonHifPmSetFwOwn(adapter, 0);
}

// The pending shot is cancelled first, so that the control runs on one deadline at a time.
void RearmPing(AdapterContext* adapter, PortContext* port, uint32_t ms) {
    PlatformCancelTimer(&adapter->MlmePowerConsumptionCtrlTimer, nullptr);
    PlatformArmTimer(port, &adapter->MlmePowerConsumptionCtrlTimer, ms);
}

// Hardware without a selectable antenna answers STATUS_NOT_SUPPORTED, which is expected and not
// traced.
void SelectAntenna(AdapterContext* adapter, AntennaSet set) {
    const NTSTATUS status = HalAntennaSelectConfig(adapter, set);
    if (status != STATUS_SUCCESS && status != STATUS_NOT_SUPPORTED) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "antenna configuration %d: 0x%08x", static_cast<int>(set),
                 static_cast<uint32_t>(status));
    }
}

void AntDvstReset(AdapterContext* adapter) {
    // Tests AntDvstRunning before it is cleared below. The flag stays set after a finished
    // measurement too, so a kept B or C also goes back to A here.
    if (adapter->AntDvstRunning != 0) SelectAntenna(adapter, AntennaSet::A);
    adapter->AntDvstSum[0] = 0;
    adapter->AntDvstSum[1] = 0;
    adapter->AntDvstAccumulating = 0;
    adapter->AntDvstRunning = 0;
    // Allows a new measurement; SwAntDvstProc does nothing while this is 0.
    adapter->AntDvstCheckNeeded = 1;
    adapter->AntDvstPeriodCounter = 0;
    adapter->AntDvstPass = 0;
    adapter->AntDvstCurrent = 0;
}

// The receive rate index of the port's last frames, where each register
// generation keeps it.
uint32_t RxRateIndex(const AdapterContext* adapter, const PortContext* port) {
    // Without receive data the index reads as 0, which SwAntDvstProc treats like the lowest rate.
    if (adapter->RxPathContext == nullptr || port->PortNumber >= MAX_PORT_NUM) return 0;
    const uint32_t word = adapter->RxPathContext->Signal[port->PortNumber].LastRxRateWord;
    switch (adapter->PciDeviceId) {
        case 0x3A41: case 0x3A51: case 0x3A42: case 0x3A52: case 0x3A43: case 0x3A44:
            return word & 0xF;
        case 0x3A45: case 0x3A55:
            // Bits 11 to 14 hold the index here: a word of 0x2800 gives 5. The default layout
            // keeps three bits from bit 12, where 0x5000 gives 5.
            return (word >> 11) & 0xF;
        default:
            return (word >> 12) & 0x7;
    }
}

}  // namespace

// ---------------------------------------------------------------- power-save level

void MlmeSetPsmBit(AdapterContext* adapter, uint16_t value) {
    if (adapter == nullptr) return;
    adapter->PsmBitWord.store(value);
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "power-management bit word %u", value);
}

// Values 0 to 2 force a level and anything larger lifts the force. Nothing is sent here; the force
// takes effect at the next MlmeInfoPnpSetPowerMgmtMode call.
void FuncSetPsMode(AdapterContext* adapter, uint32_t value) {
    if (adapter == nullptr) return;
    adapter->ForcedPsLevelSet = value <= 2 ? 1 : 0;
    adapter->ForcedPsLevel = static_cast<uint8_t>(value <= 2 ? value : 0);
}

void MlmeInfoPnpSetPowerMgmtMode(AdapterContext* adapter, PortContext* port, uint32_t level) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "power-saving level %u without port", level);
        return;
    }
    // A forced level replaces the requested one and moves the command to port 0 if that port
    // exists. Forced 1 and 2 both become PS_LEVEL_FAST, so a request for PS_LEVEL_MAX is then
    // recorded as PS_LEVEL_FAST.
    if (adapter->ForcedPsLevelSet != 0) {
        port = adapter->Ports[0] != nullptr ? adapter->Ports[0] : port;
        if (adapter->ForcedPsLevel == 0) level = PS_LEVEL_NONE;
        if (adapter->ForcedPsLevel == 1 || adapter->ForcedPsLevel == 2) level = PS_LEVEL_FAST;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "power-saving level %u on port %u", level, port->PortNumber);
    if (level == PS_LEVEL_NONE) {
        MlmeSetPsmBit(adapter, 0);
        RecordLevel(adapter, port, level);
        PowerCtrl(adapter, port, PS_MODE_ACTIVE);
        return;
    }
    if (level == PS_LEVEL_FAST || level == PS_LEVEL_MAX) {
        // Must come before the keep-active check: when the command is put off, the recorded level
        // is what MlmeInfoKeepActivePwrPeriodDone can look at later.
        RecordLevel(adapter, port, level);
        adapter->PsListenInterval = kPsListenInterval;
        // Right after link up the station stays awake for the keep-active
        // period (the key exchange and the first traffic); its end applies
        // the level.
        if (KeepActiveRunning(adapter)) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "power save waits for the keep-active period");
            return;
        }
        PowerCtrl(adapter, port, PS_MODE_POWER_SAVE);
        return;
    }
    // A level outside the three known ones is recorded and clears the bit word, but sends no power
    // command.
    MlmeSetPsmBit(adapter, 0);
    RecordLevel(adapter, port, level);
}

// A second call during the period starts it over at full length. The flag is set before the timer
// is armed, so even a very early expiry finds it set.
void MlmeInfoStartKeepActivePeriod(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    PlatformCancelTimer(&adapter->KeepActivePwrTimer, nullptr);
    adapter->KeepActiveRunning.store(1);
    PlatformArmTimer(port, &adapter->KeepActivePwrTimer, KEEP_ACTIVE_PERIOD_MS);
}

void MlmeInfoKeepActivePwrTimerCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    AdapterContext* adapter = owner != nullptr ? owner->Adapter : nullptr;
    if (adapter == nullptr || AdapterStopping(adapter)) return;
    // The power command is sent on the control thread, not in the timer's
    // context.
    ZQEnqueueInternalCmd(adapter, owner, INTERNAL_CMD_KEEP_ACTIVE_DONE, nullptr, 0);
}

void MlmeInfoKeepActivePwrPeriodDone(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The exchange lets one caller through per started period; a second queued command finds 0 and
    // leaves.
    if (adapter->KeepActiveRunning.exchange(0) == 0) return;  // the link went down meanwhile
    const bool connected = (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
    // Low latency traffic or a running group owner would suffer from a dozing station, so no power
    // command goes out and the recorded level stays untouched.
    if (port->PortSubState == 0 && connected &&
        (IsAnyPortLowLatencyMode(adapter) || P2pGroupOwnerRunning(adapter))) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "keep-active period over: the station stays active");
        return;
    }
    // Here the recorded level decides: power save is sent only if something other than
    // PS_LEVEL_NONE was recorded. With PsEnable set and sub-state 0, the command below goes out
    // without that test.
    if (adapter->Registry.PsEnable == 0 || port->PortSubState != 0) {
        if (adapter->CurrentPsLevel.load() != PS_LEVEL_NONE) {
            PowerCtrl(adapter, port, PS_MODE_POWER_SAVE);
        }
        return;
    }
    PowerCtrl(adapter, port, PS_MODE_POWER_SAVE);
}

// ---------------------------------------------------------------- power save by traffic

void EnergyStarSupport(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->Registry.EnergyStarEnable == 0) return;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr) return;
    const uint64_t traffic = adapter->Throughput.TxBytes.load(std::memory_order_relaxed) +
                             adapter->Throughput.RxBytes.load(std::memory_order_relaxed);
    // The ping control decides while it runs.
    if (adapter->PingPhase.load() != PING_PHASE_IDLE) {
        if (adapter->EnergyStarState != ENERGY_STAR_SUSPENDED) {
            // Takes back only the power save this function switched on itself. If the OS has asked
            // for power save in the meantime, it stays on.
            if (adapter->OsPsLevel.load() == PS_LEVEL_NONE &&
                adapter->EnergyStarState == ENERGY_STAR_PS_ON) {
                PowerCtrl(adapter, port0, PS_MODE_ACTIVE);
            }
            adapter->EnergyStarState = ENERGY_STAR_SUSPENDED;
        }
        return;
    }
    // The first call after the ping control ends only returns to normal; traffic is judged from
    // the next call on.
    if (adapter->EnergyStarState == ENERGY_STAR_SUSPENDED) {
        adapter->EnergyStarState = ENERGY_STAR_NORMAL;
        return;
    }
    if (adapter->OsPsLevel.load() != PS_LEVEL_NONE) return;
    // Two thresholds keep the mode from flapping. With bounds of 1,000 and 5,000 bytes, power save
    // starts at 1,000 or less and ends at 5,000 or more; 3,000 changes nothing in either state.
    if (traffic <= adapter->Registry.EnergyStarLowTrafficLBThres &&
        adapter->EnergyStarState == ENERGY_STAR_NORMAL) {
        PowerCtrl(adapter, port0, PS_MODE_POWER_SAVE);
        adapter->EnergyStarState = ENERGY_STAR_PS_ON;
    } else if (traffic >= adapter->Registry.EnergyStarLowTrafficUBThres &&
               adapter->EnergyStarState == ENERGY_STAR_PS_ON) {
        PowerCtrl(adapter, port0, PS_MODE_ACTIVE);
        adapter->EnergyStarState = ENERGY_STAR_NORMAL;
    }
}

// ---------------------------------------------------------------- idle link

void MlmeLowPowerIdleLink(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->LowPowerMode.load() == 0) return;
    if (!MlmeCntlPortConnected(port)) return;
    // Handing the device over makes sense only once power save is active on the port.
    if ((port->PortFlags.load() & PORT_FLAG_POWER_SAVE_ACTIVE) == 0) return;
    const uint64_t traffic = adapter->Throughput.TxBytes.load(std::memory_order_relaxed) +
                             adapter->Throughput.RxBytes.load(std::memory_order_relaxed);
    if (traffic > adapter->Registry.EnergyStarLowTrafficLBThres) return;
    // Asleep already: a bracket now would only wake it.
    if (adapter->FwOwned.load() != 0) return;
    // A driver-own handshake ends the wish to hand the device over (the
    // traffic that woke it may go on); an idle second asks again, and the
    // bracket's close hands it over unless a pass still holds it.
    NdisCommonHifPmSetDriverOwn(adapter);
    adapter->FwOwnWanted.store(1);
    NdisCommonHifPmSetFwOwn(adapter, 0);
}

// ---------------------------------------------------------------- ping wake-up control

void MlmePowerConsumptionPingTagged(AdapterContext* adapter) {
    // Starts a cycle only from the idle phase; once one runs, its own timer carries it on and
    // further pings queue nothing.
    if (adapter == nullptr || adapter->Registry.PingEnhance == 0) return;
    if (adapter->PingPhase.load() != PING_PHASE_IDLE) return;
    ZQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_POWER_CONSUMPTION, nullptr, 0);
}

void MlmePowerConsumptionCtrl(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    uint32_t wake = adapter->Registry.PingWakeTime;
    // Splits the one-second ping period into awake and rest time. A PingWakeTime of 40 gives 40
    // and 960 ms; 1,500 exceeds the period and falls back to 30 and 970 ms.
    uint32_t rest = kPingPeriodMs - kPingWakeDefaultMs;
    if (wake > kPingPeriodMs) {
        wake = kPingWakeDefaultMs;
    } else {
        rest = kPingPeriodMs - wake;
    }
    const bool connected =
        (port->UserCfg.ConnectionFlags.load() & CONN_FLAG_MEDIA_CONNECTED) != 0;
    const bool d0 = (adapter->AdapterFlags.load() & AF_SUSPENDED) == 0;
    if (adapter->LowPowerMode == 0 || port->PortType != PORT_TYPE_STATION || !connected || !d0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "ping control: not a connected station in low power");
        // Back to idle, so that a ping after reconnect or resume can start a new cycle, and the
        // traffic check takes over again.
        if (!connected || !d0) adapter->PingPhase.store(PING_PHASE_IDLE);
        return;
    }
    switch (adapter->PingPhase.load()) {
        case PING_PHASE_IDLE:
            adapter->PingPhase.store(PING_PHASE_AWAKE);
            RearmPing(adapter, port, wake);
            WakeOnce(adapter);
            return;
        case PING_PHASE_AWAKE: {
            const int64_t last =
                adapter->TxPathContext != nullptr ? adapter->TxPathContext->LastEchoTime.load() : 0;
            const uint64_t since = static_cast<uint64_t>(os::Clock::SystemTime() - last);
            const uint32_t elapsedMs = static_cast<uint32_t>(since / k100nsPerMs);
            // Aims the next wake-up just ahead of the next ping. With a rest of 970 ms and the
            // last echo 200 ms ago, the timer gets 770 ms and fires 970 ms after that echo, 30 ms
            // before the next one is due.
            if (elapsedMs <= rest) {
                adapter->PingPhase.store(PING_PHASE_SLEEPING);
                RearmPing(adapter, port, rest - elapsedMs);
            } else if (since < kPingStopped100ns) {
                RearmPing(adapter, port, 2 * wake);
                WakeOnce(adapter);
            } else {
                // No timer is armed here, so the cycle ends until another ping is tagged.
                adapter->PingPhase.store(PING_PHASE_IDLE);
            }
            return;
        }
        default:
            adapter->PingPhase.store(PING_PHASE_AWAKE);
            // The rest is over. The window is doubled to cover the wake time on both sides of the
            // expected ping: with 30 ms, from 30 ms before it to 30 ms after.
            RearmPing(adapter, port, 2 * wake);
            WakeOnce(adapter);
            return;
    }
}

// ---------------------------------------------------------------- antenna diversity

bool MlmeAntDvstCapable(const AdapterContext* adapter) {
    return (adapter->PhyFeature & kAntDvstCapabilityBit) != 0;
}

void SwAntDvstProc(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "antenna diversity: no station port");
        return;
    }
    // Diversity is meant for a connected 2.4 GHz port without USB 3 detected; losing any of these
    // drops a measurement under way and its result.
    if (adapter->SwAntDvstUsb3Detected != 0 || !MlmeCntlPortConnected(port) ||
        port->Band != BAND_24G) {
        AntDvstReset(adapter);
        return;
    }
    if (adapter->AntDvstCheckNeeded == 0) return;
    const uint64_t totalMbps = adapter->Throughput.TotalMbps.load(std::memory_order_relaxed);
    // A measurement starts only when the rate index is 0 although throughput reaches the
    // threshold. Once running, it is carried to its end whatever the two values do.
    if ((RxRateIndex(adapter, port) == 0 && totalMbps >= adapter->SwAntDvstTputThr) ||
        adapter->AntDvstRunning != 0) {
        SwAntDvstSwitch(adapter, port);
        adapter->AntDvstRunning = 1;
    }
}

// Measures B and then C, one period each, moving on one step per call. With a period threshold of
// 3 and a fresh reset, call 1 selects B, calls 2 and 3 count, call 4 selects C, calls 5 and 6
// count, and call 7 compares the sums.
void SwAntDvstSwitch(AdapterContext* adapter, PortContext*) {
    if (adapter == nullptr) return;
    auto startPeriod = [adapter] {
        if (adapter->AntDvstCurrent == 0) {
            SelectAntenna(adapter, AntennaSet::B);
            adapter->AntDvstCurrent = 1;
        } else {
            SelectAntenna(adapter, AntennaSet::C);
            adapter->AntDvstCurrent = 0;
        }
        adapter->AntDvstAccumulating = 1;
        ++adapter->AntDvstPeriodCounter;
    };
    if (adapter->AntDvstPeriodCounter == adapter->SwAntDvstStatPeriodThr) {
        adapter->AntDvstPeriodCounter = 0;
        // The pass bit becomes 1 after the first configuration, which starts the second, and
        // returns to 0 after the second, which leads to the comparison.
        adapter->AntDvstPass ^= 1;
        if (adapter->AntDvstPass == 1) {
            startPeriod();
            return;
        }
        // Both configurations measured: keep the better one.
        if (adapter->AntDvstSum[0] < adapter->AntDvstSum[1]) {
            SelectAntenna(adapter, AntennaSet::B);
            adapter->AntDvstCurrent = 1;
        } else {
            SelectAntenna(adapter, AntennaSet::C);
            adapter->AntDvstCurrent = 0;
        }
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "antenna diversity: sums %u / %u, antenna %u kept",
                 adapter->AntDvstSum[0], adapter->AntDvstSum[1], adapter->AntDvstCurrent);
        adapter->AntDvstSum[0] = 0;
        adapter->AntDvstSum[1] = 0;
        // Ends the measurement: SwAntDvstProc leaves the choice alone until AntDvstReset sets this
        // again.
        adapter->AntDvstCheckNeeded = 0;
        adapter->AntDvstAccumulating = 0;
        return;
    }
    if (adapter->AntDvstPeriodCounter != 0) {
        ++adapter->AntDvstPeriodCounter;
        return;
    }
    startPeriod();
}

// ---------------------------------------------------------------- signal average

void UpdateRssiSampleAvg(PortContext* port, int8_t rssi0, int8_t rssi1, int8_t rssi2) {
    if (port == nullptr || port->Adapter == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "signal average: no port");
        return;
    }
    AdapterContext* adapter = port->Adapter;
    if (adapter->RxPathContext == nullptr || port->PortNumber >= MAX_PORT_NUM) return;
    RxPathContext::PortSignal& s = adapter->RxPathContext->Signal[port->PortNumber];
    const int8_t sample[3] = {rssi0, rssi1, rssi2};
    for (uint32_t c = 0; c < 3; ++c) {
        // An implausible sample skips its own chain only; that chain's average and last sample
        // stay as they were.
        if (sample[c] < kRssiLowest || sample[c] > kRssiHighest) continue;
        // The MLME's periodic tick reads the averages and link down resets
        // them on other threads.
        std::atomic_ref<int16_t> total(s.RssiTotal[c]);
        std::atomic_ref<int8_t> average(s.RssiAverage[c]);
        // Running average with a weight of one eighth, the total holding about eight times the
        // average. With a total of -400 and an average of -50, a sample of -42 gives -400 - 42 +
        // 50 = -392 and a new average of -49. From zero, the average needs many samples to
        // approach the real level.
        const int16_t sum = static_cast<int16_t>(total.load(std::memory_order_relaxed) + sample[c] -
                                                 average.load(std::memory_order_relaxed));
        total.store(sum, std::memory_order_relaxed);
        // The shift rounds towards the lower value: -105 becomes -14, not -13.
        average.store(static_cast<int8_t>(sum >> 3), std::memory_order_relaxed);
        s.LastSample[c] = sample[c];
    }
}
