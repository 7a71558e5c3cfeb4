// Configuration space of the simulated function: the type-0 header, the
// power-management, MSI and PCI Express capabilities and, in extended space,
// the latency-tolerance and L1 PM substates capabilities. Each byte carries a
// writable mask: writes change only writable bits, as on a real function.
//
//   0x40 power management     0x50 MSI (64-bit)        0x80 PCI Express
//     0x90 Link Control / Status   0xA8 Device Control 2 (bit 10 LTR enable)
//   0x100 vendor-specific     0x108 LTR (0x10C snoop / no-snoop latency)
//   0x110 L1 PM substates (0x114 capabilities, 0x118 control 1, 0x11C control 2)
//   0x400-0xFFF vendor scratch, writable
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "sim/device/chip_models.h"

namespace sim {

namespace cfg {
inline constexpr uint32_t kCommand = 0x04;
inline constexpr uint32_t kBar0 = 0x10;
inline constexpr uint32_t kCapPointer = 0x34;
inline constexpr uint32_t kPmCap = 0x40;
inline constexpr uint32_t kMsiCap = 0x50;
inline constexpr uint32_t kPcieCap = 0x80;
inline constexpr uint32_t kLinkControl = 0x90;
inline constexpr uint32_t kDeviceControl2 = 0xA8;
inline constexpr uint32_t kVendorExtCap = 0x100;
inline constexpr uint32_t kLtrExtCap = 0x108;
inline constexpr uint32_t kLtrLatency = 0x10C;
inline constexpr uint32_t kL1ssExtCap = 0x110;
inline constexpr uint32_t kL1ssControl1 = 0x118;
inline constexpr uint32_t kScratchStart = 0x400;
}  // namespace cfg

class ConfigSpace {
public:
    static constexpr uint32_t kSize = 4096;

    ConfigSpace(const ChipModel& model, uint64_t bar0Physical);

    void Read(uint32_t offset, std::span<uint8_t> out) const;
    void Write(uint32_t offset, std::span<const uint8_t> in);

private:
    void Put(uint32_t offset, uint32_t value, uint32_t writable, uint32_t width = 4);

    std::array<uint8_t, kSize> bytes_{};
    std::array<uint8_t, kSize> writable_{};
};

}  // namespace sim
