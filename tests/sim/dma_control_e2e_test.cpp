// The DMA engine's set-up as the simulated device sees it after an open:
// each chip's DMA-scheduler settings in the scheduler's registers (a table
// per chip, written here from the chips' settings, read back through the
// device's own register layout), and the engine switched off and idle
// before its rings are programmed and its indexes reset, the DMA-ready mark
// set only after; a restore after the device lost its DMA state does the
// same on both register generations. The device records a fault for every
// step out of that order, which the fixture's tear-down reports.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "sim/device/wire.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

// What the scheduler's registers hold once the chip's settings are in.
struct SchedImage {
    uint32_t options12;                // option 2 in bits 16-27, option 1 in bits 0-11
    uint32_t refillOff;                // bits 16 + g: refill of group g off
    std::array<uint32_t, 16> quota;    // group g: maximum in bits 16-27, minimum in bits 0-11
    std::array<uint32_t, 4> queueMap;  // 4 bits per transmit queue
    std::array<uint32_t, 2> priorityMap;
};

struct ChipCase {
    const char* name;
    uint16_t deviceId;
    SchedImage sched;
    bool newer;
};
void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }

constexpr std::array<uint32_t, 16> Quotas(uint32_t value) {
    std::array<uint32_t, 16> out{};
    for (auto& q : out) q = value;
    return out;
}

// Osprey's settings, shared by Heron, Finch and Kestrel: every queue in its
// own group, quotas of 3 to 256 descriptors, every refill on.
constexpr SchedImage kOspreySched = {0x0FFF0FFF,
                                     0x00000000,
                                     Quotas(0x01000003),
                                     {0x76543210, 0xFEDCBA98, 0x76543210, 0xFEDCBA98},
                                     {0x76543210, 0xFEDCBA98}};
// Wren's: queues in pairs in eight groups with their own quotas, the upper
// eight groups without refill.
constexpr SchedImage kWrenSched = {0x08000800,
                                   0xFF000000,
                                   {0x02000010, 0x02000010, 0x02000010, 0x02000010, 0x01000008,
                                    0x01000008, 0x01000008, 0x01000008, 0, 0, 0, 0, 0, 0, 0, 0},
                                   {0x33221100, 0x77665544, 0x33221100, 0x77665544},
                                   {0x76543210, 0x76543210}};

const ChipCase kChips[] = {
    {"Osprey", 0x3A41, kOspreySched, false}, {"Heron", 0x3A42, kOspreySched, false},
    {"Wren", 0x3A43, kWrenSched, false},     {"Finch", 0x3A44, kOspreySched, false},
    {"Kestrel", 0x3A45, kOspreySched, true},
};

constexpr uint32_t kSchedControlFlag = 1u << 16;
constexpr uint32_t kSchedStartBit = 1u << 12;
constexpr uint32_t kEnables = sim::reg::kGlobalConfigTxEnable | sim::reg::kGlobalConfigRxEnable;

class DmaControl : public OpenedSimFixture<::testing::TestWithParam<ChipCase>> {
protected:
    uint32_t Peek(uint32_t address) { return slot_->Dev().PeekRegister(address); }
};

INSTANTIATE_TEST_SUITE_P(, DmaControl, ::testing::ValuesIn(kChips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(DmaControl, EachChipsSchedulerSettingsReachTheDevice) {
    const ChipCase& c = GetParam();
    PlugAndOpen(c.deviceId);
    const SchedImage& want = c.sched;
    EXPECT_EQ(Peek(sim::reg::kSchedOptions12), want.options12);
    EXPECT_EQ(Peek(sim::reg::kSchedRefill) & 0xFFFF0000, want.refillOff);
    for (uint32_t g = 0; g < 16; ++g) {
        EXPECT_EQ(Peek(sim::reg::kSchedQuotaBase + 4 * g) & 0x0FFF0FFF, want.quota[g])
            << "group " << g;
    }
    // The post-download configuration then adds its bits to the first
    // queue-mapping register.
    constexpr uint32_t kPostDownloadQueueBits = 0x10101;
    for (uint32_t r = 0; r < 4; ++r) {
        EXPECT_EQ(Peek(sim::reg::kSchedQueueMapBase + 4 * r),
                  want.queueMap[r] | (r == 0 ? kPostDownloadQueueBits : 0))
            << "queues " << 8 * r << "-" << 8 * r + 7;
    }
    for (uint32_t r = 0; r < 2; ++r) {
        EXPECT_EQ(Peek(sim::reg::kSchedPriorityMapBase + 4 * r), want.priorityMap[r])
            << "priorities " << 8 * r << "-" << 8 * r + 7;
    }
    const uint32_t control = Peek(sim::reg::kSchedControl);
    EXPECT_NE(control & kSchedControlFlag, 0u);
    // Kestrel ends its sequence by clearing the start bit and writing its
    // options 3 and 4 (both 0 in its settings).
    if (c.newer) {
        EXPECT_EQ(control & kSchedStartBit, 0u);
        EXPECT_EQ(Peek(sim::reg::kSchedOptions34), 0u);
    }
}

// Where in the device's access log the writes to one register are.
std::vector<size_t> WritesTo(const std::vector<sim::RegisterAccess>& log, uint32_t address) {
    std::vector<size_t> at;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].write && log[i].address == address) at.push_back(i);
    }
    return at;
}

