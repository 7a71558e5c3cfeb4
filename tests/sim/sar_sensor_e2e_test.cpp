// The platform's SAR sensor end to end: the sensor and notification blocks
// of the WMI stand-in, the open at bring-up, a notification delivered on
// another thread that changes the mode (the domain and the power limits
// applied once more, the firmware's per-rate limits capped by the new set),
// the close that waits for a running notification, and the reopen after a
// return to full power.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/hal/common/biossar_sensor.h"
#include "os/ndis/config.h"
#include "os/platform/acpi.h"
#include "os/platform/wmi.h"
#include "sim/firmware/power_limits.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"

namespace {

// Short-form SAR sets (no ZQCL): set 1 caps nothing, set 2 caps each band.
const std::vector<uint32_t> kZqds = {0, 0, 0, 0, 1, 0,              // header, enabled
                                     0, 127, 127, 0, 127, 127,      // set 1
                                     0, 8, 9, 0, 10, 11};           // set 2

uint8_t Set2Limit(uint8_t /*band*/, uint8_t channel) {
    if (channel <= 14) return 8;
    if (channel <= 64) return 9;
    if (channel <= 144) return 10;
    return 11;
}

class SarSensor : public OpenedSimFixture<> {
protected:
    void TearDown() override {
        os::wmi::Reset();
        OpenedSimFixture::TearDown();
        os::acpi::ResetAll();
        os::wmi::Reset();
    }
    void BeforeClose() override { os::wmi::WaitNotifications(); }
    // Closes the sensor on a thread of its own while the sensor's method is
    // held: the close must still wait when the hold is let go. Returns once
    // the close has ended.
    static void ExpectCloseWaitsWhileHeld(AdapterContext* adapter, uint32_t method,
                                          const char* what) {
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            SarCloseSensorObject(adapter);
            closed = true;
        });
        for (int i = 0; i < 200000 && !closed; ++i) std::this_thread::yield();
        EXPECT_FALSE(closed.load()) << "the close went on while " << what << " ran";
        os::wmi::HoldSensorMethod(method, false);
        closer.join();
    }

    AdapterContext* Open(uint32_t mode, const char* country = nullptr,
                         const std::vector<uint32_t>& zqgs = {}) {
        os::wmi::SetSensorBlock(u"ACPI\\PNP0C14\\SAR_0");
        os::wmi::SetSensorMethod(1, STATUS_SUCCESS, 7);
        os::wmi::SetSensorMethod(2, STATUS_SUCCESS, 1);
        os::wmi::SetSensorMethod(3, STATUS_SUCCESS, mode);
        AdapterContext* adapter = Plug(0x3A44);
        pwrlimit::WriteDriverFile("qvowl4.dat", pwrlimit::ReadData("qvowl_v2.txt"));
        os::acpi::SetPackage(&slot_->Function(), "ZQDS", os::acpi::Integers(kZqds));
        if (country != nullptr) {
            os::acpi::SetPackage(&slot_->Function(), "ZQCC",
                                 os::acpi::Integers({0, 0, 0, 0, 0, static_cast<uint32_t>(country[0]),
                                                     static_cast<uint32_t>(country[1])}));
        }
        if (!zqgs.empty()) os::acpi::SetPackage(&slot_->Function(), "ZQGS", os::acpi::Integers(zqgs));
        os::AdapterConfig(host_.MiniportAdapterHandle())
            .Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        return adapter;
    }
    // Band and channel to the per-rate limits the firmware holds (the
    // per-rate form only).
    std::map<std::pair<uint8_t, uint8_t>, std::vector<int8_t>> Limits() {
        std::map<std::pair<uint8_t, uint8_t>, std::vector<int8_t>> out;
        const sim::fw::PowerLimitStore store = slot_->Fw().PowerLimits();
        for (const auto& [key, band] : store.Applied()) {
            if (key.first != sim::fw::PowerLimitForm::V2) continue;
            for (const auto& [channel, values] : band.channels) out[{key.second, channel}] = values;
        }
        return out;
    }
};

