// Adapter bring-up: from an allocated adapter record to running firmware,
// one stage at a time, each completed stage marked for the teardown.
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/common_defaults.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/skudecrypt.h"
#include "driver/hal/common/biossar.h"
#include "driver/hal/common/biossar_smbios.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/kestrel.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/ndiscommon/ndiscommon_device.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_d3cold.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/files.h"
#include "os/ndis/ndis_pci.h"

namespace {

constexpr uint32_t kPortAllocTries = 3;
constexpr uint32_t kPortRetryStalls = 40000;
constexpr uint32_t kEgretDeviceId = 0x3A46;

// Platform quirks: product names, PCI subsystem ids and the OEM platform.
constexpr char kQuirkModels[4][64] = {"QV Book 14", "QV Book 16", "QV Slate 13", "QV Dock Mini"};
// Each entry is a subsystem ID in the upper half and a subsystem vendor ID in the lower half, laid
// out as in the PCI configuration dword at 0x2C.
constexpr uint32_t kQuirkSubsystems[15] = {
    0x00011F6B, 0x00021F6B, 0x00031F6B, 0x00041F6B, 0x00051F6B, 0x00061F6B, 0x00071F6B, 0x00081F6B,
    0x00091F6B, 0x000A1F6B, 0x000B1F6B, 0x000C1F6B, 0x000D1F6B, 0x000E1F6B, 0x000F1F6B};
constexpr char kQuirkSeries[] = "QV Series X";
constexpr char kOemMaker[] = "Tarvin Systems";
constexpr char kOemProduct[] = "TS-EDU";
// The two letters are packed low byte first: 'J' is 0x4A and 'P' is 0x50, giving 0x504A, which
// reads "JP" in little-endian memory.
constexpr uint16_t kOemCountry = 'J' | ('P' << 8);

constexpr char16_t kRunTimeDataFile[] = u"\\SystemRoot\\System32\\drivers\\qvoRunTimeData.bin";

// Case-sensitive substring search in a fixed-size field. The length is capped at size, so a field
// without a terminator is not read past its end; an empty needle matches nothing.
bool Contains(const char* text, size_t size, const char* needle) {
    const size_t n = std::strlen(needle);
    const size_t len = strnlen(text, size);
    if (n == 0 || n > len) return false;
    // With a text of 10 characters and a needle of 6, i runs from 0 to 4, and the last comparison
    // ends exactly at the text's end.
    for (size_t i = 0; i + n <= len; ++i) {
        if (std::memcmp(text + i, needle, n) == 0) return true;
    }
    return false;
}

bool OlderGeneration(uint16_t id) {
    switch (id) {
        case PCI_DEVICE_ID_OSPREY: case PCI_DEVICE_ID_OSPREY_B: case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B: case PCI_DEVICE_ID_WREN: case PCI_DEVICE_ID_FINCH:
            return true;
        default:
            return false;
    }
}

// Set a mark only once the stage is complete: the halt after a failed bring-up undoes what is
// marked, so an early mark would have it release something that was never built.
void Mark(AdapterContext* adapter, InitStage stage) { adapter->InitStageMarks[stage] = 1; }

// Needs the SMBIOS strings and the started PCI interface, so it runs after both in BringUp. Each
// quirk is reset before its test, so a reopened adapter keeps no old result.
void PlatformQuirks(AdapterContext* adapter) {
    const char* product = adapter->SmbiosStrings[SMBIOS_PRODUCT_NAME];
    adapter->PlatformQuirk0 = 0;
    for (const auto& model : kQuirkModels) {
        if (Contains(product, 64, model)) adapter->PlatformQuirk0 = 2;
    }
    HifPciContext* hif = adapter->HifPciContext;
    // Without a PCI context the value is 0, which is not in the table, so the quirk stays off.
    const uint32_t subsystem = hif != nullptr ? NdisCommonHifPciCfgRead(hif, 0x2C) : 0;
    const uint32_t key = ((subsystem >> 16) << 16) + (subsystem & 0xFFFF);
    adapter->PlatformQuirk1 = 0;
    for (uint32_t value : kQuirkSubsystems) {
        if (value == key) adapter->PlatformQuirk1 = 1;
    }
    adapter->PlatformQuirkWord = Contains(product, 64, kQuirkSeries) ? 1 : 0;
}

// Both the maker and the SKU string must match. The match also replaces the default country code,
// which is why this runs before UserCfgInit and before the country set-up in SuccessTail.
void OemMark(AdapterContext* adapter) {
    if (Contains(adapter->SmbiosStrings[SMBIOS_MANUFACTURER], 64, kOemMaker) &&
        Contains(adapter->SmbiosStrings[SMBIOS_SKU], 64, kOemProduct)) {
        adapter->OemMark = 1;
        adapter->PlatformQuirk2 = 1;
        adapter->Defaults.CountryCode = kOemCountry;
    } else {
        adapter->OemMark = 0;
        adapter->PlatformQuirk2 = 0;
    }
}

// Runs right after interrupts are enabled in BringUp. Devices in neither group are left as they
// are.
void ChipFixups(AdapterContext* adapter) {
    if (adapter->PciDeviceId == kEgretDeviceId) {
        HW_IO_WRITE32(adapter, 0xF0188, 0x0000000F);
    } else if (OlderGeneration(adapter->PciDeviceId)) {
        uint32_t value = 0;
        // The old value is read for the trace alone; the write below replaces the whole register
        // and does not depend on it.
        HW_IO_READ32(adapter, 0x10188, &value);
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "PCIe interrupt mask 0x%08x", value);
        HW_IO_WRITE32(adapter, 0x10188, 0x000000FF);
    }
}

