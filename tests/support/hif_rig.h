// An adapter whose host interface runs against a simulated device in a
// stand-in PCI slot: the function is bound to the adapter's handle, the
// interface started, the chip profile selected and, on request, the rings
// and pools built and DMA started. The device's engine runs only when a
// test steps it, unless it is plugged with its engine thread. Tear-down
// releases everything before the adapter goes.
#pragma once
#include <memory>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/ndis/ndis_pci.h"
#include "sim/device/device.h"
#include "tests/support/adapter_fixture.h"

class HifRig : public AdapterFixture {
protected:
    void TearDown() override {
        if (adapter_ != nullptr && adapter_->HifPciContext != nullptr) {
            HifPciContext* hif = adapter_->HifPciContext;
            if (ringsBuilt_) {
                N6PciFreeRecv(hif);
                N6PciFreeTransmit(hif);
            }
            N6PciInterfaceStop(adapter_);
            NdisUnbindPciFunction(host_.MiniportAdapterHandle());
        }
        device_.reset();
        function_.reset();
        AdapterFixture::TearDown();
    }

    // Plugs a device of the given id in and starts the interface; the
    // device's engine runs on its own thread only when asked for.
    void Plug(uint16_t deviceId, uint64_t busBase = os::DmaSpace::kDefaultBusBase,
              bool engineThread = false) {
        function_ = std::make_unique<os::PciFunction>();
        function_->Dma().SetBusAddressBase(busBase);
        device_ = std::make_unique<sim::Device>(*function_, *sim::FindChipModel(deviceId),
                                                sim::DeviceOptions{engineThread});
        NdisBindPciFunction(host_.MiniportAdapterHandle(), function_.get());
        NDIS_RESOURCE_LIST resources;
        NdisMQueryAdapterResources(host_.MiniportAdapterHandle(), &resources);
        ASSERT_EQ(N6PciInterfaceStart(adapter_, &resources), STATUS_SUCCESS);
        HalSelectChipByDeviceId(adapter_);
        adapter_->Registry.HwDlyIntEn = 1;
        adapter_->Registry.FWIndexLogCheck = 1;
        adapter_->Registry.AgeoutMsduReport = 300;
    }

    // Builds rings and pools and starts DMA.
    void StartDma() {
        HifPciContext* hif = adapter_->HifPciContext;
        ringsBuilt_ = true;
        ASSERT_EQ(N6PciInitTransmit(hif, true), STATUS_SUCCESS);
        ASSERT_EQ(N6PciInitRecv(hif, true), STATUS_SUCCESS);
        ASSERT_EQ(adapter_->ChipOps.PciXmitStartTxRx(adapter_), STATUS_SUCCESS);
    }

    HifPciContext* Hif() { return adapter_->HifPciContext; }
    sim::Device& Device() { return *device_; }

    std::unique_ptr<os::PciFunction> function_;
    std::unique_ptr<sim::Device> device_;
    bool ringsBuilt_ = false;
};
