// Run-time registry values: what each writer leaves in the configuration
// store and the registry, with its type.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"
#include "tests/support/config_fixture.h"

namespace {

// Runs the run-time registry writers and readers on the fixture's adapter and checks what lands in
// two separate stores: the configuration store reached through Config(), and the absolute-path
// registry behind os::Registry. Both log their writes, so the tests can compare names, types and
// order as well as final values. Steps within a test build on each other, because adapter fields
// and stored values set earlier feed the later calls. Open handles and keys are counted too, so a
// writer that forgets to close one fails here.
class RuntimeRegistry : public ConfigFixture {};

// Acceptance: the writers leave the documented values and types.
TEST_F(RuntimeRegistry, ConfigurationWritersLeaveIntegersAndTheCountryString) {
    // The expected numbers fit one bit per byte, the first byte lowest: {0, 1, 0, 0} is stored as
    // 2, and {1, 1, 1, 0} further down as 7.
    adapter_->Radio = RadioStateBytes{0, 1, 0, 0};  // radio switched off by the OS
    adapter_->Defaults.LastChannel = 36;
    adapter_->Defaults.LastBand = 2;
    adapter_->TestYBFlag = 1;
    adapter_->Registry.ucLastHeChannelWidth = 2;
    adapter_->Registry.ucLastHeChannelFrequencyS1 = 42;
    adapter_->Registry.ucLastHeChannelFrequencyS2 = 0;
    adapter_->Registry.lastESco = 3;
    ASSERT_EQ(Ndis6CommonSetRegistry(adapter_, REG_WRITE_RADIO | REG_WRITE_LAST_CHANNEL |
                                                   REG_WRITE_LAST_BAND | REG_WRITE_TEST_YB_FLAG),
              STATUS_SUCCESS);
    ASSERT_EQ(Ndis6CommonSetRegistryChannelState(adapter_), STATUS_SUCCESS);
    // This switch is set in the store, not in the adapter; the country writer depends on it.
    Config().Set(u"DynamicCountryDecisionEn", os::ConfigValue::Int(1));
    // The first letter sits in the low byte: 'J' is 0x4A and 'P' is 0x50, so the code is 0x504A
    // and must come out as "JP".
    adapter_->Defaults.CountryCode = 'J' | 'P' << 8;
    ASSERT_EQ(Ndis6CommonSetRegistryRegionString(adapter_), STATUS_SUCCESS);

    const std::vector<os::ConfigWrite> expected = {
        {u"Radio", os::ConfigValue::Int(2)},
        {u"LastChannel", os::ConfigValue::Int(36)},
        {u"LastBand", os::ConfigValue::Int(2)},
        {u"TestYBFlag", os::ConfigValue::Int(1)},
        {u"ucLastHeChannelWidth", os::ConfigValue::Int(2)},
        {u"ucLastHeChannelFrequencyS1", os::ConfigValue::Int(42)},
        {u"ucLastHeChannelFrequencyS2", os::ConfigValue::Int(0)},
        {u"lastESco", os::ConfigValue::Int(3)},
        {u"CountryRegionString", os::ConfigValue::Str(u"JP")},
    };
    auto writes = Config().Writes();
    // Must stop the test on a mismatch, since the loop indexes writes by the length of expected.
    ASSERT_EQ(writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(writes[i].name, expected[i].name);
        EXPECT_EQ(writes[i].value, expected[i].value);
    }
    EXPECT_EQ(Config().OpenHandles(), 0u);

    // The radio back on writes 7; the country is not kept without dynamic
    // country decision; a refused write does not stop the next one.
    Config().ClearWrites();
    adapter_->Radio = RadioStateBytes{1, 1, 1, 0};
    Config().Set(u"DynamicCountryDecisionEn", os::ConfigValue::Int(0));
    Config().FailWrite(u"LastChannel", STATUS_ACCESS_DENIED);
    EXPECT_EQ(Ndis6CommonSetRegistry(adapter_, 0x7), STATUS_SUCCESS);
    EXPECT_EQ(Ndis6CommonSetRegistryRegionString(adapter_), STATUS_SUCCESS);
    writes = Config().Writes();
    // Two writes account for both calls: the refused LastChannel is not logged, and the country
    // writer returns success without writing.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, os::ConfigValue::Int(7));
    EXPECT_EQ(writes[1].name, u"LastBand");
    EXPECT_EQ(adapter_->Registry.DynamicCountryDecisionEn, 0);

    // Unlike a single refused write, a refused open is reported to the caller.
    Config().FailNextOpen(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Ndis6CommonSetRegistry(adapter_, 1), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(RuntimeRegistry, AbsolutePathWritersLeaveDwordsAndTheBluetoothCountry) {
    // The stored value is one less than the argument: 1 gives 0 and 4 gives 3. Arguments 0 and 5
    // are rejected and must leave the 3 in place.
    ASSERT_EQ(Ndis6CommonSetRegistryPowerState(adapter_, 1), STATUS_SUCCESS);
    EXPECT_EQ(os::Registry::GetDword(kServiceParametersKey, u"PowerState"), 0u);
    ASSERT_EQ(Ndis6CommonSetRegistryPowerState(adapter_, 4), STATUS_SUCCESS);
    EXPECT_EQ(os::Registry::GetDword(kServiceParametersKey, u"PowerState"), 3u);
    EXPECT_EQ(Ndis6CommonSetRegistryPowerState(adapter_, 5), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ndis6CommonSetRegistryPowerState(adapter_, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(os::Registry::GetDword(kServiceParametersKey, u"PowerState"), 3u);

    ASSERT_EQ(SetRegistryBtDlState(adapter_, BT_DL_SECTION_FAILED), STATUS_SUCCESS);
    EXPECT_EQ(os::Registry::GetDword(kServiceParametersKey, u"BTDLState"), 0xC0000004u);
    ASSERT_EQ(BtL0p4RegistrySetting(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(os::Registry::GetDword(kBtL0p4Key, u"BTL0P4Trig"), 0u);

    ASSERT_EQ(Ndis6CommonSetRegistryCurCountryForBt(adapter_, 'J' | 'P' << 8), STATUS_SUCCESS);
    auto writes = os::Registry::Writes();
    ASSERT_FALSE(writes.empty());
    const os::RegistryWrite& country = writes.back();
    EXPECT_EQ(country.name, u"country");
    EXPECT_EQ(country.type, REG_SZ);
    // UTF-16 little-endian with its terminator: three code units, six bytes.
    const std::vector<uint8_t> bytes = {'J', 0, 'P', 0, 0, 0};
    EXPECT_EQ(country.data, bytes);
    for (const auto& w : writes) {
        if (w.name != u"country") {
            EXPECT_EQ(w.type, REG_DWORD);
        }
        if (w.type == REG_DWORD) {
            EXPECT_EQ(w.data.size(), 4u);
        }
    }
    EXPECT_EQ(os::Registry::OpenKeyCount(), 0u);

    // The error path must not leave a key counted as open either.
    os::Registry::FailNextOpen(STATUS_ACCESS_DENIED);
    EXPECT_EQ(Ndis6CommonSetRegistryPowerState(adapter_, 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(os::Registry::OpenKeyCount(), 0u);
}

TEST_F(RuntimeRegistry, DmaRemappingCompatibleFollowsTheCodeIntegrityState) {
    // Yields an empty optional when the value is absent, so comparing with 0u tells a written 0
    // from no write at all.
    auto written = [] { return os::Registry::GetDword(kServiceParametersKey, u"DmaRemappingCompatible"); };
    adapter_->Registry.DmaRemappingEn = 0;
    os::Registry::SetDword(kHvciKey, u"Enabled", 1);
    Ndis6CommonUpdateDmaRemapCompatible(adapter_, true);
    EXPECT_FALSE(written().has_value());

    // Also removes the code-integrity value set above, so the next call finds none and must write
    // 0.
    os::Registry::Reset();
    adapter_->Registry.DmaRemappingEn = 1;
    Ndis6CommonUpdateDmaRemapCompatible(adapter_, true);  // no code-integrity key
    EXPECT_EQ(written(), 0u);
    // Empties the log so that the write just made is not mistaken for one by the next call.
    os::Registry::ClearWrites();
    Ndis6CommonUpdateDmaRemapCompatible(adapter_, false);
    EXPECT_TRUE(os::Registry::Writes().empty());

    os::Registry::SetDword(kHvciKey, u"Enabled", 1);
    Ndis6CommonUpdateDmaRemapCompatible(adapter_, true);
    EXPECT_EQ(written(), 1u);
    os::Registry::SetDword(kHvciKey, u"Enabled", 0);
    // With the code-integrity value present, passing false still updates the entry, here from 1 to
    // 0.
    Ndis6CommonUpdateDmaRemapCompatible(adapter_, false);
    EXPECT_EQ(written(), 0u);
}

TEST_F(RuntimeRegistry, BluetoothStateReadsTheLowSixteenBits) {
    // A marker that is neither 0 nor 1, so a failed read that touches the output shows up.
    uint8_t on = 0x55;
    EXPECT_NE(GetRegistryBtOnOff(adapter_, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 0x55);
    // Only bit 16 is set, so the low half is 0 and the result is off; testing the whole dword for
    // non-zero would say on. 0x10001 below has a low half of 1.
    os::Registry::SetDword(kBtStateKey, u"BTState", 0x10000);
    ASSERT_EQ(GetRegistryBtOnOff(adapter_, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 0);
    os::Registry::SetDword(kBtStateKey, u"BTState", 0x10001);
    ASSERT_EQ(GetRegistryBtOnOff(adapter_, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
}

}  // namespace
