// The simulated adapter's configuration space, register window decoding
// (fixed rows and remap windows of both generations), ring and scheduler
// registers, reset, device gone, and the ownership handshake register.
#include <gtest/gtest.h>

#include "tests/support/chip_name.h"

#include "os/kernel/clock.h"
#include "sim_rig.h"

namespace {

using simtest::Rig;

constexpr uint16_t kAllIds[] = {0x3A41, 0x3A51, 0x3A42, 0x3A52, 0x3A43, 0x3A44, 0x3A45, 0x3A55};

// Walks a capability list the way a host does and returns the capability's offset.
uint32_t FindCap(os::PciFunction& f, uint8_t id) {
    for (uint32_t at = f.ReadConfig8(0x34), hops = 0; at != 0 && hops < 48; ++hops) {
        if (f.ReadConfig8(at) == id) return at;
        at = f.ReadConfig8(at + 1);
    }
    return 0;
}
uint32_t FindExtCap(os::PciFunction& f, uint16_t id) {
    for (uint32_t at = 0x100, hops = 0; at != 0 && hops < 48; ++hops) {
        const uint32_t header = f.ReadConfig32(at);
        if ((header & 0xFFFF) == id) return at;
        at = header >> 20;
    }
    return 0;
}

class EveryChip : public ::testing::TestWithParam<uint16_t> {};

TEST_P(EveryChip, ConfigSpaceIdentifiesTheModelAndPlacesTheLinkPowerRegisters) {
    Rig rig(GetParam());
    os::PciFunction& f = rig.Function();
    EXPECT_EQ(f.ReadConfig32(0x00), uint32_t{sim::kVendorId} | uint32_t{GetParam()} << 16);
    EXPECT_EQ(f.ReadConfig32(0x08) >> 8, 0x028000u);
    EXPECT_EQ(f.ReadConfig32(0x2C) & 0xFFFF, sim::kSubsystemVendorId);
    EXPECT_NE(f.ReadConfig8(0x06) & 0x10, 0);  // capability list present

    // The offsets the host uses are where the capabilities put them.
    const uint32_t pcie = FindCap(f, 0x10);
    EXPECT_EQ(pcie + 0x10, 0x90u);  // Link Control
    EXPECT_EQ(pcie + 0x28, 0xA8u);  // Device Control 2
    EXPECT_NE(f.ReadConfig32(pcie + 0x24) & (1u << 11), 0u);  // LTR supported
    EXPECT_EQ(FindExtCap(f, 0x18) + 4, 0x10Cu);   // LTR snoop / no-snoop latency
    EXPECT_EQ(FindExtCap(f, 0x1E) + 8, 0x118u);   // L1 PM Substates Control 1
    EXPECT_EQ(f.ReadConfig32(0x114) & 0x1F, 0x1Fu);

    // Read-modify-writes keep read-only bits; writable fields read back.
    const uint32_t link = f.ReadConfig32(0x90);
    f.WriteConfig32(0x90, link | 0x3);
    EXPECT_EQ(f.ReadConfig32(0x90), link | 0x3);  // status half unchanged
    f.WriteConfig32(0xA8, f.ReadConfig32(0xA8) | 1u << 10);
    EXPECT_NE(f.ReadConfig32(0xA8) & (1u << 10), 0u);
    f.WriteConfig32(0x10C, 0x10031003);
    EXPECT_EQ(f.ReadConfig32(0x10C), 0x10031003u);
    f.WriteConfig32(0x118, 0xF);
    EXPECT_EQ(f.ReadConfig32(0x118) & 0xF, 0xFu);
    f.WriteConfig32(0x00, 0x12345678);
    EXPECT_EQ(f.ReadConfig32(0x00) >> 16, GetParam());
    // Vendor scratch (0x494 is the newer chips' whole-chip reset control).
    f.WriteConfig32(0x4A0, 0xA5A5A5A5);
    EXPECT_EQ(f.ReadConfig32(0x4A0), 0xA5A5A5A5u);

    // BAR0 size probe.
    const uint32_t bar = f.ReadConfig32(0x10);
    EXPECT_EQ(bar & 0xF, 0x4u);  // 64-bit memory
    f.WriteConfig32(0x10, 0xFFFFFFFF);
    EXPECT_EQ(~(f.ReadConfig32(0x10) & ~0xFu) + 1, rig.Device().Bar0Length());
    f.WriteConfig32(0x10, bar);
}

TEST_P(EveryChip, RingRegistersReadBackAndAResetClearsThem) {
    Rig rig(GetParam());
    for (uint32_t tx = 0; tx < 2; ++tx) {
        const uint32_t rings = tx ? sim::kTxRingCount : sim::kRxRingCount;
        for (uint32_t n = 0; n < rings; ++n) {
            rig.Write(Rig::RingReg(tx, n, 0), 0x10000000 + n * 0x1000);
            rig.Write(Rig::RingReg(tx, n, 4), 0x00120000 | (100 + n));
            rig.Write(Rig::RingReg(tx, n, 8), 0xF000 | n);  // 12-bit index register
        }
        for (uint32_t n = 0; n < rings; ++n) {
            EXPECT_EQ(rig.Read(Rig::RingReg(tx, n, 0)), 0x10000000 + n * 0x1000);
            EXPECT_EQ(rig.Read(Rig::RingReg(tx, n, 4)), 0x00120000 | (100 + n));
            EXPECT_EQ(rig.Read(Rig::RingReg(tx, n, 8)), n);
            EXPECT_EQ(rig.Read(Rig::RingReg(tx, n, 12)), 0u);
        }
    }
    rig.Write(0x7C024600, 0x01400004);  // prefetch window
    rig.Device().PokeRegister(0x54000120, 0x2);  // DMA-ready mark
    rig.Device().Reset();
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 3, 0)), 0u);
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 3, 4)), 0u);
    EXPECT_EQ(rig.Read(Rig::RingReg(false, 2, 8)), 0u);
    EXPECT_EQ(rig.Read(0x7C024600), 0u);
    EXPECT_EQ(rig.Device().PeekRegister(0x54000120), 0u);
    EXPECT_TRUE(rig.Device().FirmwareOwns());
}

