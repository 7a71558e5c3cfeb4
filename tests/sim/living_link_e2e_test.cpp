// A station living on one WPA2 link, end to end on both register
// generations: the OS's power-saving level reaches the simulated firmware
// only once the keep-active period after link up is over; the one-second
// statistics are the bytes that went each way; the radio switched off by
// the OS says goodbye on the air (reason 8, read by tshark), tells the OS
// and refuses scans, and switched on again starts with the one-channel scan
// of the last channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "os/kernel/clock.h"
#include "os/kernel/pool.h"
#include "os/kernel/timer.h"
#include "os/wdi/tlv_conn.h"
#include "tests/support/tshark_check.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;

class LivingLinkE2e : public Wpa2StationFixture {
  protected:
    int64_t NowMs() const {
        return (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / os::Clock::kTicksPerMs;
    }
    // Lets virtual time pass in 100 ms steps, each once the control thread
    // ran the tick it brought.
    void Run(int64_t ms) {
        for (int64_t t = 0; t < ms; t += 100) {
            std::atomic_ref<uint32_t> ticks(adapter_->PeriodicTickCounter);
            const uint32_t before = ticks.load();
            AdvanceUntil([] { return false; }, 100);
            WaitFor([&] { return ticks.load() != before; }, std::chrono::seconds(10));
        }
        Settle();
    }
    void SetLevel(uint32_t hint) {
        WdiConnectionQualityParameters p{hint};
        WdiMessageHeader h{};
        h.TransactionId = 0x60;
        host_.SendMessage(OID_WDI_SET_CONNECTION_QUALITY, h, kWdiMsgSetConnectionQuality, &p);
        os::FlushWorkItems();
    }
    std::vector<uint8_t> Modes() const {
        std::vector<uint8_t> out;
        for (const auto& s : slot_->Fw().PowerSaveSwitches()) out.push_back(s.mode);
        return out;
    }
    void Radio(uint8_t on, uint32_t id) {
        WdiSetRadioStateParameters p{on};
        WdiMessageHeader h{};
        h.TransactionId = id;
        host_.ClearIndications();
        host_.SendMessage(OID_WDI_TASK_SET_RADIO_STATE, h, kWdiMsgTaskSetRadioState, &p);
        os::FlushWorkItems();
        ASSERT_TRUE(AdvanceUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE) != 0;
        }));
    }
};

INSTANTIATE_TEST_SUITE_P(, LivingLinkE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// The OS asks for power saving as it connects: link up makes the firmware
// active, and power save follows only when the 10 s keep-active period has
// passed. The OS's "no power saving" makes it active again at once.
TEST_P(LivingLinkE2e, PowerSavingLevelReachesTheFirmwareAfterTheKeepActivePeriod) {
    SetLevel(1);  // power saving: level 8
    slot_->Fw().ClearPowerSaveSwitches();
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    auto switches = slot_->Fw().PowerSaveSwitches();
    ASSERT_FALSE(switches.empty());
    EXPECT_EQ(switches.back().mode, 0) << "link up leaves the station active";
    const int64_t linkUpMs = switches.back().timeMs;
    Run(9500 - (NowMs() - linkUpMs));
    EXPECT_EQ(Modes().back(), 0) << "power save before the keep-active period ended";
    Run(1000);
    switches = slot_->Fw().PowerSaveSwitches();
    ASSERT_EQ(switches.back().mode, PS_MODE_POWER_SAVE);
    EXPECT_GE(switches.back().timeMs - linkUpMs, 10000);
    EXPECT_LT(switches.back().timeMs - linkUpMs, 10200);
    EXPECT_EQ(switches.back().bssIndex, port_->BssIndex);

    SetLevel(2);  // another hint: no power saving
    Settle();
    EXPECT_EQ(Modes().back(), PS_MODE_ACTIVE);
}

// Traffic of several rates each way: each second's statistics are the
// bytes the frames carried, as the driver counts them (the transmit
// counter adds its 64-byte hardware header, the receive counter takes the
// decrypted 802.11 frame as the chip hands it up).
TEST_P(LivingLinkE2e, OneSecondStatisticsAreTheBytesSentAndReceived) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    Run(2000);
    const ThroughputStats& t = adapter_->Throughput;
    struct Rate {
        uint32_t up, down, size;
    };
    const Rate rates[] = {{10, 0, 100}, {0, 20, 500}, {30, 30, 1400}};
    uint32_t n = 0;
    for (const Rate& r : rates) {
        // Align on the second's boundary: the next 1 s pass reports this
        // second alone.
        const uint32_t second = adapter_->OneSecondCounter.load();
        std::vector<NET_BUFFER_LIST*> frames;
        for (uint32_t i = 0; i < r.up; ++i) {
            frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(n++, r.size)));
        }
        const size_t heard = TestPayloads().size();
        for (uint32_t i = 0; i < r.down; ++i) {
            ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(n++, r.size), true, 0));
        }
        if (!frames.empty()) {
            ASSERT_TRUE(Send(frames));
        }
        ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= heard + r.down; }));
        ASSERT_EQ(adapter_->OneSecondCounter.load(), second) << "the traffic crossed a second";
        Run(1000);
        ASSERT_GE(adapter_->OneSecondCounter.load(), second + 1);
        // Data header 24, LLC/SNAP 8, the payload; 64 more on transmit.
        const uint64_t frame = 24 + 8 + r.size;
        EXPECT_EQ(t.TxBytes.load(), r.up * (frame + 64)) << r.size;
        // Received: the frame as the chip hands it up, decrypted.
        EXPECT_EQ(t.RxBytes.load(), r.down * frame) << r.size;
        EXPECT_EQ(t.TotalKbps.load(), (t.TxBytes.load() + t.RxBytes.load()) * 8 / 1000);
    }
}

