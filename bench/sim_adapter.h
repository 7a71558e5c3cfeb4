// An allocated adapter on a simulated device whose engine runs only when
// stepped: the interface started, the chip selected, rings and pools built
// and DMA running; and the release in the reverse order.
#pragma once
#include <cstdint>
#include <vector>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/ndis/nbl.h"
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

// The OS's completion when the rig does not look at completions.
inline void NoComplete(NDIS_HANDLE, uint32_t, NET_BUFFER_LIST*, NDIS_STATUS) {}

// The OS's dequeue: hands over the list the rig offers (its data-path
// handle is the slot holding it).
inline void DequeueOffered(NDIS_HANDLE handle, uint32_t, uint8_t, uint16_t,
                           NET_BUFFER_LIST** frames) {
    auto** offered = static_cast<NET_BUFFER_LIST**>(handle);
    *frames = *offered;
    *offered = nullptr;
}

// The send side of a rig without a send thread: the send call runs each
// pass itself, takes the list in `*offered` and completes into nothing.
inline void StartSendPath(AdapterContext* adapter, NET_BUFFER_LIST** offered) {
    adapter->Registry.TpParameter1 = 25;
    adapter->Registry.AgeoutMsduReport = 300;
    adapter->Registry.Ageoutreport2 = 600;
    adapter->Registry.TxRxThreadMode = 0;
    adapter->WdiDataApi.TxComplete = NoComplete;
    adapter->WdiDataApi.TxDequeue = DequeueOffered;
    adapter->DataPathHandle = offered;
    adapter->DataPathReady.store(1);
    TxPathInit(adapter);
}

// What went to the ring leaves it: the device takes it and the ring's
// descriptors come back; the packets wait for their transmit reports.
inline void ReclaimTxRing(sim::Device& device, AdapterContext* adapter) {
    device.StepUntilIdle();
    NdisCommonHifPciUpdateTxRingIdx(adapter->HifPciContext, 0);
    NdisCommonHifPciUpdateTxRingIdx(adapter->HifPciContext, 1);
}

// As ReclaimTxRing, and the frames waiting for their reports are completed.
inline void DrainTx(sim::Device& device, AdapterContext* adapter) {
    ReclaimTxRing(device, adapter);
    while (TxDmaqPacket* p = TxDoneWaitqDequeue(adapter, TX_DONE_ID_HEAD)) {
        PlatformIndicateXmitPktToNdisNoComplete(adapter, p);
    }
}

// An OS frame: its bytes and the records that carry them.
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdl;
    NET_BUFFER nb;
    NET_BUFFER_LIST nbl;

    // Points the records at the bytes as they stand; a frame the driver
    // takes (flags 1).
    void Wrap() {
        const auto size = static_cast<uint32_t>(bytes.size());
        mdl.StartVa = bytes.data();
        mdl.ByteCount = size;
        nb.MdlChain = nb.CurrentMdl = &mdl;
        nb.DataLength = size;
        nbl.FirstNetBuffer = &nb;
        nbl.Flags = 1;
    }
};

// Chains the frames into one list, in order, and returns its head.
template <class Frames>
NET_BUFFER_LIST* Chain(Frames& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].nbl.Next = i + 1 < frames.size() ? &frames[i + 1].nbl : nullptr;
    }
    return &frames[0].nbl;
}

}  // namespace benchrig
