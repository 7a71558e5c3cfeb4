/*
 * Moves the chip between firmware and driver ownership and sets the PCIe link's power saving to
 * match. HalHifPciPmSetDriverOwn counts a reference, returns at once if the driver already owns
 * the chip, and otherwise requests ownership and polls the register until it changes hands or time
 * runs out. OwnLock guards the counters; in the lock-free scheme OwnBusyCount stands in for the
 * lock while the handshake polls. L1ssCapable, set by the substate detection, feeds both the
 * low-power decision and the ASPM setup, so detection has to come before them.
 */
#include "driver/hal/common/hal_pm.h"

#include "driver/Common/bytes.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

constexpr uint32_t kPollDelayUs = 1000;
constexpr uint32_t kStallUs = 50;
// 20 stalls of 50 us make 1000 us, so a stalled poll lasts as long as kPollDelayUs.
constexpr uint32_t kStallsPerPoll = 20;
constexpr uint32_t kL1ssDetectDone = 1u << 0;
constexpr uint32_t kL1ssSupported = 1u << 1;
constexpr uint8_t kExtendedCommand = 0xED;

bool SurpriseRemoved(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0;
}

int64_t Now() {
    int64_t now = 0;
    NdisGetCurrentSystemTime(&now);
    return now;
}

// Clearing the result first makes a chip without this routine read as not owned, so a handshake
// there ends in the timeout.
void OwnSlot(AdapterContext* adapter, ChipOpOwnBitFn op, uint8_t* result) {
    *result = 0;
    if (op != nullptr) op(adapter, result);
}

uint32_t OwnRegisterAfter(AdapterContext* adapter, uint32_t request) {
    HW_IO_WRITE32(adapter, OWN_REGISTER, request);
    uint32_t value = 0;
    // A failed read returns the same all-ones value as a device that has left the bus, so callers
    // need just one test for both.
    if (!NT_SUCCESS(HW_IO_READ32(adapter, OWN_REGISTER, &value))) return 0xFFFFFFFF;
    return value;
}

// Waits, dropping OwnLock between checks, until no handshake runs without
// the lock. True with the lock held; false, with it released, after about
// 2.001 s.
bool WaitNoHandshakeInFlight(AdapterContext* adapter) {
    const int64_t start = Now();
    // Entered with OwnLock held. It must be dropped for the delay, because the running handshake
    // needs it to take its count back.
    while (adapter->OwnBusyCount.load() != 0) {
        NdisReleaseSpinLock(&adapter->OwnLock);
        NdisCommonDelayUs(adapter->Registry.LockFreeDriverOwnDelay);
        if (Now() - start > OWN_BUSY_WAIT_LIMIT - 1) return false;
        NdisAcquireSpinLock(&adapter->OwnLock);
    }
    return true;
}

// Stalling is for callers that hold OwnLock, where the thread must not sleep, or whose variant
// asks for it. It goes in short slices because NDIS advises against stalls above 50 us.
void WaitOnePoll(AdapterContext* adapter, bool stall) {
    if (stall) {
        for (uint32_t i = 0; i < kStallsPerPoll; ++i) NdisStallExecution(kStallUs);
    } else if (adapter->Registry.PreciseDelay != 0) {
        NdisCommonDelayUsWithTimer(adapter, kPollDelayUs);
    } else {
        NdisCommonDelayUs(kPollDelayUs);
    }
}

}  // namespace

// ---------------------------------------------------------------- ownership register

void AsicPmSetFwOwn(AdapterContext* adapter, uint8_t* fwOwns) {
    // All ones would also have the ownership bit set, so without the first test a vanished device
    // would count as owned by the firmware.
    const uint32_t value = OwnRegisterAfter(adapter, OWN_REQUEST_FW);
    *fwOwns = value != 0xFFFFFFFF && (value & OWN_FW_OWNS_BIT) != 0 ? 1 : 0;
}

// Only reads the register and requests nothing, so it can be polled without disturbing a pending
// request.
void AsicPmIsDriverOwn(AdapterContext* adapter, uint8_t* driverOwns) {
    uint32_t value = 0;
    const NTSTATUS status = HW_IO_READ32(adapter, OWN_REGISTER, &value);
    *driverOwns = NT_SUCCESS(status) && value != 0xFFFFFFFF && (value & OWN_FW_OWNS_BIT) == 0;
}

