/*
 * Holds the constant table of chip models and translates a BAR0 offset into a chip address. The
 * decoder tries the movable windows of the model's generation first, then the fixed rows, and
 * otherwise treats the offset as a window-local register. It keeps no state: the remap values come
 * in as an argument, so one offset can reach another address once the host rewrites a remap
 * register.
 */
#include "sim/device/chip_models.h"

#include "sim/device/wire.h"

namespace sim {
namespace {

// Each row gives chip base, window offset and size. Offset 0x10004 falls in the second row and
// becomes 0x74030004; offset 0x40000 falls in none and stays window-local.
constexpr MapRow kOlderMap[] = {
    {0x7C020000, 0x00000, 0x10000},  // DMA engine, host interrupt, DMA scheduler
    {0x74030000, 0x10000, 0x10000},  // PCIe MAC
    {0x7C060000, 0x20000, 0x10000},  // ownership and low-power control
    {0x7C000000, 0x30000, 0x10000},  // connectivity configuration, PCIe-to-chip remap
    {0x80000000, 0x50000, 0x01000},  // window remap register
    {0x54000000, 0x60000, 0x01000},  // host mailbox, DMA-ready mark
};

// No row covers 0x10000-0x1FFFF, because the L1 window answers there before the rows are searched.
constexpr MapRow kNewerMap[] = {
    {0x7C020000, 0x00000, 0x10000},  // DMA engine, host interrupt, DMA scheduler
    {0x7C060000, 0x20000, 0x10000},  // ownership and low-power control
    {0x7C090000, 0x30000, 0x10000},  // L1 remap control, L2 address
    {0x64010000, 0x40000, 0x10000},  // L2 data window
    {0x70020000, 0x50000, 0x10000},  // infrastructure
    {0x74030000, 0xF0000, 0x10000},  // PCIe MAC
};

constexpr uint32_t kOlderBar = 0x100000;
constexpr uint32_t kNewerBar = 0x200000;
constexpr uint32_t kL1ssCapA = 0x740303C4;
constexpr uint32_t kL1ssCapB = 0x74030D04;

// Factory-calibration groups each chip's firmware holds.
constexpr uint32_t kOspreyCal[] = {100, 101, 102, 200, 204, 214};
constexpr uint32_t kHeronCal[] = {100, 101, 102, 200, 208, 216};
constexpr uint32_t kKestrelCal[] = {100, 101, 200, 208};

// Only the chips whose driver may offer 6 GHz report it; the widest channel
// follows each chip's radio.
constexpr ChipProfile kOspreyProfile{0x6C10, 0x10, 2, true, false, kOspreyCal};
constexpr ChipProfile kHeronProfile{0x6C20, 0x20, 2, true, true, kHeronCal};
constexpr ChipProfile kWrenProfile{0x6C30, 0x30, 2, true, true, {}};
constexpr ChipProfile kFinchProfile{0x6C18, 0x90, 2, false, false, kOspreyCal};
constexpr ChipProfile kKestrelProfile{0x7A10, 0x11, 2, false, true, kKestrelCal};

// Each variant shares its map and profile with its base model and differs in device id, name and
// subsystem id. The map spans point at the constant arrays above, so they stay valid for the whole
// run.
constexpr ChipModel kModels[] = {
    {0x3A41, "Osprey", Generation::Older, 0x01, 0x0041, kOlderBar, kL1ssCapA, kOlderMap,
     kOspreyProfile},
    {0x3A51, "Osprey (variant)", Generation::Older, 0x01, 0x0051, kOlderBar, kL1ssCapA, kOlderMap,
     kOspreyProfile},
    {0x3A42, "Heron", Generation::Older, 0x01, 0x0042, kOlderBar, kL1ssCapA, kOlderMap,
     kHeronProfile},
    {0x3A52, "Heron (variant)", Generation::Older, 0x01, 0x0052, kOlderBar, kL1ssCapA, kOlderMap,
     kHeronProfile},
    {0x3A43, "Wren", Generation::Older, 0x01, 0x0043, kOlderBar, kL1ssCapB, kOlderMap,
     kWrenProfile},
    {0x3A44, "Finch", Generation::Older, 0x01, 0x0044, kOlderBar, kL1ssCapA, kOlderMap,
     kFinchProfile},
    {0x3A45, "Kestrel", Generation::Newer, 0x01, 0x0045, kNewerBar, kL1ssCapB, kNewerMap,
     kKestrelProfile},
    {0x3A55, "Kestrel (variant)", Generation::Newer, 0x01, 0x0055, kNewerBar, kL1ssCapB,
     kNewerMap, kKestrelProfile},
};

constexpr uint32_t kWindowBar = 0x80000;
constexpr uint32_t kWindowMask = 0xFFF80000;
constexpr uint32_t kPcieToChipBar = 0xE0000;
constexpr uint32_t kL1Bar = 0x10000;
constexpr uint32_t kPage = 0x10000;

// The chip's own 0x7C000000 block appears on its internal bus at 0x18000000.
constexpr uint32_t kInnerAliasBase = 0x18000000;
constexpr uint32_t kInnerAliasSize = 0x00400000;
constexpr uint32_t kHostAliasDelta = 0x64000000;

bool L1Reachable(uint32_t bus) {
    return (bus >= 0x18000000 && bus <= 0x18BFFFFF) || (bus >= 0x70000000 && bus <= 0x77FFFFFF) ||
           bus >= 0xF0000000;
}

uint32_t Canonical(uint32_t bus) {
    // The first test keeps the subtraction from wrapping below the base. Bus address 0x18001234
    // becomes 0x7C001234.
    if (bus >= kInnerAliasBase && bus - kInnerAliasBase < kInnerAliasSize) {
        return bus + kHostAliasDelta;
    }
    return bus;
}

bool InRow(const MapRow& row, uint32_t offset) {
    // Comparing the distance into the row with its size avoids forming an end address that could
    // overflow.
    return offset >= row.barOffset && offset - row.barOffset < row.size;
}

}  // namespace

const ChipModel* FindChipModel(uint16_t deviceId) {
    for (const auto& m : kModels) {
        if (m.deviceId == deviceId) return &m;
    }
    return nullptr;
}

std::span<const ChipModel> AllChipModels() { return kModels; }

const char* AccessPathName(AccessPath path) {
    switch (path) {
        case AccessPath::Local: return "local";
        case AccessPath::Mapped: return "mapped";
        case AccessPath::Window: return "window";
        case AccessPath::PcieToChip: return "pcie-to-chip";
        case AccessPath::L1: return "L1";
        case AccessPath::L2: return "L2";
    }
    return "?";
}

Decoded DecodeBarOffset(const ChipModel& model, const RemapState& remap, uint32_t offset) {
    Decoded d{offset, AccessPath::Local, false};
    if (model.generation == Generation::Older) {
        // This page lies inside the 512 KB window, so it must be tested first or the window would
        // claim it. With a remap value of 0x18001806, offset 0xE0010 gives 0x18060010.
        if (offset >= kPcieToChipBar && offset - kPcieToChipBar < kPage) {
            d.address = ((remap.pcieToChip & 0xFFFF) << 16) | (offset - kPcieToChipBar);
            d.path = AccessPath::PcieToChip;
            return d;
        }
        if (offset >= kWindowBar) {
            // A remap value of 0x7C012345 is cut down to 0x7C000000, so offset 0x81000 reaches
            // 0x7C001000.
            d.address = (remap.window & kWindowMask) + (offset - kWindowBar);
            d.path = AccessPath::Window;
            return d;
        }
    } else if (offset >= kL1Bar && offset - kL1Bar < kPage) {
        const uint32_t bus = (remap.l1Control & 0xFFFF0000) | (offset - kL1Bar);
        d.path = AccessPath::L1;
        d.address = Canonical(bus);
        // Reach is judged on the bus address, before the alias is translated. Bus 0x18020004 is
        // reachable, while its translated form 0x7C020004 lies outside the reachable ranges and
        // would be refused.
        d.refused = !L1Reachable(bus);
        return d;
    }
    for (const auto& row : model.map) {
        if (InRow(row, offset)) {
            d.address = row.chipBase + (offset - row.barOffset);
            d.path = AccessPath::Mapped;
            break;
        }
    }
    // The fixed row has already turned the offset into an address in the data window; here that
    // address is replaced by the one it shows. With l2Address 0x18000000, offset 0x40010 becomes
    // 0x64010010, then 0x18000010, and finally 0x7C000010.
    if (model.generation == Generation::Newer && d.path == AccessPath::Mapped &&
        d.address >= reg::kL2DataWindow && d.address - reg::kL2DataWindow < kPage) {
        d.address = Canonical(remap.l2Address + (d.address - reg::kL2DataWindow));
        d.path = AccessPath::L2;
    }
    return d;
}

}  // namespace sim