// Radio off while connected: the AP hears a disassociation with reason 8,
// the OS is told of the disassociation, the firmware of the radio, and a
// scan is refused. Radio on: the firmware hears of it and the first scan is
// the one-channel scan of the last channel.
TEST_P(LivingLinkE2e, RadioOffLeavesTheApAndRadioOnScansTheLastChannelFirst) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    slot_->Fw().ClearCommands();
    Radio(0, 0x61);
    if (HasFatalFailure()) return;
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
    EXPECT_FALSE(MlmeCntlPortConnected(port_));
    EXPECT_NE(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);
    // The radio command of each generation: the legacy radio command (2
    // on, 1 off), the unified band-gap clock element (1 on, 0 off).
    const bool kestrel = GetParam() == 0x3A45;
    const auto radioCommands = [&] {
        std::vector<int> out;
        for (const auto& c : slot_->Fw().Commands()) {
            if (!kestrel && c.framing == sim::fw::Framing::Legacy && c.id == 0xED &&
                c.extendedId == 7 && c.payload.size() > 1) {
                out.push_back(c.payload[1] == 2 ? 1 : 0);
            }
            if (kestrel && c.framing == sim::fw::Framing::Unified && c.id == 0x0F &&
                c.payload.size() > 8 && c.payload[4] == 4) {
                out.push_back(c.payload[8]);
            }
        }
        return out;
    };
    EXPECT_EQ(radioCommands(), std::vector<int>{0});

    // tshark reads the reason of the disassociation on the air.
    const auto lines =
        tsharkcheck::Fields(air_, "radio_off", {"wlan.fc.type_subtype", "wlan.fixed.reason_code"});
    if (lines.has_value()) {
        std::vector<std::string> disassoc;
        for (const std::string& l : *lines) {
            if (l.rfind("0x000a,", 0) == 0 || l.rfind("10,", 0) == 0) disassoc.push_back(l);
        }
        ASSERT_EQ(disassoc.size(), 1u);
        EXPECT_NE(disassoc[0].find(",0x0008,"), std::string::npos) << disassoc[0];
    }

    // Scans are refused while the radio is off.
    slot_->Fw().ClearScans();
    WdiScanParameters scan{};
    std::memset(scan.Bssid, 0xFF, 6);
    scan.ScanMode = {1, 3};
    scan.DwellTime = {20, 110, 0};
    WdiMessageHeader h{};
    h.TransactionId = 0x62;
    host_.ClearIndications();
    host_.SendMessage(OID_WDI_TASK_SCAN, h, kWdiMsgTaskScan, &scan);
    os::FlushWorkItems();
    ASSERT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) != 0; }));
    EXPECT_NE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE)->Header.Status, 0u);
    EXPECT_TRUE(slot_->Fw().Scans().empty());

    slot_->Fw().ClearCommands();
    Radio(1, 0x63);
    if (HasFatalFailure()) return;
    EXPECT_EQ(radioCommands(), std::vector<int>{1});
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);
    h.TransactionId = 0x64;
    host_.ClearIndications();
    host_.SendMessage(OID_WDI_TASK_SCAN, h, kWdiMsgTaskScan, &scan);
    os::FlushWorkItems();
    ASSERT_TRUE(AdvanceUntil([&] { return !slot_->Fw().Scans().empty(); }));
    const sim::fw::ScanRecord first = slot_->Fw().Scans().front();
    ASSERT_EQ(first.request.channels.size(), 1u);
    EXPECT_EQ(first.request.channels[0].number, 36);
}

}  // namespace