void AsicPmSetDriverOwn(AdapterContext* adapter, uint8_t* driverOwns) {
    const uint32_t value = OwnRegisterAfter(adapter, OWN_REQUEST_DRIVER);
    *driverOwns = value != 0xFFFFFFFF && (value & OWN_FW_OWNS_BIT) == 0 ? 1 : 0;
}

// Does not wait for the chip. If the driver already owns it, clearing FwOwned lets the next
// ownership call take its short path; otherwise one request is posted and FwOwned is left for the
// real handshake to clear.
NTSTATUS AsicVarna2xSysinfraWakeup(AdapterContext* adapter) {
    uint8_t driverOwns = 0;
    AsicPmIsDriverOwn(adapter, &driverOwns);
    if (driverOwns != 0) {
        adapter->FwOwned.store(0);
    } else {
        AsicPmSetDriverOwn(adapter, &driverOwns);
    }
    return STATUS_SUCCESS;
}

// Takes no lock and drops the counts outright, so no bracket or handshake may be open: its later
// decrement would push a count below zero.
void HalPmResetOwnership(AdapterContext* adapter) {
    adapter->OwnRefCount.store(0);
    adapter->OwnBusyCount.store(0);
    adapter->FwOwned.store(0);
    adapter->FwOwnWanted.store(0);
    adapter->OwnHandshakeState.store(0);
    adapter->LowPowerLinkSet = 0;
}

// The test and the count form one step under OwnLock, so no handshake can start between them.
// After true the caller owes a release; after false nothing was counted.
bool HalPmTryRefWhileDriverOwns(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->OwnLock);
    const bool awake = adapter->OwnBusyCount.load() == 0 && adapter->FwOwned.load() == 0;
    if (awake) adapter->OwnRefCount.fetch_add(1);
    NdisReleaseSpinLock(&adapter->OwnLock);
    return awake;
}

