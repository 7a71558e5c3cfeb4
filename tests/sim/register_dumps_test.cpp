// The older chips' register and state dumps and their connectivity check
// over the simulated device: the host-register history walks its 32 entries
// newest first and closes the history again; Wren dumps one DMA engine, the
// others two; the chip's copy of a transmit descriptor is asked of the
// firmware only for a packet id it can have; the temperature follows the
// sensor and the efuse calibration; Kestrel has none of these dumps. A
// healthy connectivity infrastructure passes its check with the readers of a
// passing check; a bus hang (Heron) or a subsystem fault (Osprey) reports 2
// and reads the debug groups, the selected words in their order; Heron's bus
// monitor enabler leaves its hold bit clear and its time-out field set.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "sim/firmware/firmware.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

class ChipDumps : public OpenedSimFixture<> {
protected:
    AdapterContext* Open(uint16_t chip) {
        AdapterContext* adapter = Plug(chip);
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        slot_->Dev().ClearAccessLog();
        return adapter;
    }
    // An address below 1 MB is the BAR's own offset (the page the host
    // reaches the connectivity infrastructure through), above it a chip
    // address.
    static bool At(const sim::RegisterAccess& a, uint32_t address) {
        return address < 0x100000 ? a.barOffset == address : a.address == address;
    }
    // Values the host wrote to the address, in order.
    std::vector<uint32_t> Written(uint32_t address) {
        std::vector<uint32_t> out;
        for (const auto& a : slot_->Dev().AccessLog()) {
            if (a.write && At(a, address)) out.push_back(a.value);
        }
        return out;
    }
    bool ReadAny(uint32_t address) {
        for (const auto& a : slot_->Dev().AccessLog()) {
            if (!a.write && At(a, address)) return true;
        }
        return false;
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

TEST_F(ChipDumps, HostRegisterHistoryVisitsThirtyTwoEntriesNewestFirst) {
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

TEST_F(ChipDumps, WrenDumpsOneDmaEngineTheOthersTwo) {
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

TEST_F(ChipDumps, DescriptorQueryOnlyForAPacketIdTheChipCanHave) {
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

TEST_F(ChipDumps, TemperatureFollowsSensorAndEfuseCalibration) {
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

TEST_F(ChipDumps, KestrelHasNoneOfTheDumps) {
    AdapterContext* adapter = Open(0x3A45);
    ASSERT_FALSE(HasFailure());
    HalShowHostCsrInfo(adapter);
    EXPECT_EQ(FuncGetPbmPsmHdmaInfo(adapter), STATUS_SUCCESS);
    EXPECT_TRUE(slot_->Dev().AccessLog().empty());
}

TEST_F(ChipDumps, EveryOlderChipRunsTheWholeTimeOutDumpAndItsProbes) {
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

const std::vector<uint32_t> kHeronSelectors = {0x10001, 0x20001, 0x10002, 0x20002,
                                               0x30002, 0x10003, 0x20003, 0x30003,
                                               0x10004, 0x20004, 0x10005};

TEST_F(ChipDumps, HeronPassesWhenTheBusAnswersAndArmsItsMonitors) {
    AdapterContext* adapter = Open(0x3A42);
    ASSERT_FALSE(HasFailure());
    slot_->Dev().PokeRegister(0x7C00E300, 0xFFFFFFFF);
    slot_->Dev().PokeRegister(0x7C00E31C, 0xFFFFFFFF);
    EXPECT_EQ(HalChekcRadiosysWell(adapter), 0u);
    const uint32_t monitor = slot_->Dev().PeekRegister(0x7C00F000);
    EXPECT_EQ(monitor & (1u << 9), 0u);
    EXPECT_EQ(monitor >> 16, 0x23BCu);
    EXPECT_EQ(slot_->Dev().PeekRegister(0x7C00E300), 0xFFFF817Fu);
    EXPECT_EQ(slot_->Dev().PeekRegister(0x7C00E31C), 0xFFFF80FFu);
    EXPECT_EQ(Written(0x7C06015C), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(Written(0xE0138).empty());  // no hang: no selected words
    EXPECT_TRUE(ReadAny(0x7C00E2A8));
    EXPECT_FALSE(ReadAny(0x7C00E370));
}

TEST_F(ChipDumps, HeronBusHangReadsEveryGroupWithItsSelectorsInOrder) {
    AdapterContext* adapter = Open(0x3A42);
    ASSERT_FALSE(HasFailure());
    slot_->Dev().PokeRegister(0x7C0602D4, 0);
    slot_->Dev().PokeRegister(0x7C00F000, 1u << 8);  // the selectors' gate
    EXPECT_EQ(HalChekcRadiosysWell(adapter), 2u);
    EXPECT_EQ(Written(0xE0138), kHeronSelectors);
    EXPECT_EQ(Written(0xE0000), std::vector<uint32_t>{1});
    for (uint32_t a : {0x7C001514u, 0x7C00E2A0u, 0xE0410u, 0x7C00E370u}) {
        EXPECT_TRUE(ReadAny(a)) << std::hex << a;
    }
    // Without the gate bit the group reads its gate register alone.
    slot_->Dev().ClearAccessLog();
    slot_->Dev().PokeRegister(0x7C00F000, 0);
    EXPECT_EQ(HalChekcRadiosysWell(adapter), 2u);
    EXPECT_TRUE(Written(0xE0138).empty());
}

TEST_F(ChipDumps, OspreyFaultReportsTwoAndAHealthyCheckReadsGroupsSevenAndEight) {
    AdapterContext* adapter = Open(0x3A41);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(HalChekcRadiosysWell(adapter), 0u);
    EXPECT_TRUE(ReadAny(0x7C00E2A8));
    EXPECT_TRUE(ReadAny(0x7C00E2B0));
    slot_->Dev().ClearAccessLog();
    slot_->Dev().PokeRegister(0x7C06014C, 1);
    EXPECT_EQ(HalChekcRadiosysWell(adapter), 2u);
    // The check's own write leaves the gate bit clear: only the gate is read.
    EXPECT_TRUE(ReadAny(0x7C02F000));
    EXPECT_TRUE(Written(0xE0138).empty());
    EXPECT_FALSE(ReadAny(0x7C00E2A8));
}

TEST_F(ChipDumps, WrenHasNoCheckAndTouchesNothing) {
    AdapterContext* adapter = Open(0x3A43);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(HalChekcRadiosysWell(adapter), 0u);
    EXPECT_TRUE(slot_->Dev().AccessLog().empty());
}

}  // namespace