// Every failing stage is traced with its line.
NTSTATUS Failed(NTSTATUS status, int line) {
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "bring-up line %d: 0x%08x", line,
             static_cast<uint32_t>(status));
    return status;
}

// Work that needs running firmware or a finished BringUp. It returns nothing, so a step that fails
// here does not undo the bring-up. Port 0 is tested before the steps that use it directly, and the
// power hand-over stays at the end because it may put the chip to sleep.
void SuccessTail(AdapterContext* adapter) {
    PortContext* port0 = adapter->Ports[0];
    PlatformIndicateCurrentRadioState(adapter, port0, -1);  // every port
    if (OlderGeneration(adapter->PciDeviceId) && adapter->Registry.OemLedMode == 1) {
        ZqCmdLedCtrlInit(adapter, 1);
    }
    if (port0 != nullptr) MlmeInfoSetPhyMode(adapter, port0, adapter->Defaults.PhyMode, 1);
    if (IsKestrelDeviceId(adapter->PciDeviceId) && adapter->ChipOps.PCIeFormFactor != nullptr &&
        adapter->ChipOps.PCIeFormFactor(adapter) == 1) {
        adapter->ModuleFormFactor = KESTREL_FORM_FACTOR_S;
        // Only what the form factor changes: the interrupt and the threads
        // already run on the operations table, which a new selection would
        // clear and fill again under them.
        KestrelApplyFormFactor(adapter);
    }
    rlmDomainInitCountry(adapter);
    SarGetSarPwrTbl(adapter);
    SarOpenSensorObject(adapter);
    if (adapter->Registry.SmbiosSar != 0) SmBiosSarOpenObject(adapter);
    // No access point's envelope is known yet.
    adapter->AfcUnavailable = 1;
    // The order of the tests matters: the D3cold interface must be set up before its support can
    // be queried, and support is switched on only after the query says yes.
    if (adapter->CpuVendor == CPU_VENDOR_AMD &&
        D3ColdInterfaceInit(adapter, NdisCommonHifGetDeviceObject(adapter)) == STATUS_SUCCESS &&
        GetD3ColdSupport(adapter)) {
        SetD3ColdSupport(adapter, 1);
    }
    rlmDomainReadSingleSkuFile(adapter);
    // The radio-switch polling and the power-consumption control need no
    // step here: their timers run from the MLME's set-up (the polling one
    // armed at once when Ethernet detection is on) and from the transmit
    // path's ping trigger.
    if (port0 != nullptr) DomainConfigureDomainInfo(adapter, port0);
    WoWLANInitialization(adapter);
    if (port0 != nullptr) MlmeUpdateKeepFullPwrToFw(adapter, port0);
    // A matching platform and device turn the PCIe switch on, but a value of 1 already in the
    // settings is sent to the firmware too, even without that match. With EnableIntxDB5 at
    // anything but 1 the setting is forced to 0 and no command is sent.
    if (adapter->Registry.EnableIntxDB5 == 1) {
        if ((adapter->CpuVendor == CPU_VENDOR_INTEL || SarAcpiPcieSwitchFlag(adapter)) &&
            (adapter->PciDeviceId == PCI_DEVICE_ID_HERON ||
             adapter->PciDeviceId == PCI_DEVICE_ID_HERON_B)) {
            adapter->Registry.EnablePcieSwitch = 1;
        }
        if (adapter->Registry.EnablePcieSwitch == 1) MlmeUpdateEnablePcieSwitchToFw(adapter);
    } else {
        adapter->Registry.EnablePcieSwitch = 0;
    }
    MlmeUpdateEnableRekeyOffloadToFw(adapter);
    // One power scheme or the other: firmware ownership in low-power mode, else L1 control if the
    // settings ask for it and the chip has the routine.
    if (adapter->LowPowerMode != 0) {
        // The device sleeps in firmware ownership from here on, until the
        // first host access wakes it.
        adapter->FwOwnWanted.store(1);
        NdisCommonHifPmSetFwOwn(adapter, 0);
    } else if (adapter->Registry.LowPowerEnable != 0 && adapter->ChipOps.PcieMacL1Ctrl != nullptr) {
        adapter->ChipOps.PcieMacL1Ctrl(adapter, 1);
    }
}

