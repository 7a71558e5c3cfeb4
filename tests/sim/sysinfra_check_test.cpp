// The connectivity check of the older chips over the simulated device: a
// healthy infrastructure passes with the trace-only readers of a passing
// check; a bus hang (Heron) or a subsystem fault (Osprey) reports 2 and
// reads the debug groups, the selected words in their order; Heron's bus
// monitor enabler leaves its hold bit clear and its time-out field set.
#include <gtest/gtest.h>

#include <vector>

#include "driver/hal/common/hal_hwctrl.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

class SysinfraCheck : public OpenedSimFixture<> {
protected:
    AdapterContext* Open(uint16_t chip) {
        AdapterContext* adapter = Plug(chip);
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        slot_->Dev().ClearAccessLog();
        return adapter;
    }
    // An address below 1 MB is the BAR's own offset (the page the host
    // reaches the infrastructure through), above it a chip address.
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
};

const std::vector<uint32_t> kHeronSelectors = {0x10001, 0x20001, 0x10002, 0x20002,
                                               0x30002, 0x10003, 0x20003, 0x30003,
                                               0x10004, 0x20004, 0x10005};

TEST_F(SysinfraCheck, HeronPassesWhenTheBusAnswersAndArmsItsMonitors) {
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

TEST_F(SysinfraCheck, HeronBusHangReadsEveryGroupWithItsSelectorsInOrder) {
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

TEST_F(SysinfraCheck, OspreyFaultReportsTwoAndAHealthyCheckReadsGroupsSevenAndEight) {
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

TEST_F(SysinfraCheck, WrenHasNoCheckAndTouchesNothing) {
    AdapterContext* adapter = Open(0x3A43);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(HalChekcRadiosysWell(adapter), 0u);
    EXPECT_TRUE(slot_->Dev().AccessLog().empty());
}

}  // namespace
