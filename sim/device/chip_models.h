// The chip models the simulated adapter can be, and how each lays out its
// register window (BAR0): fixed rows that place a range of chip addresses at a
// window offset, movable remap windows, and window-local registers below.
//
// Older register generation (1 MB window):
//   0x00000-0x7FFFF  fixed rows (table below); offsets no row claims are
//                    window-local registers
//   0x80000-0xFFFFF  512 KB window onto chip (0x80000504 & 0xFFF80000) + offset,
//                    except 0xE0000-0xEFFFF, which shows the 64 KB chip page
//                    selected by bits 0-15 of 0x7C00E260
// Newer register generation (2 MB window):
//   0x10000-0x1FFFF  L1 window onto the 64 KB page (0x7C095000 >> 16) of the
//                    chip bus, reachable pages 0x1800-0x18BF, 0x7000-0x77FF,
//                    0xF000-0xFFFF; bus 0x18000000-0x183FFFFF is the chip's
//                    0x7C000000-0x7C3FFFFF block seen from inside
//   0x40000-0x4FFFF  L2 data window (chip 0x64010000): offset k reaches chip
//                    address (0x7C095004) + k, anywhere
//   other            fixed rows, then window-local registers
#pragma once
#include <cstdint>
#include <span>

namespace sim {

enum class Generation : uint8_t { Older, Newer };

struct MapRow {
    uint32_t chipBase;
    uint32_t barOffset;
    uint32_t size;
};

// What the chip is beyond its registers: what its identification registers
// hold and what its firmware reports about the radio.
struct ChipProfile {
    uint16_t hwVersion;      // low half of the hardware-version register (0x70010200)
    uint32_t revisionWord;   // chip revision register (0x70010020); bit 7: revision A
    uint8_t streams;         // spatial streams in both directions
    bool band6G;             // the firmware reports 6 GHz
    bool bw160;              // the firmware reports 160 MHz channels
    std::span<const uint32_t> calibrationGroups;  // factory-calibration groups held
};

struct ChipModel {
    uint16_t deviceId;
    const char* name;
    Generation generation;
    uint8_t revision;
    uint16_t subsystemId;
    uint32_t bar0Length;
    uint32_t l1ssCapRegister;  // chip address of the L1-substate capability register
    std::span<const MapRow> map;
    ChipProfile profile;
};

// Registers the chip identification reads through the remap windows.
inline constexpr uint32_t kHwVersionRegister = 0x70010200;
inline constexpr uint32_t kChipRevisionRegister = 0x70010020;
inline constexpr uint32_t kRevisionABit = 0x80;

inline constexpr uint16_t kVendorId = 0x1F6B;
inline constexpr uint16_t kSubsystemVendorId = 0x1F6B;

// null for an id no model answers to
const ChipModel* FindChipModel(uint16_t deviceId);
std::span<const ChipModel> AllChipModels();

// ---- where a BAR0 offset lands ----
enum class AccessPath : uint8_t {
    Local,         // a window-local register (no row or window claims the offset)
    Mapped,        // a fixed row
    Window,        // older: the movable 512 KB window
    PcieToChip,    // older: the 64 KB page at 0xE0000
    L1,            // newer: the L1 window
    L2,            // newer: the L2 data window
};
const char* AccessPathName(AccessPath path);

struct RemapState {
    uint32_t window = 0;      // 0x80000504
    uint32_t pcieToChip = 0;  // 0x7C00E260
    uint32_t l1Control = 0;   // 0x7C095000
    uint32_t l2Address = 0;   // 0x7C095004
};

struct Decoded {
    uint32_t address = 0;  // chip address (the offset itself for Local)
    AccessPath path = AccessPath::Local;
    bool refused = false;  // the window points where it cannot reach
};

Decoded DecodeBarOffset(const ChipModel& model, const RemapState& remap, uint32_t offset);

}  // namespace sim
