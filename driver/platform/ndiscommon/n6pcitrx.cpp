#include "driver/platform/ndiscommon/n6pcitrx.h"

#include "driver/platform/ndiscommon/ndiscommon.h"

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
