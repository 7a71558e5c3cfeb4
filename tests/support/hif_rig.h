// An adapter whose host interface runs against a simulated device in a
// stand-in PCI slot: the function is bound to the adapter's handle, the
// interface started, the chip profile selected and, on request, the rings
// and pools built and DMA started. The device's engine runs only when a
// test steps it, unless it is plugged with its engine thread. Tear-down
// releases everything before the adapter goes. The rig stands on any fixture
// that provides the loaded adapter.
#pragma once
#include <memory>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/ndis/ndis_pci.h"
#include "sim/device/device.h"
#include "sim/firmware/slot.h"
#include "tests/support/adapter_fixture.h"

template <class Base>
class HifRigOn : public Base {
protected:
    void TearDown() override {
        if (this->adapter_ != nullptr && this->adapter_->HifPciContext != nullptr) {
            HifPciContext* hif = this->adapter_->HifPciContext;
            if (ringsBuilt_) {
                N6PciFreeRecv(hif);
                N6PciFreeTransmit(hif);
            }
            N6PciInterfaceStop(this->adapter_);
            NdisUnbindPciFunction(this->host_.MiniportAdapterHandle());
        }
        if (device_ != nullptr && !deviceFaultsExpected_) {
            EXPECT_EQ(sim::DescribeFindings(device_.get(), nullptr), "");
        }
        device_.reset();
        function_.reset();
        Base::TearDown();
    }

    // Plugs a device of the given id in and starts the interface; the
    // device's engine runs on its own thread only when asked for.
    void Plug(uint16_t deviceId, uint64_t busBase = os::DmaSpace::kDefaultBusBase,
              bool engineThread = false) {
        function_ = std::make_unique<os::PciFunction>();
        function_->Dma().SetBusAddressBase(busBase);
        device_ = std::make_unique<sim::Device>(*function_, *sim::FindChipModel(deviceId),
                                                sim::DeviceOptions{engineThread});
        NdisBindPciFunction(this->host_.MiniportAdapterHandle(), function_.get());
        NDIS_RESOURCE_LIST resources;
        NdisMQueryAdapterResources(this->host_.MiniportAdapterHandle(), &resources);
        ASSERT_EQ(N6PciInterfaceStart(this->adapter_, &resources), STATUS_SUCCESS);
        HalSelectChipByDeviceId(this->adapter_);
        this->adapter_->Registry.HwDlyIntEn = 1;
        this->adapter_->Registry.FWIndexLogCheck = 1;
        this->adapter_->Registry.AgeoutMsduReport = 300;
        // The registry default: received buffers wait in their process queue
        // for the ring's thread (not started here) instead of being
        // dispatched in the caller.
        this->adapter_->Registry.TxRxThreadMode = 1;
    }

    // Builds rings and pools and starts DMA.
    void StartDma() {
        HifPciContext* hif = this->adapter_->HifPciContext;
        ringsBuilt_ = true;
        ASSERT_EQ(N6PciInitTransmit(hif, true), STATUS_SUCCESS);
        ASSERT_EQ(N6PciInitRecv(hif, true), STATUS_SUCCESS);
        ASSERT_EQ(this->adapter_->ChipOps.PciXmitStartTxRx(this->adapter_), STATUS_SUCCESS);
    }

    HifPciContext* Hif() { return this->adapter_->HifPciContext; }
    sim::Device& Device() { return *device_; }

    std::unique_ptr<os::PciFunction> function_;
    std::unique_ptr<sim::Device> device_;
    bool ringsBuilt_ = false;
    // A test that provokes device faults on purpose says so; any other
    // fault left at teardown fails the test.
    bool deviceFaultsExpected_ = false;
};

using HifRig = HifRigOn<AdapterFixture>;
