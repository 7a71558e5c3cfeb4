// A simulated adapter in a stand-in PCI slot, ready for the driver to open:
// the PCI function, the device of a chip model with its engine thread, the
// firmware model behind it, and the firmware images in the drivers
// directory. Binding attaches the function to a miniport adapter handle the
// way the bus would hand the driver its resources.
#pragma once
#include <memory>

#include "os/ndis/ndis_pci.h"
#include "os/pci/pci.h"
#include "sim/device/device.h"
#include "sim/firmware/firmware.h"

namespace sim {

class SimSlot {
public:
    explicit SimSlot(uint16_t deviceId, fw::FirmwareConfig config = {})
        : function_(std::make_unique<os::PciFunction>()),
          device_(std::make_unique<Device>(*function_, *FindChipModel(deviceId),
                                           DeviceOptions{true})),
          firmware_(std::make_unique<fw::Firmware>(*device_, config)) {
        imagesWritten_ = fw::WriteImagesToDriversDirectory(firmware_->Images());
    }
    ~SimSlot() { Unbind(); }
    SimSlot(const SimSlot&) = delete;
    SimSlot& operator=(const SimSlot&) = delete;

    bool ImagesWritten() const { return imagesWritten_; }
    void Bind(NDIS_HANDLE handle) {
        handle_ = handle;
        NdisBindPciFunction(handle, function_.get());
    }
    void Unbind() {
        if (handle_ != nullptr) NdisUnbindPciFunction(handle_);
        handle_ = nullptr;
    }
    Device& Dev() { return *device_; }
    fw::Firmware& Fw() { return *firmware_; }

private:
    std::unique_ptr<os::PciFunction> function_;
    std::unique_ptr<Device> device_;
    std::unique_ptr<fw::Firmware> firmware_;
    NDIS_HANDLE handle_ = nullptr;
    bool imagesWritten_ = false;
};

}  // namespace sim
