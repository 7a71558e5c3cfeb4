// The adapter's hardware radio switch on a really opened adapter of both
// register generations: the firmware reports the switch in its own format
// (the legacy extended event on the older chip, the unified radio-status
// event on Kestrel), and the radio follows it unless the OS switched the
// radio off itself; a change reported while an OS task runs or a scan is
// under way takes effect when it ends, and no road leaves the WDI task
// block claimed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_radio.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wditask.h"
#include "os/wdi/oids.h"
#include "sim/firmware/fw_wire.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

using simtest::WaitFor;

class RadioSwitchE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(Radio().Combined, 1);
        host_.ClearIndications();
    }

    // The firmware reports the switch; returns once the driver has handled
    // the report: an efuse answer follows it on the same event ring, and
    // its block lands in the adapter only after the report was handled.
    void Switch(bool on) {
        slot_->Fw().ReportRadioSwitch(on);
        const uint8_t mark = ++marks_;
        sim::fw::Answer a;
        if (GetParam() == 0x3A45) {
            std::vector<uint8_t> data(56, 0);
            data[40] = mark;  // event byte 60
            a.form = sim::fw::Answer::Form::Unified;
            a.id = 0x48;
            sim::fw::AppendTlv(a.body, 2, data);
        } else {
            a.form = sim::fw::Answer::Form::Legacy;
            a.id = 0xED;
            a.extendedId = 0x01;
            a.body.assign(24, 0);
            a.body[8] = mark;
        }
        slot_->Fw().Send(a);
        ASSERT_TRUE(WaitFor([&] { return adapter_->EfuseBlock[0] == mark; }));
    }
    // The radio bytes, read under the task lock: the report changes them in
    // that hold or, turning the radio, before it gives the task block back
    // in a later one.
    RadioStateBytes Radio() const {
        NdisAcquireSpinLock(&adapter_->TaskLock);
        const RadioStateBytes radio = adapter_->Radio;
        NdisReleaseSpinLock(&adapter_->TaskLock);
        return radio;
    }
    bool RadioOff() const { return (adapter_->AdapterFlags.load() & AF_RADIO_OFF) != 0; }
    size_t RadioIndications() const {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
    }

    AdapterContext* adapter_ = nullptr;
    uint8_t marks_ = 0;
};

INSTANTIATE_TEST_SUITE_P(, RadioSwitchE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Off and on again by the switch: the radio follows, the OS is told each
// time, and the WDI task block is free afterwards.
TEST_P(RadioSwitchE2e, SwitchTurnsTheRadioOffAndOnAgain) {
    Switch(false);
    EXPECT_EQ(Radio().Hardware, 0);
    EXPECT_EQ(Radio().Combined, 0);
    EXPECT_EQ(Radio().OffBySwitch, 1);
    EXPECT_TRUE(RadioOff());
    EXPECT_EQ(RadioIndications(), 1u);
    EXPECT_EQ(adapter_->TaskCb.Pending.load(), 0);

    Switch(true);
    EXPECT_EQ(Radio().Combined, 1);
    EXPECT_EQ(Radio().OffBySwitch, 0);
    EXPECT_FALSE(RadioOff());
    EXPECT_EQ(RadioIndications(), 2u);
    EXPECT_EQ(adapter_->TaskCb.Pending.load(), 0);

    // The same state again changes nothing.
    Switch(true);
    EXPECT_EQ(RadioIndications(), 2u);
}

// The OS switched the radio off: the switch going off and on again leaves
// it off, and the task block is given back on that road too, so the OS's
// next task is not refused.
TEST_P(RadioSwitchE2e, SwitchOnLeavesARadioTheOsTurnedOffOff) {
    adapter_->Radio.Software = 0;
    adapter_->Radio.Combined = 0;
    MlmeRadioOff(adapter_, adapter_->Ports[0]);
    Switch(false);
    EXPECT_EQ(Radio().Hardware, 0);
    EXPECT_EQ(Radio().OffBySwitch, 0);
    Switch(true);
    EXPECT_EQ(Radio().Hardware, 1);
    EXPECT_EQ(Radio().Combined, 0);
    EXPECT_TRUE(RadioOff());
    EXPECT_EQ(RadioIndications(), 0u);
    EXPECT_EQ(adapter_->TaskCb.Pending.load(), 0);
}

// The firmware reports only changes, so a switch-off while a task holds the
// block or a scan runs must not be lost: the state is recorded at once and
// the radio goes off (the OS told once) when the task gives the block back
// or the scan ends; the switch going on again then brings it back. Departs
// from dropping the report whole during a task and leaving the radio to the
// next report during a scan, which left the radio on for good.
TEST_P(RadioSwitchE2e, ASwitchOffDuringATaskOrAScanTakesEffectWhenItEnds_DepartureKeepsTheReport) {
    struct Case {
        const char* name;
        void (*begin)(AdapterContext*);
        void (*end)(AdapterContext*);
    };
    const Case cases[] = {
        {"task", [](AdapterContext* a) { a->TaskCb.Pending.store(1); },
         [](AdapterContext* a) { WdiUpdateCntlBlock(a, nullptr, WDI_TASK_ROW_NONE); }},
        {"scan", [](AdapterContext* a) { SetAdapterFlagLocked(a, AF_SCAN_RUNNING, "test"); },
         [](AdapterContext* a) { ClearAdapterFlagLocked(a, AF_SCAN_RUNNING, "test"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.ClearIndications();
        c.begin(adapter_);
        Switch(false);
        EXPECT_EQ(Radio().Hardware, 0);
        EXPECT_EQ(Radio().Combined, 1);
        EXPECT_FALSE(RadioOff());
        EXPECT_EQ(RadioIndications(), 0u);

        // The control thread tells the OS before it gives the block back.
        c.end(adapter_);
        ASSERT_TRUE(WaitFor([&] {
            return RadioIndications() >= 1 && adapter_->TaskCb.Pending.load() == 0;
        }));
        EXPECT_TRUE(RadioOff());
        EXPECT_EQ(Radio().Combined, 0);
        EXPECT_EQ(Radio().OffBySwitch, 1);

        Switch(true);
        EXPECT_FALSE(RadioOff());
        EXPECT_EQ(Radio().Combined, 1);
        EXPECT_EQ(RadioIndications(), 2u);
    }
}

}  // namespace