NTSTATUS HalHifPciPmSetDriverOwn(AdapterContext* adapter, const DriverOwnVariant& variant) {
    if (SurpriseRemoved(adapter)) return STATUS_UNSUCCESSFUL;
    const bool lockFree = adapter->Registry.TovoSolution != 0;
    NdisAcquireSpinLock(&adapter->OwnLock);
    if (lockFree && !WaitNoHandshakeInFlight(adapter)) {
        // The caller will still end its bracket: count it so the release
        // that follows stays paired.
        adapter->OwnRefCount.fetch_add(1);
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "driver own: another handshake still runs, giving up");
        return STATUS_UNSUCCESSFUL;
    }
    // Counted before the outcome is known, so a handshake that fails still leaves a reference for
    // the caller's release to take off.
    adapter->OwnRefCount.fetch_add(1);
    if (adapter->FwOwned.load() == 0) {
        // The driver owns the chip, but the link may still have its low-power settings. They are
        // undone once, and LowPowerLinkSet is cleared so that later calls skip this.
        if (variant.RestoreLinkWhenOwned && adapter->Registry.BatteryLifeImprove == 0 &&
            adapter->LowPowerLinkSet != 0) {
            if (adapter->ChipOps.PcieMacL1ssEnable != nullptr) {
                adapter->ChipOps.PcieMacL1ssEnable(adapter, 0);
            }
            // The final 1 asks for no ownership bracket. OwnLock is held here, and taking
            // ownership again from inside would deadlock on it.
            if (adapter->ChipOps.PcieLTRValue != nullptr) adapter->ChipOps.PcieLTRValue(adapter, 0, 1);
            adapter->LowPowerLinkSet = 0;
        }
        NdisReleaseSpinLock(&adapter->OwnLock);
        return STATUS_SUCCESS;
    }
    if (lockFree) {
        // Raised before the lock is dropped, so others find either the lock or the count in their
        // way. In the other scheme the spin lock stays held through the whole handshake.
        adapter->OwnBusyCount.fetch_add(1);
        NdisReleaseSpinLock(&adapter->OwnLock);
    }
    adapter->OwnHandshakeState.store(OWN_HANDSHAKE_RUNNING);

    uint8_t owns = 0;
    OwnSlot(adapter, adapter->ChipOps.PmSetDriverOwn, &owns);
    const int64_t start = Now();
    int64_t lastRequest = start;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (;;) {
        if (SurpriseRemoved(adapter)) break;
        OwnSlot(adapter, adapter->ChipOps.PmIsDriverOwn, &owns);
        if (owns != 0) {
            status = STATUS_SUCCESS;
            break;
        }
        // Tested after the ownership check, so an answer that arrives during the last wait still
        // counts as success.
        if (Now() - start >= OWN_HANDSHAKE_TIMEOUT) break;
        WaitOnePoll(adapter, variant.StallWait || !lockFree);
        // The request is repeated in case the chip missed the first one. The owns value it returns
        // is not acted on, since the loop reads the register again before deciding.
        if (Now() - lastRequest >= OWN_HANDSHAKE_REREQUEST) {
            OwnSlot(adapter, adapter->ChipOps.PmSetDriverOwn, &owns);
            lastRequest = Now();
        }
    }
    const int64_t elapsed = Now() - start;
    if (status == STATUS_SUCCESS) {
        // The wish to hand the chip back ends with the hand-over it asked
        // for; a later one is asked for again (suspend, idle link).
        adapter->FwOwned.store(0);
        adapter->FwOwnWanted.store(0);
        // The detection reads chip registers, so it runs only once the driver owns the device.
        if (variant.DetectL1ss && adapter->ChipOps.AutoDetectL1ssCap != nullptr) {
            adapter->ChipOps.AutoDetectL1ssCap(adapter);
        }
        if (adapter->ChipOps.PcieLTRValue != nullptr) adapter->ChipOps.PcieLTRValue(adapter, 0, 1);
        adapter->OwnHandshakeState.store(0);
    } else {
        adapter->OwnHandshakeState.store(OWN_HANDSHAKE_FAILED);
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "driver own: no answer after %lld ms",
                 static_cast<long long>(elapsed / os::Clock::kTicksPerMs));
    }
    // With EventLogWhenSlow the elapsed time decides: a success that came only at the limit is
    // reported, while a surprise removal that ended the loop early is not. Without it, any failure
    // is reported.
    const bool report = variant.EventLogWhenSlow ? elapsed >= OWN_HANDSHAKE_TIMEOUT
                                                 : status != STATUS_SUCCESS;
    if (report) {
        if (variant.EventLogWhenSlow) {
            WriteSystemEventLog(adapter, EVENT_DRIVER_OWN_FAILED, 0, nullptr, 0);
        }
        if (adapter->ChipOps.ShowDebugSopInfo != nullptr) adapter->ChipOps.ShowDebugSopInfo(adapter, 1);
    }
    // Only a device the driver owns is touched again: after a failed
    // handshake it sleeps or is gone, and its rings wait for the next one.
    if (status == STATUS_SUCCESS && variant.RestoreDma != nullptr &&
        adapter->FwRunningFlag.load() == 1) {
        variant.RestoreDma(adapter);
    }
    if (lockFree) {
        // Taken again so that the count drops under the lock, and so that the release below serves
        // both schemes.
        NdisAcquireSpinLock(&adapter->OwnLock);
        adapter->OwnBusyCount.fetch_sub(1);
    }
    NdisReleaseSpinLock(&adapter->OwnLock);
    return status;
}

// ---------------------------------------------------------------- link power

void AsicVarna2xLowPowerEnableInit(AdapterContext* adapter) {
    // Setting 2 forces low-power mode on, 1 lets the platform decide, and any other value leaves
    // it off.
    const uint16_t setting = adapter->Registry.LowPowerEnable;
    uint8_t mode = 0;
    if (setting == 2) {
        mode = 1;
    } else if (setting == 1) {
        switch (adapter->PciDeviceId) {
            case PCI_DEVICE_ID_OSPREY:
            case PCI_DEVICE_ID_OSPREY_B:
            case PCI_DEVICE_ID_WREN:
            case PCI_DEVICE_ID_FINCH:
            case PCI_DEVICE_ID_HERON:
            case PCI_DEVICE_ID_HERON_B:
                // Two conditions must hold: modern standby or the registry override, and a link
                // capable of L1 substates. With LPSupportNonMS 1 and L1ssCapable 1 the mode is 1
                // even without modern standby; with L1ssCapable 0 it is 0 in either case.
                mode = (GetModStdbyCapabilityLaptop(adapter) || adapter->Registry.LPSupportNonMS == 1) &&
                               adapter->L1ssCapable == 1
                           ? 1
                           : 0;
                break;
            default:
                DBGPRINT(DBG_INIT, DBG_LVL_INFO, "low-power mode not automatic on id 0x%04x",
                         adapter->PciDeviceId);
                break;
        }
    }
    adapter->LowPowerMode = mode;
}

