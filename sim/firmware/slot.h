// A simulated adapter in a stand-in PCI slot, ready for the driver to open:
// the PCI function, the device of a chip model with its engine thread, the
// firmware model behind it, and the firmware images in the drivers
// directory. Binding attaches the function to a miniport adapter handle the
// way the bus would hand the driver its resources.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "os/ndis/ndis_pci.h"
#include "os/pci/pci.h"
#include "sim/device/device.h"
#include "sim/firmware/firmware.h"

namespace sim {

// What the chip found wrong in what the host did: its device faults and its
// firmware's errors, one line each; empty when there are none. Fixtures fail
// a test that leaves any it did not ask for, and the scenario runner reports
// them.
inline std::string DescribeFindings(const Device* device, const fw::Firmware* firmware) {
    std::string out;
    char line[64];
    if (device != nullptr) {
        for (const DeviceFault& f : device->Faults()) {
            out += std::string("device fault (") + FaultKindName(f.kind) + "): " + f.text + "\n";
        }
    }
    if (firmware != nullptr) {
        for (const fw::FirmwareError& e : firmware->Errors()) {
            snprintf(line, sizeof(line), "firmware error (%s, command 0x%02x): ",
                     fw::ErrorKindName(e.kind), e.commandId);
            out += line + e.text + "\n";
        }
    }
    return out;
}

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
    // The function NDIS reports as the adapter's device and the one below
    // it: where the platform's ACPI answers for the adapter are installed.
    os::PciFunction& Function() { return *function_; }
    fw::Firmware& Fw() { return *firmware_; }
    std::string Findings() const { return DescribeFindings(device_.get(), firmware_.get()); }

private:
    std::unique_ptr<os::PciFunction> function_;
    std::unique_ptr<Device> device_;
    std::unique_ptr<fw::Firmware> firmware_;
    NDIS_HANDLE handle_ = nullptr;
    bool imagesWritten_ = false;
};

}  // namespace sim