TEST_P(EveryChip, DeviceGoneAnswersAllOnesAndCountsEveryTouch) {
    Rig rig(GetParam());
    rig.Write(simtest::kGlobalConfig, 0x5);
    rig.Device().SetGone(true);
    EXPECT_EQ(rig.Read(simtest::kGlobalConfig), 0xFFFFFFFFu);
    EXPECT_EQ(rig.Window().Read32(0x10), 0xFFFFFFFFu);
    EXPECT_EQ(rig.Function().ReadConfig32(0), 0xFFFFFFFFu);
    rig.Write(simtest::kGlobalConfig, 0);  // vanishes
    EXPECT_EQ(rig.Device().GoneAccessCount(), 4u);
    rig.Device().SetGone(false);
    EXPECT_EQ(rig.Read(simtest::kGlobalConfig), 0x5u);
}

INSTANTIATE_TEST_SUITE_P(Chips, EveryChip, ::testing::ValuesIn(kAllIds),
                         [](const auto& info) { return ChipIdName(info.param); });

// ---- address decoding ----

struct MapCase {
    uint16_t id;
    uint32_t barOffset;
    uint32_t chip;
    sim::AccessPath path;
};

TEST(AddressMap, FixedRowsAndLocalOffsetsReachTheirRegisters) {
    const MapCase cases[] = {
        {0x3A41, 0x04208, 0x7C024208, sim::AccessPath::Mapped},  // DMA engine
        {0x3A41, 0x04224, 0x7C024224, sim::AccessPath::Mapped},
        {0x3A41, 0x10188, 0x74030188, sim::AccessPath::Mapped},  // PCIe MAC
        {0x3A43, 0x200F0, 0x7C0600F0, sim::AccessPath::Mapped},  // ownership page
        {0x3A42, 0x3E260, 0x7C00E260, sim::AccessPath::Mapped},
        {0x3A44, 0x50504, 0x80000504, sim::AccessPath::Mapped},  // window remap register
        {0x3A41, 0x60120, 0x54000120, sim::AccessPath::Mapped},  // DMA-ready mark
        {0x3A41, 0x40444, 0x40444, sim::AccessPath::Local},
        {0x3A45, 0x04208, 0x7C024208, sim::AccessPath::Mapped},
        {0x3A45, 0xF01A4, 0x740301A4, sim::AccessPath::Mapped},
        {0x3A55, 0x56554, 0x70026554, sim::AccessPath::Mapped},  // infrastructure
        {0x3A45, 0x5842C, 0x7002842C, sim::AccessPath::Mapped},
        {0x3A45, 0x35000, 0x7C095000, sim::AccessPath::Mapped},  // L1 remap control
        {0x3A45, 0xD7038, 0xD7038, sim::AccessPath::Local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " bar 0x" << c.barOffset);
        Rig rig(c.id);
        rig.Window().Write32(c.barOffset, 0x12345670);
        EXPECT_EQ(rig.Device().PeekRegister(c.chip), 0x12345670u);
        EXPECT_EQ(rig.Window().Read32(c.barOffset), 0x12345670u);
        const auto log = rig.Device().AccessLog();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_TRUE(log[0].write);
        EXPECT_EQ(log[0].address, c.chip);
        EXPECT_EQ(log[0].path, c.path);
        EXPECT_FALSE(log[1].write);
        EXPECT_EQ(log[1].value, 0x12345670u);
    }
}