namespace {

size_t PoolBytes() {
    size_t total = 0;
    for (const auto& [tag, usage] : os::PoolOutstanding()) total += usage.bytes;
    return total;
}

// An hour of virtual time on the link with light traffic (a frame each way
// every 10 s): every frame arrives, and after the first minute neither the
// pool nor the armed timers grow. The periodic work's processor time per
// simulated second is recorded (user and system time of the whole process,
// so an upper bound).
TEST_P(LivingLinkE2e, AnHourOnTheLinkGrowsNothingAndLosesNothing) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    constexpr int kSeconds = 3600;
    constexpr int kTrafficEvery = 10;
    size_t poolAfterMinute = 0;
    size_t timersAfterMinute = 0;
    uint32_t sent = 0;
    const size_t heardBefore = TestPayloads().size();
    std::atomic_ref<uint32_t> ticks(adapter_->PeriodicTickCounter);
    const std::clock_t cpuStart = std::clock();
    for (int s = 0; s < kSeconds; ++s) {
        if (s % kTrafficEvery == 0) {
            ASSERT_TRUE(Send({Msdu(kServer, kEtherTypeTest, Payload(sent, 200))}));
            ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(sent, 300), true, 0));
            ++sent;
            Settle();
        }
        for (int t = 0; t < 10; ++t) {
            const uint32_t before = ticks.load();
            os::Clock::AdvanceMs(100);
            ASSERT_TRUE(WaitFor([&] { return ticks.load() != before; }, std::chrono::seconds(10)))
                << "the tick stopped at second " << s;
            // The tick arms its timer again once its work is done.
            Settle();
        }
        if (s == 60) {
            Settle();
            poolAfterMinute = PoolBytes();
            timersAfterMinute = os::ArmedTimerCount();
        }
    }
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    Settle();
    EXPECT_TRUE(MlmeCntlPortConnected(port_));
    EXPECT_EQ(TestPayloads().size() - heardBefore, sent);
    EXPECT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() >= sent; }));
    EXPECT_EQ(ap_->Rsn()->ReceivedData().size(), sent);
    EXPECT_LE(PoolBytes(), poolAfterMinute);
    EXPECT_LE(os::ArmedTimerCount(), timersAfterMinute);
    EXPECT_GE(adapter_->OneSecondCounter.load(), static_cast<uint32_t>(kSeconds));
    RecordProperty("cpu_us_per_simulated_second",
                   static_cast<int>(cpuSeconds * 1e6 / kSeconds));
    std::printf("[ figures  ] %s: %.1f us of process CPU per simulated second\n",
                sim::FindChipModel(GetParam())->name, cpuSeconds * 1e6 / kSeconds);
}

}  // namespace

namespace {

// Low-power mode from the adapter's configuration: the device sleeps in
// firmware ownership whenever the host leaves it alone.
class LivingLinkLowPowerE2e : public LivingLinkE2e {
  protected:
    void ConfigureAdapter(os::ConfigStore& config) override {
        config.Set(u"LowPowerEnable", os::ConfigValue::Int(2));
    }
    uint64_t ToFirmware() const { return slot_->Dev().Ownership().toFirmware; }
    // Lets `seconds` pass, with `bytes` of traffic each way in each of them;
    // the hand-overs to the firmware in that time.
    uint64_t Seconds(int seconds, uint32_t frames) {
        const uint64_t before = ToFirmware();
        for (int s = 0; s < seconds; ++s) {
            std::vector<NET_BUFFER_LIST*> up;
            for (uint32_t i = 0; i < frames; ++i) {
                up.push_back(Msdu(kServer, kEtherTypeTest, Payload(i, 400)));
                EXPECT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(i, 400), true, 0));
            }
            if (!up.empty()) {
                EXPECT_TRUE(Send(up));
            }
            Run(1000);
        }
        return ToFirmware() - before;
    }
};

INSTANTIATE_TEST_SUITE_P(, LivingLinkLowPowerE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// The device goes back to the firmware only while the firmware keeps the
// station in power save and the link is idle: not in the keep-active
// period after link up, not in seconds of traffic above the low threshold,
// not once the OS asks for no power saving; and every bracket the
// connection, the traffic and the periodic work opened is closed again.
TEST_P(LivingLinkLowPowerE2e, DeviceSleepsOnlyInPowerSaveOnAnIdleLink) {
    ASSERT_EQ(adapter_->LowPowerMode.load(), 1u);
    SetLevel(1);  // power saving: level 8
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    const auto switches = slot_->Fw().PowerSaveSwitches();
    ASSERT_FALSE(switches.empty());
    ASSERT_EQ(switches.back().mode, PS_MODE_ACTIVE);
    // The keep-active period: the station is active, the device stays.
    const int64_t activeLeftMs = 9000 - (NowMs() - switches.back().timeMs);
    ASSERT_GT(activeLeftMs, 2000);
    const uint64_t before = ToFirmware();
    Run(activeLeftMs);
    EXPECT_EQ(ToFirmware(), before) << "the device slept while the station was active";
    Run(2000);
    ASSERT_EQ(Modes().back(), PS_MODE_POWER_SAVE);
    // Power save with an idle link: the device goes back every second.
    EXPECT_GE(Seconds(5, 0), 4u);
    // Traffic above the low threshold keeps it awake.
    EXPECT_EQ(Seconds(3, 4), 0u);
    EXPECT_GE(Seconds(3, 0), 2u);
    // No power saving: the station is active and the device stays.
    SetLevel(2);
    Settle();
    ASSERT_EQ(Modes().back(), PS_MODE_ACTIVE);
    EXPECT_EQ(Seconds(4, 0), 0u);
    Settle();
    EXPECT_EQ(adapter_->OwnRefCount.load(), 0u);
}

}  // namespace