TEST_F(SarSensor, ANotificationThatChangesTheModeAppliesTheNewSetOnce) {
    AdapterContext* adapter = Open(1);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(adapter->SarTables.SensorSupported, 1u);
    EXPECT_EQ(adapter->SarTables.SensorMethod1, 7u);
    EXPECT_EQ(adapter->SarTables.SensorMode, 1u);
    const auto before = Limits();
    ASSERT_FALSE(before.empty());
    const uint32_t domains = adapter->DomainApplications.load();
    const uint32_t limits = adapter->PwrLimitApplied.load();

    // The same mode again: nothing is applied.
    os::wmi::Notify(os::kSarSensorNotifyGuid);
    os::wmi::WaitNotifications();
    EXPECT_EQ(adapter->DomainApplications.load(), domains);
    // An event of another block is ignored.
    os::wmi::SetSensorMethod(3, STATUS_SUCCESS, 2);
    os::wmi::Notify(os::kSmbiosRawDataGuid);
    os::wmi::WaitNotifications();
    EXPECT_EQ(adapter->SarTables.SensorMode, 1u);

    os::wmi::Notify(os::kSarSensorNotifyGuid);
    os::wmi::WaitNotifications();
    EXPECT_EQ(adapter->SarTables.SensorMode, 2u);
    EXPECT_EQ(adapter->DomainApplications.load(), domains + 1);
    EXPECT_EQ(adapter->PwrLimitApplied.load(), limits + 1);
    const auto after = Limits();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [where, values] : before) {
        const uint8_t cap = Set2Limit(where.first, where.second);
        const std::vector<int8_t>& got = after.at(where);
        ASSERT_EQ(got.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            // 63 marks a rate the file leaves unlimited; the cap holds there
            // too.
            EXPECT_EQ(got[i], std::min<int>(values[i], cap))
                << "band " << int{where.first} << " channel " << int{where.second} << " rate " << i;
        }
    }
    // A mode outside 1 to 8 reads as 1 and brings set 1 back.
    os::wmi::SetSensorMethod(3, STATUS_SUCCESS, 9);
    os::wmi::Notify(os::kSarSensorNotifyGuid);
    os::wmi::WaitNotifications();
    EXPECT_EQ(adapter->SarTables.SensorMode, 1u);
    EXPECT_EQ(Limits(), before);
}

// The file's own per-rate values of the United States section (shared with
// Canada) as the firmware holds them without SAR: band and channel to values,
// channels without any limit left out.
std::map<std::pair<uint8_t, uint8_t>, std::vector<int>> GoldenUsFileValues() {
    std::map<std::pair<uint8_t, uint8_t>, std::vector<int>> out;
    std::istringstream in(pwrlimit::ReadData("golden/FinchV2_US.txt"));
    std::string line;
    int band = -1;
    while (std::getline(in, line)) {
        if (line.rfind("V2 band ", 0) == 0) {
            band = std::stoi(line.substr(8));
        } else if (line.rfind("legacy", 0) == 0) {
            band = -1;
        } else if (band > 0 && line.rfind("  ch", 0) == 0) {
            std::istringstream fields(line.substr(4));
            int channel = 0;
            char colon = 0;
            fields >> channel >> colon;
            std::vector<int>& values = out[{static_cast<uint8_t>(band), static_cast<uint8_t>(channel)}];
            for (int v; fields >> v;) values.push_back(v);
        }
    }
    return out;
}

// The per-rate limits the firmware holds after a notification, for each
// sensor mode under the geographic set of the country: the SAR set's value
// plus the set's offset, capped by its maximum, caps every rate, those
// the file leaves unlimited too. Golden caps per band group: 2.4 GHz, 5 GHz to 64, to 144, above.
struct GoldenCapCase {
    const char* name;
    const char* country;
    uint32_t mode;
    uint8_t caps[4];
};
class SarSensorGolden : public SarSensor, public ::testing::WithParamInterface<GoldenCapCase> {};

