#include "driver/platform/ndiscommon/n6pcitrx.h"

#include "driver/platform/ndiscommon/ndiscommon.h"

N6PciRingHooks gN6PciRingHooks;

uint32_t N6PciGetRxDonePkt(HifPciContext* hif, uint32_t ring) {
    return gN6PciRingHooks.GetRxDonePkt != nullptr ? gN6PciRingHooks.GetRxDonePkt(hif, ring) : 0;
}

void N6PciTxRingCmdDmaDoneInterrupt(HifPciContext* hif, uint32_t ring, bool unified) {
    if (gN6PciRingHooks.TxRingCmdDmaDone != nullptr) {
        gN6PciRingHooks.TxRingCmdDmaDone(hif, ring, unified);
    }
}

uint32_t N6PciGetRxRingDoneCount(HifPciContext* hif, uint32_t ring) {
    return gN6PciRingHooks.GetRxRingDoneCount != nullptr
               ? gN6PciRingHooks.GetRxRingDoneCount(hif, ring)
               : 0;
}

NTSTATUS N6PciRxThreadHandler(AdapterContext*, uint32_t) { return STATUS_NOT_SUPPORTED; }

namespace {
template <uint32_t Ring>
void RxThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->HifPciContext->RxRing[Ring].RxThread,
                           [](AdapterContext* ad) { N6PciRxThreadHandler(ad, Ring); });
}
}  // namespace

void N6PciRxThread0(void* context) { RxThreadBody<0>(context); }
void N6PciRxThread1(void* context) { RxThreadBody<1>(context); }
void N6PciRxThread2(void* context) { RxThreadBody<2>(context); }
