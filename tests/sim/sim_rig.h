// A simulated adapter in a stand-in PCI slot with its register window mapped,
// and a small host-side ring writer. The writer plays the driver's part with
// its own descriptor offsets (not the device's), so that a layout mistake on
// either side fails instead of cancelling out.
#pragma once
#include <cstring>
#include <memory>
#include <vector>

#include "os/pci/dma.h"
#include "os/pci/pci.h"
#include "sim/device/chip_models.h"
#include "sim/device/device.h"

namespace simtest {

// Host-side view of the register layout the device documents.
inline constexpr uint32_t kDmaBlockChip = 0x7C020000;  // at BAR offset 0 on both generations
inline constexpr uint32_t kGlobalConfig = 0x7C024208;
inline constexpr uint32_t kTxRingRegs = 0x7C024300;
inline constexpr uint32_t kRxRingRegs = 0x7C024500;
inline constexpr uint32_t kTxRxEnable = 0x5;

inline bool IsNewer(uint16_t id) { return id == 0x3A45 || id == 0x3A55; }

class Rig {
public:
    explicit Rig(uint16_t deviceId, bool engineThread = false)
        : device_(std::make_unique<sim::Device>(function_, *sim::FindChipModel(deviceId),
                                                sim::DeviceOptions{engineThread})),
          newer_(IsNewer(deviceId)) {
        window_ = function_.MapRegisterWindow(os::PciFunction::kBar0PhysicalAddress,
                                              device_->Bar0Length());
    }
    ~Rig() {
        if (window_ != nullptr) function_.UnmapRegisterWindow(window_);
    }

    os::PciFunction& Function() { return function_; }
    sim::Device& Device() { return *device_; }
    os::RegisterWindow& Window() { return *window_; }
    bool Newer() const { return newer_; }

    // Registers of the DMA block, by chip address.
    uint32_t Read(uint32_t chip) { return window_->Read32(chip - kDmaBlockChip); }
    void Write(uint32_t chip, uint32_t value) { window_->Write32(chip - kDmaBlockChip, value); }

    static uint32_t RingReg(bool tx, uint32_t ring, uint32_t reg) {
        return (tx ? kTxRingRegs : kRxRingRegs) + 16 * ring + reg;
    }

private:
    os::PciFunction function_;  // outlives the device
    std::unique_ptr<sim::Device> device_;
    os::RegisterWindow* window_ = nullptr;
    bool newer_;
};

// One descriptor ring with one buffer per slot, in host common buffers.
class HostRing {
public:
    HostRing(os::DmaSpace& dma, uint32_t count, uint32_t bufferSize)
        : count_(count),
          bufferSize_(bufferSize),
          descriptors_(dma, count * 16),
          buffers_(dma, count * bufferSize) {
        std::memset(descriptors_.Bytes().data(), 0, descriptors_.Length());
    }

    uint32_t Count() const { return count_; }
    uint64_t BaseBus() const { return descriptors_.BusAddress(); }
    uint64_t BufferBus(uint32_t i) const { return buffers_.BusAddress() + uint64_t{i} * bufferSize_; }
    uint8_t* Buffer(uint32_t i) { return buffers_.Bytes().data() + size_t{i} * bufferSize_; }

    // Layout: +0 buffer address low, +4 control (length bits 16-29, bit 30
    // last segment, bit 31 done), +8 second pointer, +12 u16 address bits 32-47.
    void Set(uint32_t i, uint64_t bus, uint32_t length, bool last, bool done = false) {
        uint8_t* d = descriptors_.Bytes().data() + size_t{i} * 16;
        Put32(d, static_cast<uint32_t>(bus));
        Put32(d + 4, (length & 0x3FFF) << 16 | (last ? 1u << 30 : 0) | (done ? 1u << 31 : 0));
        Put32(d + 8, 0);
        Put32(d + 12, static_cast<uint32_t>(bus >> 32) & 0xFFFF);
    }
    void SetOwnBuffer(uint32_t i, uint32_t length, bool last = true) {
        Set(i, BufferBus(i), length, last);
    }
    // Sets bits of descriptor word w (0-3) as a faulty host would.
    void Or32(uint32_t i, uint32_t w, uint32_t bits) {
        uint8_t* d = descriptors_.Bytes().data() + size_t{i} * 16 + w * 4;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= uint32_t{d[k]} << (8 * k);
        Put32(d, v | bits);
    }
    uint32_t Control(uint32_t i) {
        const uint8_t* d = descriptors_.Bytes().data() + size_t{i} * 16;
        return uint32_t{d[4]} | uint32_t{d[5]} << 8 | uint32_t{d[6]} << 16 | uint32_t{d[7]} << 24;
    }
    static uint32_t Length(uint32_t control) { return (control >> 16) & 0x3FFF; }
    static bool Last(uint32_t control) { return (control >> 30) & 1; }
    static bool Done(uint32_t control) { return control >> 31; }

    // Programs the ring's registers the way the host does at DMA start.
    void Program(Rig& rig, bool tx, uint32_t ring, uint32_t cpuIndex) {
        const uint32_t high = static_cast<uint32_t>(BaseBus() >> 32) & 0xFFFF;
        rig.Write(Rig::RingReg(tx, ring, 0), static_cast<uint32_t>(BaseBus()));
        rig.Write(Rig::RingReg(tx, ring, 8), cpuIndex);
        rig.Write(Rig::RingReg(tx, ring, 4), rig.Newer() ? high << 16 | count_ : count_);
    }

private:
    static void Put32(uint8_t* p, uint32_t v) {
        for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
    }
    uint32_t count_;
    uint32_t bufferSize_;
    os::CommonBuffer descriptors_;
    os::CommonBuffer buffers_;
};

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

}  // namespace simtest