// The open programs the rings with the engine off and marks the DMA ready
// after switching it on; a restore after the mark was lost (as after a
// subsystem reset) programs them again in the same order, while a restore
// on Kestrel that finds the mark set leaves the rings alone.
TEST_P(DmaControl, RingsAreProgrammedWithTheEngineOffAndMarkedReadyAfter) {
    const ChipCase& c = GetParam();
    AdapterContext* adapter = PlugAndOpen(c.deviceId);
    sim::Device& device = slot_->Dev();
    EXPECT_EQ(Peek(sim::reg::kGlobalConfig) & kEnables, kEnables);
    EXPECT_NE(Peek(sim::reg::kDmaReadyMark) & sim::reg::kDmaReadyBit, 0u);
    EXPECT_TRUE(device.Faults().empty());

    const auto restore = c.newer ? AsicVarna3xRestoreDma : AsicVarna2xRestoreDma;
    const uint32_t base = sim::reg::kTxRingBase;  // host data ring 0 lives in hardware ring 0

    device.ClearAccessLog();
    restore(adapter);
    auto log = device.AccessLog();
    EXPECT_TRUE(WritesTo(log, base).empty());
    // The older generation marks the DMA ready in every case.
    EXPECT_EQ(WritesTo(log, sim::reg::kDmaReadyMark).empty(), c.newer);

    device.PokeRegister(sim::reg::kDmaReadyMark, 0);
    device.ClearAccessLog();
    restore(adapter);
    log = device.AccessLog();
    const auto ringWrites = WritesTo(log, base);
    const auto marks = WritesTo(log, sim::reg::kDmaReadyMark);
    const auto resets = WritesTo(log, sim::reg::kTxIndexReset);
    ASSERT_EQ(ringWrites.size(), 1u);
    ASSERT_FALSE(marks.empty());
    ASSERT_FALSE(resets.empty());
    EXPECT_LT(resets.front(), ringWrites.front());
    EXPECT_GT(marks.back(), ringWrites.front());
    EXPECT_NE(Peek(sim::reg::kDmaReadyMark) & sim::reg::kDmaReadyBit, 0u);
    EXPECT_EQ(Peek(sim::reg::kGlobalConfig) & kEnables, kEnables);
    for (const auto& f : device.Faults()) ADD_FAILURE() << f.text;
}

// The device's side of the rule: ring registers and index resets under a
// running engine, and a ready mark while the engine is off, are recorded.
TEST_P(DmaControl, TheDeviceRecordsRingsMovedUnderARunningEngine) {
    PlugAndOpen(GetParam().deviceId);
    sim::Device& device = slot_->Dev();
    const uint32_t base = sim::reg::kTxRingBase;
    device.PokeRegister(base, Peek(base));
    device.PokeRegister(sim::reg::kRxIndexReset, 0);
    auto faults = device.Faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].kind, sim::FaultKind::DmaControl);
    EXPECT_EQ(faults[1].kind, sim::FaultKind::DmaControl);

    device.PokeRegister(sim::reg::kDmaReadyMark, 0);
    device.PokeRegister(sim::reg::kGlobalConfig, 0);
    device.PokeRegister(sim::reg::kDmaReadyMark, sim::reg::kDmaReadyBit);
    faults = device.Faults();
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_NE(faults[2].text.find("engine is off"), std::string::npos) << faults[2].text;
    device.ClearFaults();
    device.PokeRegister(sim::reg::kGlobalConfig, kEnables);
}