TEST_P(SarSensorGolden, EachModeAndGeographicSetGivesItsGoldenPerRateCaps) {
    const GoldenCapCase& c = GetParam();
    // Version 5: the United States take set 1, Canada set 3.
    const std::vector<uint32_t> zqgs = {0, 0, 0, 0, 5, 0,
                                        0, 20, 0, 20, 0,   // set 1: maxima 20, no offset
                                        0, 5, 0, 5, 0,     // set 2, unused
                                        0, 30, 3, 12, 2};  // set 3
    AdapterContext* adapter = Open(c.mode == 1 ? 2 : 1, c.country, zqgs);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(std::string(adapter->CountryCode, 2), c.country);
    const uint32_t limits = adapter->PwrLimitApplied.load();
    os::wmi::SetSensorMethod(3, STATUS_SUCCESS, c.mode);
    os::wmi::Notify(os::kSarSensorNotifyGuid);
    os::wmi::WaitNotifications();
    EXPECT_EQ(adapter->SarTables.SensorMode, c.mode);
    EXPECT_EQ(adapter->PwrLimitApplied.load(), limits + 1);
    const auto file = GoldenUsFileValues();
    const auto got = Limits();
    ASSERT_FALSE(got.empty());
    for (const auto& [where, values] : got) {
        const uint8_t channel = where.second;
        // The golden record leaves out channels without any limit.
        const auto golden = file.find(where);
        const std::vector<int> none(values.size(), 63);
        const std::vector<int>& expected = golden != file.end() ? golden->second : none;
        ASSERT_EQ(values.size(), expected.size());
        const uint8_t cap = c.caps[channel <= 14 ? 0 : channel <= 64 ? 1 : channel <= 144 ? 2 : 3];
        for (size_t i = 0; i < values.size(); ++i) {
            const int v = expected[i];
            EXPECT_EQ(values[i], std::min<int>(v, cap))
                << "channel " << int{channel} << " rate " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SarSensorGolden,
    ::testing::Values(GoldenCapCase{"UsMode1", "US", 1, {20, 20, 20, 20}},  // 127 under the maxima
                      GoldenCapCase{"UsMode2", "US", 2, {8, 9, 10, 11}},
                      GoldenCapCase{"CaMode1", "CA", 1, {30, 12, 12, 12}},
                      GoldenCapCase{"CaMode2", "CA", 2, {11, 11, 12, 12}}),  // 8+3, 9+2, 10+2, 11+2
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SarSensor, CloseWaitsForARunningNotificationAndResumeReopens) {
    AdapterContext* adapter = Open(1);
    ASSERT_FALSE(HasFailure());
    os::wmi::HoldSensorMethod(3, true);
    os::wmi::SetSensorMethod(3, STATUS_SUCCESS, 2);
    os::wmi::Notify(os::kSarSensorNotifyGuid);
    while (os::wmi::SensorMethodWaiters() == 0) std::this_thread::yield();
    ExpectCloseWaitsWhileHeld(adapter, 3, "the notification");
    os::wmi::WaitNotifications();
    EXPECT_EQ(adapter->SarTables.SensorCallbackRunning, 0u);
    EXPECT_EQ(adapter->SarTables.SensorCopy, nullptr);
    EXPECT_EQ(adapter->SarTables.SensorMode, 1u);
    EXPECT_EQ(os::wmi::OpenObjects(), 0u);

    // Closed: the open is refused until a return to full power.
    EXPECT_EQ(SarOpenSensorObject(adapter), STATUS_SENSOR_NOT_SUPPORTED);
    SarSensorResume(adapter);
    EXPECT_EQ(SarOpenSensorObject(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->SarTables.SensorSupported, 1u);
    EXPECT_EQ(adapter->SarTables.SensorMode, 2u);
    EXPECT_EQ(os::wmi::OpenObjects(), 2u);
}

TEST_F(SarSensor, UnsupportedOrMalformedSensorLeavesModeOne) {
    struct Case {
        const char* name;
        std::vector<uint8_t> record;  // empty: the stand-in's own
        NTSTATUS method2;
        uint32_t supported;
    };
    std::vector<uint8_t> good = os::wmi::SensorRecord(u"SAR_0");
    ASSERT_GT(good.size(), 12u);
    std::vector<uint8_t> longName = good;
    longName[longName.size() - 12] = 0xFE;  // the name's length runs past the record
    std::vector<uint8_t> badOffset = good;
    badOffset[os::kWmiAllDataNamesAt] = 0xF0;
    const Case cases[] = {
        {"method 2 answers 0", {}, STATUS_SUCCESS, 0},
        {"method 2 fails", {}, STATUS_NOT_SUPPORTED, 1},
        {"name past the record", longName, STATUS_SUCCESS, 1},
        {"offset past the record", badOffset, STATUS_SUCCESS, 1},
        {"empty record", std::vector<uint8_t>(3, 0), STATUS_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(SarSensorInstanceName(c.record).has_value() && !c.record.empty());
    }
    EXPECT_EQ(SarSensorInstanceName(good), std::u16string(u"SAR_0"));
    AdapterContext* adapter = Open(3);
    ASSERT_FALSE(HasFailure());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SarCloseSensorObject(adapter);
        SarSensorResume(adapter);
        os::wmi::SetSensorBlock(u"SAR_0");
        if (!c.record.empty()) os::wmi::SetSensorRecord(c.record);
        os::wmi::SetSensorMethod(2, c.method2, c.supported);
        SarOpenSensorObject(adapter);
        EXPECT_EQ(adapter->SarTables.SensorSupported, 0u);
        EXPECT_EQ(adapter->SarTables.SensorMode, 1u);
        EXPECT_EQ(adapter->SarTables.SensorCopy, nullptr);
    }
}

// A sensor that is not supported at bring-up is tried again by the 5 s
// routine, twelve times in all; one that answers on a retry opens and
// takes its mode (the domain applied once more for it).
TEST_F(SarSensor, PeriodicRetryOpensALateSensorAndStopsAfterTwelve) {
    os::wmi::SetSensorBlock(u"SAR_0");
    os::wmi::SetSensorMethod(2, STATUS_SUCCESS, 0);
    os::wmi::SetSensorMethod(3, STATUS_SUCCESS, 2);
    AdapterContext* adapter = Plug(0x3A44);
    pwrlimit::WriteDriverFile("qvowl4.dat", pwrlimit::ReadData("qvowl_v2.txt"));
    os::acpi::SetPackage(&slot_->Function(), "ZQDS", os::acpi::Integers(kZqds));
    os::AdapterConfig(host_.MiniportAdapterHandle())
        .Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    opened_ = true;
    SarPlatformTables& t = adapter->SarTables;
    EXPECT_EQ(t.SensorSupported, 0u);
    const uint32_t first = os::wmi::SensorMethodCalls(2);
    for (uint32_t i = 1; i <= 3; ++i) SarSensorPeriodicRetry(adapter);
    EXPECT_EQ(os::wmi::SensorMethodCalls(2), first + 3);
    EXPECT_EQ(t.SensorSupported, 0u);
    EXPECT_EQ(t.SensorMode, 1u);

    // The platform's sensor comes up: the next retry opens it.
    const uint32_t domains = adapter->DomainApplications.load();
    os::wmi::SetSensorMethod(2, STATUS_SUCCESS, 1);
    SarSensorPeriodicRetry(adapter);
    EXPECT_EQ(t.SensorSupported, 1u);
    EXPECT_EQ(t.SensorMode, 2u);
    EXPECT_EQ(adapter->DomainApplications.load(), domains + 1);
    // Open: later retries do nothing more, and they end at the twelfth.
    for (uint32_t i = 5; i <= 20; ++i) SarSensorPeriodicRetry(adapter);
    EXPECT_EQ(t.SensorRetryCount, 12u);
    EXPECT_EQ(t.SensorRetryDone, 1u);
    EXPECT_EQ(os::wmi::SensorMethodCalls(2), first + 4);
    EXPECT_EQ(adapter->DomainApplications.load(), domains + 1);
}

// The periodic retry's open and a close (halt, sleep) from another thread:
// the close waits for the open, so that nothing the open takes is left open
// or freed under it.
TEST_F(SarSensor, CloseWaitsForARetrysOpenUnderWay) {
    os::wmi::SetSensorBlock(u"SAR_0");
    os::wmi::SetSensorMethod(2, STATUS_SUCCESS, 0);
    os::wmi::SetSensorMethod(3, STATUS_SUCCESS, 2);
    AdapterContext* adapter = Plug(0x3A44);
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    opened_ = true;
    ASSERT_EQ(adapter->SarTables.SensorSupported, 0u);
    os::wmi::SetSensorMethod(2, STATUS_SUCCESS, 1);
    os::wmi::HoldSensorMethod(2, true);
    std::thread retry([&] { SarSensorPeriodicRetry(adapter); });
    while (os::wmi::SensorMethodWaiters() == 0) std::this_thread::yield();
    ExpectCloseWaitsWhileHeld(adapter, 2, "the open");
    retry.join();
    os::wmi::WaitNotifications();
    EXPECT_EQ(adapter->SarTables.SensorSupported, 0u);
    EXPECT_EQ(adapter->SarTables.SensorCopy, nullptr);
    EXPECT_EQ(os::wmi::OpenObjects(), 0u);
    // Closed: the retries stay away until a return to full power.
    const uint32_t calls = os::wmi::SensorMethodCalls(2);
    SarSensorPeriodicRetry(adapter);
    EXPECT_EQ(os::wmi::SensorMethodCalls(2), calls);
    SarSensorResume(adapter);
}

}  // namespace