// Stops at the first failing stage and returns its status without cleaning up; the caller runs the
// halt, which relies on the marks set so far. The order is a chain of needs: interface, chip
// operations, reset, port and threads, settings, software resources, DMA, interrupt, firmware.
NTSTATUS BringUp(AdapterContext* adapter) {
    // Marks from an earlier open would make a failure here undo stages that this run never
    // reached.
    std::memset(adapter->InitStageMarks, 0, sizeof(adapter->InitStageMarks));
    // A record that was halted (or removed) before is opened afresh.
    adapter->AdapterFlags.fetch_and(~(AF_HALTING | AF_SURPRISE_REMOVED | AF_FW_RECOVERY));
    adapter->AdapterRunning = 0;
    // The last close may have left brackets open (a failed recovery) or the
    // chip with the firmware; the count must start from nothing, or the
    // release at the end of this bring-up never hands the chip over.
    HalPmResetOwnership(adapter);
    // A recovery that gave up on the last close never reopened the command
    // path its time-out (and the reset itself) had shut.
    adapter->CmdTimedOut.store(0);
    adapter->RecoveryInProgress.store(0);
    Mark(adapter, INIT_STAGE_BEGUN);
    NDIS_RESOURCE_LIST resources;
    NdisMQueryAdapterResources(adapter->MiniportAdapterHandle, &resources);
    NTSTATUS status = NdisCommonHifInterfaceStart(adapter, &resources);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    Mark(adapter, INIT_STAGE_INTERFACE);
    NdisCommonAllocateAllSpinLock(adapter);
    Mark(adapter, INIT_STAGE_SPIN_LOCKS);
    SmBiosGetSysInfo(adapter);
    PlatformQuirks(adapter);
    // Must come before the reset below, which calls through the chip operations table.
    HalSelectChipByDeviceId(adapter);

    status = WfSysRstToInitState(adapter, 0);
    if (status != STATUS_SUCCESS) {
        // Second chance after a failed first pass: reset the subsystem directly, then repeat the
        // sequence without the ownership request. A chip without the reset routine fails with the
        // first pass's status.
        if (adapter->ChipOps.ToggleWfsysRst == nullptr) return Failed(status, __LINE__);
        status = adapter->ChipOps.ToggleWfsysRst(adapter);
        if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
        status = WfSysRstToInitState(adapter, 1);
        if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    }
    status = NdisCommonInitializeSWCtrl(adapter);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    status = HalInitHwCtrl(adapter);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);

    // The result is kept aside so that the event-log record is written even when reading the
    // settings failed.
    const NTSTATUS registry = NdisCommonInitNICReadRegParameters(adapter);
    SysEventLogAdapterInitialized(adapter);
    if (registry != STATUS_SUCCESS) return Failed(registry, __LINE__);
    // Overrides the setting before SuccessTail reads it to decide on L1 control.
    if (adapter->Registry.TpTestMode == 1) adapter->Registry.LowPowerEnable = 0;
    OemMark(adapter);
    UserCfgInit(adapter);
    adapter->CpuVendor = HalGetCPUVendorID();
    if (adapter->ChipOps.PcieConfigAspmL1ss != nullptr) adapter->ChipOps.PcieConfigAspmL1ss(adapter);
    if (adapter->Registry.DmaRemappingEn == 1) Ndis6CommonUpdateDmaRemapCompatible(adapter, true);
    // Interrupts stay off while queues, rings and DMA are set up; they are enabled again only
    // after the interrupt has been registered.
    NdisCommonHifDisableInterrupt(adapter->HifPciContext);

    status = NdisCommonInitAdapterSW(adapter);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    adapter->BrixEthMode = SarGetBrixEthMode(adapter);
    status = MlmeAdapterInit(adapter);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    Mark(adapter, INIT_STAGE_MLME);
    // The aborted scan-task list and its lock live as long as the adapter
    // record (WDI task state); nothing more to build here.
    status = NdisCommonHifStartTxRx(adapter);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    // One call starts both directions, so both marks are set together.
    Mark(adapter, INIT_STAGE_TX_DMA);
    Mark(adapter, INIT_STAGE_RX_DMA);
    status = NdisCommonHifRegisterInterrupt(adapter->HifPciContext);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    Mark(adapter, INIT_STAGE_INTERRUPT);
    // Enabled only after registration, so that a handler is in place for the first interrupt.
    NdisCommonHifEnableInterrupt(adapter->HifPciContext);
    ChipFixups(adapter);
    if (adapter->Registry.EnablePowerOnCalEnhancement != 0) DeleteFile(kRunTimeDataFile);
    HalQueryRomVersion(adapter);
    status = HalDownloadPatchFirmware(adapter);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    Mark(adapter, INIT_STAGE_FIRMWARE);
    if (adapter->Ports[0] != nullptr) InitPortVhtHeCtrl(adapter, adapter->Ports[0]);
    // The radio counts as on only when the hardware switch and the software switch both allow it.
    adapter->RadioOn = (adapter->Radio.Hardware != 0 && adapter->Radio.Software != 0) ? 1 : 0;
    status = NdisCommonRegisterDevice(adapter);
    if (status != STATUS_SUCCESS) return Failed(status, __LINE__);
    NdisAcquireSpinLock(&adapter->NdisStateLock);
    adapter->NdisState = 0;
    NdisReleaseSpinLock(&adapter->NdisStateLock);
    // Set after the last stage that can fail. It was cleared at the start, so a failed bring-up
    // leaves the adapter marked as not running.
    adapter->AdapterRunning = 1;
    if (adapter->Ports[0] != nullptr) adapter->Ports[0]->PortActive = 1;
    return STATUS_SUCCESS;
}

}  // namespace