TEST(AddressMap, OlderWindowsFollowTheirRemapRegisters) {
    Rig rig(0x3A42);
    auto& w = rig.Window();
    // 512 KB window: base 0x82080000 puts chip 0x820C0094 at offset 0xC0094.
    w.Write32(0x50504, 0x820C0094 & 0xFFF80000);
    rig.Device().PokeRegister(0x820C0094, 0x11112222);
    EXPECT_EQ(w.Read32(0xC0094), 0x11112222u);
    w.Write32(0x80000, 0x33);
    EXPECT_EQ(rig.Device().PeekRegister(0x82080000), 0x33u);
    // Moving the window moves what the same offset reaches.
    w.Write32(0x50504, 0x7C000000);
    EXPECT_EQ(w.Read32(0xC0094), 0u);
    EXPECT_EQ(rig.Device().AccessLog().back().address, 0x7C040094u);

    // The PCIe-to-chip page at 0xE0000 shows the page in bits 0-15 of 0x7C00E260.
    EXPECT_EQ(w.Read32(0x3E260), 0x18001806u);  // reset value
    w.Write32(0x3E260, 0x18007001);
    rig.Device().PokeRegister(0x70010200, 0x8A01);
    EXPECT_EQ(w.Read32(0xE0200), 0x8A01u);
    const auto last = rig.Device().AccessLog().back();
    EXPECT_EQ(last.path, sim::AccessPath::PcieToChip);
    EXPECT_EQ(last.address, 0x70010200u);
}

TEST(AddressMap, AWholeChipResetPutsTheL1PageBackToItsResetValue) {
    Rig rig(0x3A45);
    auto& w = rig.Window();
    auto& dev = rig.Device();
    w.Write32(0x35000, 0x70011840);
    dev.PokeRegister(0x70010200, 0xABCD);
    ASSERT_EQ(w.Read32(0x10200), 0xABCDu);
    const uint8_t reset = 1;
    dev.ConfigWrite(0x494, {&reset, 1});
    EXPECT_EQ(w.Read32(0x35000), 0u);
    // The same offset no longer reaches the page the host chose before.
    w.Read32(0x10200);
    EXPECT_NE(dev.AccessLog().back().address, 0x70010200u);
}

TEST(AddressMap, NewerL1AndL2WindowsReachTheIntendedRegistersAndRefuseTheRest) {
    Rig rig(0x3A45);
    auto& w = rig.Window();
    auto& dev = rig.Device();
    // L1: page from bits 16-31 of 0x7C095000 at offset 0x10000.
    w.Write32(0x35000, 0x70011840);
    dev.PokeRegister(0x70010200, 0x0000ABCD);
    EXPECT_EQ(w.Read32(0x10200), 0x0000ABCDu);
    EXPECT_EQ(dev.AccessLog().back().path, sim::AccessPath::L1);
    // The chip's own DMA block seen from inside: bus 0x1802xxxx is 0x7C02xxxx.
    w.Write32(0x35000, (0x7C024208 - 0x64000000) & 0xFFFF0000);
    w.Write32(0x14208, 0x4);
    EXPECT_EQ(dev.PeekRegister(0x7C024208), 0x4u);
    EXPECT_EQ(dev.AccessLog().back().address, 0x7C024208u);

    // L2: offset k of the data window reaches (0x7C095004) + k.
    w.Write32(0x35004, 0x54000120);
    w.Write32(0x40000, 0x2);
    w.Write32(0x40004, 0x77);
    EXPECT_EQ(dev.PeekRegister(0x54000120), 0x2u);
    EXPECT_EQ(dev.PeekRegister(0x54000124), 0x77u);
    EXPECT_EQ(dev.AccessLog().back().path, sim::AccessPath::L2);
    w.Write32(0x35004, 0x820C0000);
    dev.PokeRegister(0x820C0094, 0x5151);
    EXPECT_EQ(w.Read32(0x40094), 0x5151u);

    // An L1 page outside the ranges the L1 window reaches is refused.
    w.Write32(0x35000, 0x20000000);
    dev.PokeRegister(0x20000010, 0x99);
    EXPECT_EQ(w.Read32(0x10010), 0u);
    w.Write32(0x10010, 0x42);
    EXPECT_EQ(dev.PeekRegister(0x20000010), 0x99u);
    const auto log = dev.AccessLog();
    EXPECT_TRUE(log.back().refused);
    const auto faults = dev.Faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].kind, sim::FaultKind::WindowRefused);
    EXPECT_EQ(faults[0].value, 0x20000010u);
}

