// An allocated adapter on a simulated device whose engine runs only when
// stepped: the interface started, the chip selected, rings and pools built
// and DMA running; and the release in the reverse order.
#pragma once
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "os/ndis/ndis_pci.h"
#include "os/wdi/host.h"
#include "sim/device/device.h"

namespace benchrig {

inline void StartRings(os::wdi::WdiHost& host, AdapterContext* adapter,
                       os::PciFunction& function) {
    NdisBindPciFunction(host.MiniportAdapterHandle(), &function);
    NDIS_RESOURCE_LIST resources;
    NdisMQueryAdapterResources(host.MiniportAdapterHandle(), &resources);
    N6PciInterfaceStart(adapter, &resources);
    HalSelectChipByDeviceId(adapter);
    N6PciInitTransmit(adapter->HifPciContext, true);
    N6PciInitRecv(adapter->HifPciContext, true);
    adapter->ChipOps.PciXmitStartTxRx(adapter);
}

inline void StopRings(os::wdi::WdiHost& host, AdapterContext* adapter) {
    N6PciFreeRecv(adapter->HifPciContext);
    N6PciFreeTransmit(adapter->HifPciContext);
    N6PciInterfaceStop(adapter);
    NdisUnbindPciFunction(host.MiniportAdapterHandle());
}

}  // namespace benchrig