NdisWdiAdapterStepFn gNdisWdiInitFwHwSwHandler = NdisWdiInitFwHwSwDefault;

// Runs the stages, then either the finishing steps or the halt. The halt's own status is dropped,
// so the caller learns why the bring-up failed.
NTSTATUS NdisWdiInitFwHwSwDefault(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = BringUp(adapter);
    if (status == STATUS_SUCCESS) {
        SuccessTail(adapter);
    } else {
        // In low-power mode the chip is handed to the firmware before the teardown starts.
        if (adapter->LowPowerMode != 0) NdisCommonHifPmSetFwOwn(adapter, 0);
        NdisWdiHaltAdapterDefault(adapter);
    }
    // Looked at after either outcome: a pending request becomes an internal recovery command on
    // port 0, and nothing is queued when there is no port 0.
    if (adapter->BtL05Request.load() == 1 && adapter->Ports[0] != nullptr) {
        const uint32_t type = RECOVERY_TYPE_BT_L05;
        ZQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_ERROR_RECOVERY, &type,
                             sizeof(type));
    }
    // Prints blocks allocated and blocks freed side by side, so a failed bring-up that leaves a
    // growing gap between them shows up in the log.
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "bring-up 0x%08x: blocks %u/%u",
             static_cast<uint32_t>(status), gAllocationCounters.BlocksAllocated.load(),
             gAllocationCounters.BlocksFreed.load());
    return status;
}

