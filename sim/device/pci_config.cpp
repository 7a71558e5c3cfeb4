#include "sim/device/pci_config.h"

#include <algorithm>

namespace sim {

ConfigSpace::ConfigSpace(const ChipModel& model, uint64_t bar0Physical) {
    using namespace cfg;
    // Type-0 header.
    Put(0x00, uint32_t{kVendorId} | uint32_t{model.deviceId} << 16, 0);
    Put(kCommand, 0x0010'0000, 0x0000'0547);  // status: capability list; command writable
    Put(0x08, 0x0280'0000 | model.revision, 0);  // network controller, other
    Put(0x0C, 0, 0x0000'00FF);                    // cache line size
    // BAR0: 64-bit non-prefetchable memory; size probing through the writable mask.
    Put(kBar0, static_cast<uint32_t>(bar0Physical) | 0x4, ~(model.bar0Length - 1) & ~0xFu);
    Put(kBar0 + 4, static_cast<uint32_t>(bar0Physical >> 32), 0xFFFF'FFFF);
    Put(0x2C, uint32_t{kSubsystemVendorId} | uint32_t{model.subsystemId} << 16, 0);
    Put(kCapPointer, kPmCap, 0);
    Put(0x3C, 0x0000'0100, 0x0000'00FF);  // interrupt pin A, line writable

    // Power management: version 3; PMCSR power state and PME enable writable.
    Put(kPmCap, 0x0003'0000 | kMsiCap << 8 | 0x01, 0);
    Put(kPmCap + 4, 0, 0x0000'0103);
    // MSI, 64-bit address, one vector: enable and multiple-message enable writable.
    Put(kMsiCap, 0x0080'0000 | kPcieCap << 8 | 0x05, 0x0071'0000);
    Put(kMsiCap + 4, 0, 0xFFFF'FFFC);
    Put(kMsiCap + 8, 0, 0xFFFF'FFFF);
    Put(kMsiCap + 12, 0, 0x0000'FFFF);
    // PCI Express capability, version 2, endpoint.
    Put(kPcieCap, 0x0002'0000 | 0x10, 0);
    Put(kPcieCap + 0x04, 0x0000'8001, 0);  // device capabilities: 256-byte payload
    Put(kPcieCap + 0x08, 0x0000'2810, 0x0000'7CFF);  // device control
    // Link capabilities: 5 GT/s, x1, ASPM L0s and L1, L1 exit latency 64 us.
    Put(kPcieCap + 0x0C, 0x0043'6C12, 0);
    // Link control (ASPM bits 0-1, common clock, clock PM) / status (5 GT/s x1).
    Put(kLinkControl, 0x1012'0000, 0x0000'01CB);
    Put(kPcieCap + 0x24, 0x0000'0810, 0);  // device capabilities 2: LTR supported
    Put(kDeviceControl2, 0, 0x0000'041F);  // completion time-out, LTR enable (bit 10)
    Put(kPcieCap + 0x2C, 0x0000'0006, 0);  // link capabilities 2: 2.5 and 5 GT/s
    Put(kPcieCap + 0x30, 0x0000'0002, 0x0000'000F);

    // Extended capabilities.
    Put(kVendorExtCap, 0x000B | 1u << 16 | kLtrExtCap << 20, 0);
    Put(kVendorExtCap + 4, 8u << 20, 0);
    Put(kLtrExtCap, 0x0018 | 1u << 16 | kL1ssExtCap << 20, 0);
    Put(kLtrLatency, 0, 0x1FFF'1FFF);
    Put(kL1ssExtCap, 0x001E | 1u << 16, 0);
    // L1 substates supported: PCI-PM L1.2/L1.1, ASPM L1.2/L1.1, L1 PM substates;
    // common-mode restore 40 us, power-on 50 us.
    Put(kL1ssExtCap + 4, 0x0029'281F, 0);
    Put(kL1ssControl1, 0, 0xE3FF'FF0F);
    Put(kL1ssExtCap + 0xC, 0, 0x0000'00FB);

    std::fill(writable_.begin() + cfg::kScratchStart, writable_.end(), uint8_t{0xFF});
}

void ConfigSpace::Put(uint32_t offset, uint32_t value, uint32_t writable, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) {
        bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        writable_[offset + i] = static_cast<uint8_t>(writable >> (8 * i));
    }
}

void ConfigSpace::Read(uint32_t offset, std::span<uint8_t> out) const {
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = offset + i < kSize ? bytes_[offset + i] : 0xFF;
    }
}

void ConfigSpace::Write(uint32_t offset, std::span<const uint8_t> in) {
    for (size_t i = 0; i < in.size() && offset + i < kSize; ++i) {
        uint8_t& b = bytes_[offset + i];
        const uint8_t mask = writable_[offset + i];
        b = static_cast<uint8_t>((b & ~mask) | (in[i] & mask));
    }
}

}  // namespace sim