// The verdict is kept in a chip register, bit 0 for done and bit 1 for supported, so the link is
// examined only while bit 0 is clear. A value of 0x3 sets L1ssCapable without reading the status
// registers.
void AsicVarna2xAutoDetectL1ssCap(AdapterContext* adapter) {
    const uint32_t capRegister = adapter->ChipInfo.L1ssCapReg;
    uint32_t cap = 0;
    if (!NT_SUCCESS(HW_IO_READ32(adapter, capRegister, &cap)) || cap == 0xFFFFFFFF) return;
    if ((cap & kL1ssDetectDone) != 0) {
        if ((cap & kL1ssSupported) != 0) adapter->L1ssCapable = 1;
        return;
    }
    uint32_t status = 0;
    bool capable = false;
    if (NT_SUCCESS(HW_IO_READ32(adapter, PCIE_MAC_L1SS_STATUS_A, &status)) &&
        (status & 0x3000) == 0x3000) {
        capable = true;
    } else if (NT_SUCCESS(HW_IO_READ32(adapter, PCIE_MAC_L1SS_STATUS_B, &status)) &&
               (status & 0xC) != 0) {
        capable = true;
    }
    // The other bits are kept: 0x10 becomes 0x13 when the substates are supported and 0x11 when
    // they are absent.
    HW_IO_WRITE32(adapter, capRegister, cap | (capable ? kL1ssDetectDone | kL1ssSupported : kL1ssDetectDone));
    uint32_t readBack = 0;
    HW_IO_READ32(adapter, capRegister, &readBack);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "L1 substates %s (0x%08x)", capable ? "supported" : "absent",
             readBack);
    adapter->L1ssCapable = capable ? 1 : 0;
}

void AsicPcieConfigAspmL1ss(AdapterContext* adapter) {
    const uint32_t policy = adapter->Registry.PciLinkCtrl;
    // The whole mask must be present, so a substate allowed without L1 itself is not enabled.
    auto bits = [policy](uint32_t mask) { return (policy & mask) == mask; };
    uint32_t link = NdisCommonHifPciCfgRead(adapter->HifPciContext, PCI_CFG_LINK_CONTROL);
    // Bit 0 is L0s and follows the policy on every link. Bit 1, L1, is changed only in the branch
    // below and otherwise keeps the value read.
    link = (link & ~1u) | (policy & 1u);
    NdisCommonHifPciCfgWrite(adapter->HifPciContext, PCI_CFG_LINK_CONTROL, link);
    if (adapter->L1ssCapable != 0 || adapter->Registry.LowPowerEnable != 0) {
        // L1 goes off before the substates change and comes back from the policy.
        link &= ~2u;
        NdisCommonHifPciCfgWrite(adapter->HifPciContext, PCI_CFG_LINK_CONTROL, link);
        uint32_t control1 = NdisCommonHifPciCfgRead(adapter->HifPciContext, PCI_CFG_L1SS_CONTROL1) & ~0xFu;
        // Policy 0x7 gives 0xA, L1.1 only, and 0xF gives 0xF. On a link without the capability the
        // four enable bits are written as zero.
        if (adapter->L1ssCapable != 0) {
            if (bits(0x2 | 0x4)) control1 |= 0xA;  // PCI-PM and ASPM L1.1
            if (bits(0x2 | 0x8)) control1 |= 0x5;  // PCI-PM and ASPM L1.2
        }
        NdisCommonHifPciCfgWrite(adapter->HifPciContext, PCI_CFG_L1SS_CONTROL1, control1);
        link |= policy & 2u;
        NdisCommonHifPciCfgWrite(adapter->HifPciContext, PCI_CFG_LINK_CONTROL, link);
    }
    // Remembers the value last written to Link Control, with L1 back as the policy has it.
    adapter->PciLinkControl = link;
    uint32_t control2 = NdisCommonHifPciCfgRead(adapter->HifPciContext, PCI_CFG_DEVICE_CONTROL2);
    if ((policy & 0x10) != 0) {
        // The latency limit and the chip's LTR value are set before the enable bit is written at
        // the end, so reporting does not start with stale values.
        NdisCommonHifPciCfgWrite(adapter->HifPciContext, PCI_CFG_LTR_MAX_LATENCY, adapter->Registry.PciLtrLatency);
        control2 |= PCI_DEVCTL2_LTR_ENABLE;
        if (adapter->ChipOps.PcieLTRValue != nullptr) adapter->ChipOps.PcieLTRValue(adapter, 0, 0);
    } else {
        control2 &= ~PCI_DEVCTL2_LTR_ENABLE;
    }
    NdisCommonHifPciCfgWrite(adapter->HifPciContext, PCI_CFG_DEVICE_CONTROL2, control2);
}