NTSTATUS WfSysRstToInitState(AdapterContext* adapter, uint32_t retry) {
    if (retry == 0) {
        adapter->FwOwned.store(1);
        const NTSTATUS status = NdisCommonHifPmSetDriverOwn(adapter);
        if (status != STATUS_SUCCESS) return status;
    }
    // Reached only with driver ownership granted or with the request skipped on a retry; a refused
    // request returns above and leaves the stage unmarked.
    Mark(adapter, INIT_STAGE_DEVICE);
    // A reported fault is only logged; the sequence goes on to the reset.
    if (HalChekcRadiosysWell(adapter) != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "connectivity subsystem reports a fault");
    }
    if (adapter->ChipOps.PcieRemapSetup != nullptr) adapter->ChipOps.PcieRemapSetup(adapter);
    if (adapter->ChipOps.ChipResetSequence != nullptr) adapter->ChipOps.ChipResetSequence(adapter);
    // For these device families the subsystem reset is the last step and its result decides. On
    // other devices the sequence succeeds once the optional chip routines have run.
    if ((OlderGeneration(adapter->PciDeviceId) || IsKestrelDeviceId(adapter->PciDeviceId)) &&
        adapter->ChipOps.ToggleWfsysRst != nullptr) {
        return adapter->ChipOps.ToggleWfsysRst(adapter);
    }
    return STATUS_SUCCESS;
}

// Creates port 0 as a station port, retrying only the allocation. A failure in the later port
// set-up is returned at once.
NTSTATUS NdisCommonPortInitandCfg(AdapterContext* adapter) {
    PortContext* port = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t attempt = 0; attempt < kPortAllocTries; ++attempt) {
        if (attempt != 0) {
            // 40000 stalls of 50 microseconds are about 2 seconds of busy waiting. Three tries
            // have two such waits between them, so a lasting shortage costs about 4 seconds before
            // the failure is returned.
            for (uint32_t i = 0; i < kPortRetryStalls; ++i) NdisStallExecution(50);
        }
        status = NdisCommonInitAllocPort(adapter, PORT_TYPE_STATION, 0, &port);
        if (status == STATUS_SUCCESS) break;
    }
    if (status != STATUS_SUCCESS) return status;
    port->PortNumber = 0;
    port->Adapter = adapter;
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    adapter->PortCount++;
    // Stored before NdisCommonInitPort, so a port whose set-up fails can still be found through
    // the adapter; InUse is not yet set on it then.
    adapter->Ports[0] = port;
    status = NdisCommonInitPort(port);
    if (status != STATUS_SUCCESS) return status;
    NdisCommonInitPortUserCfg(port);
    port->InUse = 1;
    port->PortSubState = 0;
    return STATUS_SUCCESS;
}