// ---- register behaviour ----

TEST(Registers, IndexResetsSchedulerFieldsAndBusyBits) {
    Rig rig(0x3A41);
    auto& dev = rig.Device();
    dev.PokeRegister(Rig::RingReg(true, 2, 12), 5);
    dev.PokeRegister(Rig::RingReg(true, 17, 12), 7);
    dev.PokeRegister(Rig::RingReg(false, 4, 12), 9);
    rig.Write(Rig::RingReg(true, 2, 8), 6);
    rig.Write(0x7C02420C, 1u << 2);  // TX ring 2 only
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 2, 12)), 0u);
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 2, 8)), 6u);  // CPU index is the host's
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 17, 12)), 7u);
    rig.Write(0x7C024280, 0xFFFFFFFF);
    EXPECT_EQ(rig.Read(Rig::RingReg(false, 4, 12)), 0u);

    // Quota registers hold 12-bit minimum and maximum fields.
    rig.Write(0x7C026020 + 4 * 3, 0xFFFFFFFF);
    EXPECT_EQ(rig.Read(0x7C026020 + 4 * 3), 0x0FFF0FFFu);
    rig.Write(0x7C026010, 0xFFFFFFFF);
    EXPECT_EQ(rig.Read(0x7C026010), 0xFFFF0000u);
    rig.Write(0x7C026064, 0x000000F0);  // queue 9's group field
    EXPECT_EQ(rig.Read(0x7C026064), 0xF0u);

    // Busy bits 1 and 3 belong to the device.
    rig.Write(simtest::kGlobalConfig, 0xF);
    EXPECT_EQ(rig.Read(simtest::kGlobalConfig), 0x5u);
    dev.SetBusyStuck(true);
    EXPECT_EQ(rig.Read(simtest::kGlobalConfig), 0xFu);
    EXPECT_EQ(rig.Read(0x7C024000), 0xAu);  // older generation's idle register
    dev.SetBusyStuck(false);
    EXPECT_EQ(rig.Read(0x7C024000), 0u);
}

TEST(Registers, OwnershipIsGrantedAfterItsLatencyOnTheVirtualClock) {
    Rig rig(0x3A45);
    auto& w = rig.Window();
    constexpr uint32_t kOwn = 0x20010;
    auto& dev = rig.Device();
    EXPECT_EQ(w.Read32(kOwn) & 4, 4u);  // firmware owns after reset
    dev.SetOwnershipLatency(1500 * os::Clock::kTicksPerMs);
    w.Write32(kOwn, 2);
    os::Clock::AdvanceMs(1499);
    w.Write32(kOwn, 2);  // a repeated request does not restart the wait
    EXPECT_EQ(w.Read32(kOwn) & 4, 4u);
    os::Clock::AdvanceMs(1);
    EXPECT_EQ(w.Read32(kOwn) & 4, 0u);
    EXPECT_FALSE(dev.FirmwareOwns());
    w.Write32(kOwn, 1);
    EXPECT_EQ(w.Read32(kOwn) & 4, 4u);

    dev.SetOwnershipNeverAnswers(true);
    w.Write32(kOwn, 2);
    os::Clock::AdvanceMs(10'000);
    EXPECT_EQ(w.Read32(kOwn) & 4, 4u);
    dev.SetOwnershipNeverAnswers(false);
    EXPECT_EQ(w.Read32(kOwn) & 4, 0u);  // the pending request is finally granted
}

TEST(Registers, PcieMacLinkPowerRegisters) {
    Rig rig(0x3A43);
    auto& w = rig.Window();
    rig.Device().SetPlatformL1ssStatus(0x3000, 0x4);
    EXPECT_EQ(w.Read32(0x10150), 0x3000u);
    EXPECT_EQ(w.Read32(0x11118), 0x4u);
    w.Write32(0x10150, 0);  // read-only platform answer
    EXPECT_EQ(w.Read32(0x10150), 0x3000u);
    w.Write32(0x10D04, w.Read32(0x10D04) | 3);  // Wren's L1-substate capability register
    EXPECT_EQ(rig.Device().PeekRegister(rig.Device().Model().l1ssCapRegister), 3u);
    w.Write32(0x101A4, 0x90019001);
    EXPECT_EQ(rig.Device().PeekRegister(0x740301A4), 0x90019001u);
}

}  // namespace
