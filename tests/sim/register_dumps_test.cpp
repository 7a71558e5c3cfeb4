// The older chips' register and state dumps over the simulated device: the
// host-register history walks its 32 entries newest first and closes the
// history again; Wren dumps one DMA engine, the others two; the chip's copy
// of a transmit descriptor is asked of the firmware only for a packet id it
// can have; the temperature follows the sensor and the efuse calibration;
// Kestrel has none of these dumps.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/hal/chips/zqvarna2x_dump.h"
#include "sim/firmware/firmware.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

class RegisterDumps : public OpenedSimFixture<> {
protected:
    AdapterContext* Open(uint16_t chip) {
        AdapterContext* adapter = Plug(chip);
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        slot_->Dev().ClearAccessLog();
        return adapter;
    }
    std::vector<uint32_t> Written(uint32_t address) {
        std::vector<uint32_t> out;
        for (const auto& a : slot_->Dev().AccessLog()) {
            if (a.write && a.address == address) out.push_back(a.value);
        }
        return out;
    }
    bool Touched(uint32_t from, uint32_t to) {
        for (const auto& a : slot_->Dev().AccessLog()) {
            if (a.address >= from && a.address < to) return true;
        }
        return false;
    }
    std::vector<std::vector<uint8_t>> Queries(uint8_t extendedId) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : slot_->Fw().Commands()) {
            if (c.id == 0xED && c.extendedId == extendedId && c.payload.size() == 68) {
                out.push_back(c.payload);
            }
        }
        return out;
    }
};

TEST_F(RegisterDumps, HostRegisterHistoryVisitsThirtyTwoEntriesNewestFirst) {
    AdapterContext* adapter = Open(0x3A42);
    ASSERT_FALSE(HasFailure());
    slot_->Dev().PokeRegister(0x7C060204, 5u << 17);  // the newest history index
    AsicVarna2xShowHostCsrInfo(adapter);
    const std::vector<uint32_t> selects = Written(0x7C060090);
    ASSERT_EQ(selects.size(), 33u);
    EXPECT_EQ(selects[0] & 0xFC, 0x80u);  // bits 2..6 cleared, bit 7 set
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(selects[i + 1] & 0xFC, ((5 - i) & 31) * 4) << i;
    }
    EXPECT_EQ(slot_->Dev().PeekRegister(0x7C06009C) & (1u << 28), 0u);
}

TEST_F(RegisterDumps, WrenDumpsOneDmaEngineTheOthersTwo) {
    for (const auto& [chip, second] : {std::pair<uint16_t, bool>{0x3A43, false}, {0x3A42, true}}) {
        SCOPED_TRACE(chip);
        AdapterContext* adapter = Open(chip);
        ASSERT_FALSE(HasFailure());
        adapter->ChipOps.ShowHdmaInfo(adapter);
        EXPECT_EQ(Written(0x7C024124).size(), 80u);
        EXPECT_EQ(Written(0x54000124).size(), second ? 80u : 0u);
        EXPECT_EQ(Touched(0x54000000, 0x54001000), second);
        TearDown();
        SetUp();
    }
}

TEST_F(RegisterDumps, DescriptorQueryOnlyForAPacketIdTheChipCanHave) {
    AdapterContext* adapter = Open(0x3A44);
    ASSERT_FALSE(HasFailure());
    // The firmware's answer: a 4-byte head and the 64 descriptor bytes.
    std::vector<uint8_t> answer(68, 0);
    answer[4] = 0x40;
    answer[7] = 0x01;  // store-and-forward, 64 bytes
    slot_->Fw().SetAnswer(0xED, answer);
    varna2x_show_txd_Info(adapter, 4095);
    varna2x_show_txd_Info(adapter, 4094);
    os::FlushWorkItems();
    const auto queries = Queries(0);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ((std::vector<uint8_t>{queries[0].begin(), queries[0].begin() + 4}),
              (std::vector<uint8_t>{0x00, 0x00, 0xFE, 0xAF}));  // 0xAFFE0000
    // The decode takes short and absent answers without reading past them.
    varna2x_event_dump_txd_mem(nullptr, 0);
    varna2x_event_dump_txd_mem(answer.data(), 67);
    varna2x_event_dump_txd_mem(answer.data(), 68);
}

TEST_F(RegisterDumps, TemperatureFollowsSensorAndEfuseCalibration) {
    AdapterContext* adapter = Open(0x3A41);
    ASSERT_FALSE(HasFailure());
    std::array<uint8_t, 16> block{};
    block[9] = 0x80 | 20;  // bit 7 is not part of the calibration
    slot_->Fw().SetEfuseBlock(0x420, block);
    for (const auto& [sensor, celsius] : {std::pair<uint32_t, int32_t>{10, 8}, {20, 28}, {70, 132}}) {
        slot_->Dev().PokeRegister(0x7C002000, 0xAB00 | sensor);
        EXPECT_EQ(osprey_show_thermal_temperature(adapter), celsius) << sensor;
    }
}

TEST_F(RegisterDumps, KestrelHasNoneOfTheDumps) {
    AdapterContext* adapter = Open(0x3A45);
    ASSERT_FALSE(HasFailure());
    HalShowHostCsrInfo(adapter);
    EXPECT_EQ(FuncGetPbmPsmHdmaInfo(adapter), STATUS_SUCCESS);
    EXPECT_TRUE(slot_->Dev().AccessLog().empty());
}

TEST_F(RegisterDumps, EveryOlderChipRunsTheWholeTimeOutDumpAndItsProbes) {
    for (uint16_t chip : {uint16_t{0x3A41}, uint16_t{0x3A42}, uint16_t{0x3A43}, uint16_t{0x3A44}}) {
        SCOPED_TRACE(chip);
        AdapterContext* adapter = Open(chip);
        ASSERT_FALSE(HasFailure());
        HalShowHostCsrInfo(adapter);
        EXPECT_TRUE(adapter->ChipOps.ShowDebugSopInfo(adapter, 0));
        EXPECT_TRUE(adapter->ChipOps.ShowDebugSopInfo(adapter, 1));
        EXPECT_TRUE(adapter->ChipOps.ShowDebugSopInfo(adapter, 7));
        osprey_show_lowpower_info(adapter);
        EXPECT_TRUE(Touched(0x820C0000, 0x820C1000));  // packet buffer
        EXPECT_TRUE(Touched(0x820C8000, 0x820C9000));  // packet switch
        TearDown();
        SetUp();
    }
}

}  // namespace
