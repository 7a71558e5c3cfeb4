/*
 * Bridges NDIS interrupt callbacks to the chip's operation table and decides when a receive ring
 * is worth serving. The four enable and disable callbacks share one path that may request device
 * ownership and then calls the chip routine. On the receive side, N6PciRxRingDue filters by switch
 * and rate before the threshold test, which counts deferrals in the ring. N6PciGetRxDonePktByRing
 * clears those counts, so a ring found due has to be served through it for deferral to start
 * afresh.
 */
#include "driver/platform/ndiscommon/n6pciint.h"

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint32_t kPcieSideAllSources = 0xFF;

// The ownership step of the enable and disable callbacks: they run at device
// level, so the driver-own request is only issued, never waited for.
void OwnershipStep(AdapterContext* adapter) {
    if (adapter->LowPowerMode != 0 && adapter->FwOwned.load() != 0 &&
        adapter->ChipOps.PmSetDriverOwn != nullptr) {
        uint8_t owns = 0;
        // The answer in owns is dropped, so the mask operation that follows runs whether or not
        // ownership has arrived.
        adapter->ChipOps.PmSetDriverOwn(adapter, &owns);
    }
}

void RunMaskOp(void* context, bool enable) {
    auto* adapter = static_cast<AdapterContext*>(context);
    OwnershipStep(adapter);
    ChipOpVoidFn op = enable ? adapter->ChipOps.EnableInterrupt : adapter->ChipOps.DisableInterrupt;
    if (op == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "chip has no %s routine",
                 enable ? "EnableInterrupt" : "DisableInterrupt");
        return;
    }
    op(adapter);
}

}  // namespace

void N6PciDisableInterrupt(void* adapter) { RunMaskOp(adapter, false); }
void N6PciEnableInterrupt(void* adapter) { RunMaskOp(adapter, true); }
// The message id is ignored: both interrupt styles take the same chip-wide path.
void N6PciDisableMSInterrupt(void* adapter, uint32_t) { RunMaskOp(adapter, false); }
void N6PciEnableMSInterrupt(void* adapter, uint32_t) { RunMaskOp(adapter, true); }

void N6PciHandleMSInterrupt(void* context, uint32_t messageId, void*, void*, void*) {
    auto* adapter = static_cast<AdapterContext*>(context);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "MSI DPC, message %u", messageId);
    if (adapter->ChipOps.PciHandleInterrupt != nullptr) adapter->ChipOps.PciHandleInterrupt(adapter);
}

void N6PciSetPcieIntMask(AdapterContext* adapter) {
    HW_IO_WRITE32(adapter, PCIE_SIDE_INT_MASK, kPcieSideAllSources);
}

bool N6PciSwDelayIntRxProc(HifPciContext* hif, uint32_t ring) {
    const RegistrySettings& reg = hif->Adapter->Registry;
    uint32_t countThreshold = 0;
    uint32_t deferThreshold = 0;
    if (ring == 0) {
        countThreshold = reg.SwDlyIntRxDataCntTh;
        deferThreshold = reg.SwDlyIntRxDataToTh;
    } else if (ring == 2) {
        countThreshold = reg.SwDlyIntRxMsduRptCntTh;
        deferThreshold = reg.SwDlyIntRxMsduRptToTh;
    } else {
        return true;
    }
    // One zero threshold also means serve now, since both comparisons below then hold at once.
    if (countThreshold == 0 && deferThreshold == 0) return true;
    const uint32_t done = N6PciGetRxRingDoneCount(hif, ring);
    if (done >= countThreshold) return true;
    HifRxRing& rx = hif->RxRing[ring];
    // With a count threshold of 32 and a defer threshold of 3, five filled descriptors are put off
    // twice (counts 1 and 2) and served on the third call.
    if (++rx.DelayIntCount >= deferThreshold) return true;
    rx.DelayIntDoneCount = done;
    DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "RX ring %u deferred (%u done, %u in a row)", ring,
             done, rx.DelayIntCount);
    return false;
}

bool N6PciRxRingDue(HifPciContext* hif, uint32_t ring, uint32_t doneBit) {
    if (doneBit == 0 || hif == nullptr) return true;
    AdapterContext* adapter = hif->Adapter;
    if (adapter->Registry.SwDlyIntEn == 0) return true;
    // Ring 2 carries transmit-done reports, so its load follows the transmit rate.
    const uint32_t rate =
        ring == 0 ? adapter->RxThroughputMbps.load() : adapter->TxThroughputMbps.load();
    // Both bounds are inclusive; outside them the ring is served without touching its deferral
    // count.
    if (rate < adapter->Registry.SwDlyIntTpMin || rate > adapter->Registry.SwDlyIntTpMax) {
        return true;
    }
    return N6PciSwDelayIntRxProc(hif, ring);
}

uint32_t N6PciGetRxDonePktByRing(HifPciContext* hif, uint32_t ring) {
    // Checked here because N6PciGetRxDonePkt dereferences hif without a test.
    if (hif == nullptr || ring >= HIF_RX_RING_COUNT) return 0;
    if (hif->Adapter->Registry.SwDlyIntEn != 0) {
        hif->RxRing[ring].DelayIntCount = 0;
        hif->RxRing[ring].DelayIntDoneCount = 0;
    }
    return N6PciGetRxDonePkt(hif, ring);
}