// The register works in reverse: a set bit blocks a link state. Any enable value other than 1
// therefore blocks all four states, whatever the policy.
void AsicPcieMacL1ssEnable(AdapterContext* adapter, uint8_t enable) {
    uint32_t blocks = 0;
    if (!NT_SUCCESS(HW_IO_READ32(adapter, PCIE_MAC_L1_BLOCKS, &blocks))) return;
    const uint32_t policy = adapter->Registry.PciLinkCtrl;
    auto allow = [&](uint32_t mask) { return enable == 1 && (policy & mask) == mask; };
    constexpr struct {
        uint32_t Bit;
        uint32_t Policy;
    } kStates[] = {{1u << 8, 0x1}, {1u << 9, 0x2}, {1u << 10, 0x6}, {1u << 11, 0xA}};
    // With enable 1 and policy 0x7, bits 8, 9 and 10 are cleared and bit 11 is set, since 0xA also
    // needs policy bit 3. Bits outside the table keep their value.
    for (const auto& state : kStates) {
        blocks = allow(state.Policy) ? blocks & ~state.Bit : blocks | state.Bit;
    }
    HW_IO_WRITE32(adapter, PCIE_MAC_L1_BLOCKS, blocks);
}

void HalPcieLTRValue(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership, bool skipOnAmd) {
    if (adapter->Registry.PciLTREnable == 0) return;
    if (skipOnAmd && adapter->CpuVendor == CPU_VENDOR_AMD) return;
    // The register write needs an awake chip, so low-power mode wraps it in an ownership
    // reference. Callers already inside a handshake pass noOwnership to avoid entering it again.
    const bool bracket = adapter->LowPowerMode != 0 && noOwnership == 0;
    if (bracket) NdisCommonHifPmSetDriverOwn(adapter);
    // The hold value wins over the mode, so while LtrKeepC0 is set a sleep request does not change
    // what is written.
    if (adapter->LtrKeepC0 != 0) {
        HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_HOLD);
    } else if (mode == 1) {
        HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_SLEEP);
    } else if (mode == 0) {
        HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_NORMAL);
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "LTR mode %u unknown, nothing written", mode);
    }
    if (bracket) NdisCommonHifPmSetFwOwn(adapter, 0);
}

// ---------------------------------------------------------------- form factor

uint8_t HalPCIeFormFactor(AdapterContext* adapter, uint32_t efuseAddress, uint32_t byteIndex) {
    uint8_t request[EFUSE_READ_REQUEST_LENGTH] = {};
    ByteWriter(request).U32(0, efuseAddress);
    // No reply buffer is passed; the result is picked up from EfuseBlock once the command has
    // succeeded.
    const NTSTATUS status = ZqCmdSendSetQueryRequest(
        adapter->Ports[0], kExtendedCommand, FW_CMD_CLASS_NORMAL, EFUSE_READ_EXT_ID, FW_CMD_QUERY,
        FW_CMD_OPTION_QUERY_WAIT, request, sizeof(request), nullptr, nullptr, 0);
    // byteIndex counts within EfuseBlock, not from the start of the efuse. The 0 returned here can
    // also be a real form factor, so the caller cannot tell the two apart.
    if (status != STATUS_SUCCESS || byteIndex >= sizeof(adapter->EfuseBlock)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "form factor unknown: efuse read 0x%08x",
                 static_cast<uint32_t>(status));
        return 0;
    }
    // Only the low four bits count: 0x53 gives 3.
    const uint8_t formFactor = adapter->EfuseBlock[byteIndex] & 0xF;
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "module form factor %u", formFactor);
    return formFactor;
}
