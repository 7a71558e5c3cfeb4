// The simulated adapter's interrupt block: write-1-to-clear status
// registers, the enable masks of both generations, a bit set while masked
// raising once unmasked, the ring-done bits of the DMA engine, and the
// choice between the line and an MSI message.
#include <gtest/gtest.h>

#include "sim/device/wire.h"
#include "sim_rig.h"

namespace {

using simtest::HostRing;
using simtest::Rig;
namespace reg = sim::reg;

constexpr uint32_t kOlderMask = 0x2CC0000D;

// Chip address to BAR offset through the device's own fixed rows.
uint32_t Offset(Rig& rig, uint32_t chip) {
    for (const auto& row : rig.Device().Model().map) {
        if (chip >= row.chipBase && chip - row.chipBase < row.size) {
            return row.barOffset + (chip - row.chipBase);
        }
    }
    ADD_FAILURE() << std::hex << chip << " not in a fixed row";
    return 0;
}
uint32_t Read(Rig& rig, uint32_t chip) { return rig.Window().Read32(Offset(rig, chip)); }
void Write(Rig& rig, uint32_t chip, uint32_t v) { rig.Window().Write32(Offset(rig, chip), v); }

TEST(InterruptBlock, MaskedBitIsHeldAndRaisesOnceUnmasked) {
    Rig rig(0x3A41);
    rig.Device().SetHostIntStatus(1u << 2);
    EXPECT_EQ(rig.Function().InterruptRaiseCount(), 0u);
    EXPECT_EQ(Read(rig, reg::kHostIntStatus), 1u << 2);
    Write(rig, reg::kHostIntEnable, kOlderMask);
    EXPECT_EQ(rig.Function().InterruptRaiseCount(), 1u);
    // Still asserted: a second bit raises nothing more until the host acks.
    rig.Device().SetHostIntStatus(1u << 0);
    EXPECT_EQ(rig.Function().InterruptRaiseCount(), 1u);
    Write(rig, reg::kHostIntStatus, (1u << 2) | (1u << 0));
    EXPECT_EQ(Read(rig, reg::kHostIntStatus), 0u);
    EXPECT_FALSE(rig.Device().InterruptAsserted());
    rig.Device().SetHostIntStatus(1u << 0);
    EXPECT_EQ(rig.Function().InterruptRaiseCount(), 2u);
    // Bits outside the mask never raise.
    Write(rig, reg::kHostIntStatus, ~0u);
    rig.Device().SetHostIntStatus(1u << 30);
    EXPECT_EQ(rig.Function().InterruptRaiseCount(), 2u);
}

TEST(InterruptBlock, ErrorSourcesAndTheNewerSetClearRegisters) {
    Rig older(0x3A43);
    older.Device().RaiseFirmwareToHost(1u << 15);
    EXPECT_EQ(Read(older, reg::kFwToHostStatus), 1u << 15);
    EXPECT_EQ(Read(older, reg::kHostIntStatus), reg::kIntSoftware);
    Write(older, reg::kFwToHostStatus, 1u << 15);
    EXPECT_EQ(Read(older, reg::kFwToHostStatus), 0u);
    older.Device().RaisePcieError();
    EXPECT_EQ(older.Function().InterruptRaiseCount(), 0u);  // PCIe side masked at reset
    Write(older, reg::kPcieMacIntEnable, reg::kPcieErrorOlder);
    EXPECT_EQ(older.Function().InterruptRaiseCount(), 1u);
    EXPECT_EQ(Read(older, reg::kPcieMacIntStatus), reg::kPcieErrorOlder);

    Rig newer(0x3A45);
    Write(newer, reg::kHostIntEnableSet, 0x2C00000F);
    EXPECT_EQ(Read(newer, reg::kHostIntEnable), 0x2C00000Fu);
    Write(newer, reg::kHostIntEnable, 0);  // read-only view on this generation
    Write(newer, reg::kHostIntEnableClr, 0x0000000F);
    EXPECT_EQ(Read(newer, reg::kHostIntEnable), 0x2C000000u);
    newer.Device().RaisePcieError();  // reported from reset on
    EXPECT_EQ(newer.Function().InterruptRaiseCount(), 1u);
}

TEST(InterruptBlock, DmaCompletionsSetRingDoneBitsAndRaiseByMsiWhenEnabled) {
    Rig rig(0x3A41);
    Write(rig, reg::kHostIntEnable, kOlderMask);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
    HostRing cmd(rig.Function().Dma(), 8, 256);
    cmd.SetOwnBuffer(0, 64);
    cmd.Program(rig, true, 17, 0);
    rig.Write(Rig::RingReg(true, 17, 8), 1);
    rig.Device().StepUntilIdle();
    EXPECT_EQ(Read(rig, reg::kHostIntStatus), reg::kIntCmdRingOlder);
    ASSERT_EQ(rig.Function().RecordedInterrupts().size(), 1u);
    EXPECT_EQ(rig.Function().RecordedInterrupts()[0].kind, os::InterruptKind::Line);

    Write(rig, reg::kHostIntStatus, ~0u);
    const uint8_t msiControl = rig.Function().ReadConfig8(0x52);
    rig.Function().WriteConfig8(0x52, msiControl | 1);
    HostRing rx(rig.Function().Dma(), 8, 256);
    for (uint32_t i = 0; i < 8; ++i) rx.SetOwnBuffer(i, 256);
    rx.Program(rig, false, 0, 7);
    rig.Device().InjectRx(0, simtest::Pattern(100, 1));
    rig.Device().StepUntilIdle();
    EXPECT_EQ(Read(rig, reg::kHostIntStatus), reg::kIntRxRing0);
    ASSERT_EQ(rig.Function().RecordedInterrupts().size(), 2u);
    EXPECT_EQ(rig.Function().RecordedInterrupts()[1].kind, os::InterruptKind::Message);
}

}  // namespace