// Port 0 comes first because the P2P context takes a pointer to it. The threads are created last,
// once the port, the MAC table pool, the neighbour list and the timers exist, and their status is
// the result.
NTSTATUS NdisCommonInitializeSWCtrl(AdapterContext* adapter) {
    std::memset(adapter->SwAntDiv, 0, sizeof(adapter->SwAntDiv));
    adapter->SwAntDiv[0] = 1;
    adapter->SwAntDiv[3] = 1;
    cnmInitBssInfo(adapter);
    NTSTATUS status = NdisCommonPortInitandCfg(adapter);
    if (status != STATUS_SUCCESS) return status;
    if (adapter->P2pContext != nullptr) adapter->P2pContext->StationPort = adapter->Ports[0];
    MlmeSyncInitMacTabPool(adapter);
    ScanInitNeighborAPInfoList(adapter);
    ErrorRecoveryInitTimers(adapter);
    DiagCaptureInit(adapter);
    NdisCommonInitDelayTimer(adapter);
    return NdisCommonCreateAllThreads(adapter);
}

// Runs after the settings are read, since the thresholds depend on one of them. The transmit,
// receive and NBL stages are marked here, one by one, so a failure in a later one leaves the
// earlier ones to the teardown.
NTSTATUS NdisCommonInitAdapterSW(AdapterContext* adapter) {
    std::memset(adapter->TxStatistics, 0, sizeof(adapter->TxStatistics));
    adapter->BeaconListCount = 0;
    const bool v2 = adapter->Registry.DynAdvV2En != 0;
    // With the setting on, the list is 600, 300, 100, 640, 1280; with it off, 300, 200, 100, 640,
    // 1280. Only the first two entries change.
    const uint32_t thresholds[BT_PAGE_SCAN_THRESHOLDS] = {v2 ? 600u : 300u, v2 ? 300u : 200u, 100,
                                                          640, 1280};
    std::memcpy(adapter->BtPageScanThresholds, thresholds, sizeof(thresholds));
    ZQInitCmdQueue(&adapter->ControlQueue);
    ZqInitInternalCmdPool(adapter);
    ZQInitCmdQueue(&adapter->IntHandlerQueue);
    if (adapter->P2pContext != nullptr) {
        ZQInitCmdQueue(&adapter->P2pContext->P2pCmdQueue);
        MemAllocateSpinLockCounted(&adapter->P2pContext->HeldMgmtQueue.Lock);
    }
    ZqInitIntHandlerCmdPool(adapter);
    ZqInitIcsCmdPool(adapter);
    ZqInitCsiCmdPool(adapter);
    ZqInitMsgCmdPool(adapter);
    // Set only after the five command pools above have been initialised.
    adapter->CmdPoolsBuilt = 1;
    ZqCmdInitFwCmdSlots(adapter);
    // A build that fails half-way releases its own part: the teardown frees
    // these resources only once their stage completed.
    NTSTATUS status = NdisCommonHifInitTransmit(adapter, true);
    if (status != STATUS_SUCCESS) {
        NdisCommonHifFreeTxResource(adapter);
        return status;
    }
    Mark(adapter, INIT_STAGE_TX_RESOURCES);
    status = NdisCommonHifInitRecv(adapter, true);
    if (status != STATUS_SUCCESS) {
        NdisCommonHifFreeRxResource(adapter);
        return status;
    }
    Mark(adapter, INIT_STAGE_RX_RESOURCES);
    status = NdisCommonInitAllocNBLs(adapter);
    if (status != STATUS_SUCCESS) return status;
    Mark(adapter, INIT_STAGE_NBL_POOLS);
    // The scan table keeps the join and beacon state itself: no separate
    // join-record or beacon list is built.
    return STATUS_SUCCESS;
}
