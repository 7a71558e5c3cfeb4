// The AFC caps of the 6 GHz rate groups, the local maximum transmit power
// and the power-capability element, and the per-WLAN-index table reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/Common/rlm/rlm_afc.h"
#include "driver/platform/ndiscommon/adapter.h"

namespace {

class AfcPower : public ::testing::Test {
  protected:
    void SetUp() override {
        adapter_->Registry.AFCEnable = 1;
        adapter_->AfcUnavailable = 0;
        adapter_->ChipInfo.AntennaGain[5] = 6;   // 6 GHz channels 1-93
        adapter_->ChipInfo.AntennaGain[8] = 4;   // 189-233
        AFCArrayInit(adapter_.get());
        SetAllAFCPwrBuffer(adapter_.get(), 40);
    }
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
};

TEST_F(AfcPower, GroupValueFollowsChannelGainChipAndBackoff) {
    struct Case {
        const char* name;
        uint16_t chip;
        uint8_t channel;
        uint8_t backoff;
        const char* group;
        bool found;
        uint8_t value;
    };
    const Case cases[] = {
        {"gain and 6 more", 0x3A42, 37, 0, "ofdm", true, 28},
        {"this chip takes only the gain", 0x3A43, 37, 0, "ofdm", true, 34},
        {"backoff instead of the gain", 0x3A42, 37, 10, "ofdm", true, 30},
        {"backoff on the other chip", 0x3A43, 37, 10, "ofdm", true, 30},
        {"fourth gain", 0x3A43, 233, 0, "ofdm", true, 36},
        {"offset group", 0x3A43, 37, 0, "ru26", true, 24},
        {"no 6 GHz channel: the raw power", 0x3A42, 95, 0, "ofdm160", false, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->PciDeviceId = c.chip;
        adapter_->AfcChannel = c.channel;
        adapter_->Registry.AfcBackoffPwrLimit = c.backoff;
        uint8_t value = 0xEE;
        EXPECT_EQ(AFCPowerValuesGetForAMod(adapter_.get(), c.group, &value), c.found);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(AfcPower, NoValueWhenOffUnknownOrUnset) {
    adapter_->AfcChannel = 37;
    adapter_->AfcBasePower = 40;
    adapter_->AfcLastAppliedBase = 0;
    uint8_t value = 0xEE;
    EXPECT_FALSE(AFCPowerValuesGetForAMod(adapter_.get(), "ht20", &value));
    EXPECT_EQ(adapter_->AfcLastAppliedBase, 40) << "a lookup records the base it used";
    // No envelope applied since the table was reset: no cap, not 255 less
    // the gain.
    AFCArrayInit(adapter_.get());
    value = 0xEE;
    EXPECT_FALSE(AFCPowerValuesGetForAMod(adapter_.get(), "ofdm", &value));
    EXPECT_EQ(value, 0xEE);
    SetAllAFCPwrBuffer(adapter_.get(), 40);
    adapter_->AfcUnavailable = 1;
    EXPECT_FALSE(AFCPowerValuesGetForAMod(adapter_.get(), "ofdm", &value));
    EXPECT_EQ(value, 0xEE);
}

// Row 24 is named after its rate group, so the group gets its own cap
// rather than none.
TEST_F(AfcPower, Row24MatchesItsGroup_DepartureFixesRowName) {
    adapter_->PciDeviceId = 0x3A43;
    adapter_->AfcChannel = 37;
    uint8_t value = 0;
    ASSERT_TRUE(AFCPowerValuesGetForAMod(adapter_.get(), "eht996_484_242", &value));
    EXPECT_EQ(value, 40 + 9 - 6);
    EXPECT_FALSE(AFCPowerValuesGetForAMod(adapter_.get(), "eht_996_484_242", &value));
}

// Values from the air never wrap: the envelope's power is signed, the
// sums stay within 0 to the ceiling.
TEST_F(AfcPower, EnvelopeAndGroupSumsAreClamped) {
    EXPECT_EQ(AFCBaseFromEnvelope(14), 40);
    EXPECT_EQ(AFCBaseFromEnvelope(0xF0), 10);   // -16
    EXPECT_EQ(AFCBaseFromEnvelope(0x80), 0);    // -128
    EXPECT_EQ(AFCBaseFromEnvelope(0x7F), 127);  // 127 + 26 stops at the ceiling
    SetAllAFCPwrBuffer(adapter_.get(), 5);
    EXPECT_EQ(adapter_->AfcPowerTable[4].Power, 0);  // ru26: 5 - 10
    SetAllAFCPwrBuffer(adapter_.get(), 250);
    EXPECT_EQ(adapter_->AfcPowerTable[18].Power, AFC_POWER_CEILING);  // eht996x4: + 12
    // A power below the gain gives 0, not 250.
    adapter_->PciDeviceId = 0x3A42;
    adapter_->AfcChannel = 37;
    SetAllAFCPwrBuffer(adapter_.get(), 3);
    uint8_t value = 0xEE;
    ASSERT_TRUE(AFCPowerValuesGetForAMod(adapter_.get(), "ofdm", &value));
    EXPECT_EQ(value, 0);
}

TEST_F(AfcPower, LocalMaximumAndPowerCapability) {
    struct Case {
        uint8_t regulatory, constraint, result, local, min, max;
    };
    const Case cases[] = {
        {23, 3, 1, 20, 3, 20},
        {23, 255, 1, 23, 3, 23},
        {30, 0, 1, 30, 3, 23},   // the radio's own maximum
        {10, 20, 1, 0, 0, 0},    // would underflow to 246: stops at 0
        {2, 0, 1, 2, 2, 2},      // the minimum never above the maximum
        {200, 0, 1, 127, 3, 23}, // far above anything real
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.regulatory) + " - " + std::to_string(c.constraint));
        EXPECT_EQ(MDSMCalculateMaxTxPower(adapter_.get(), c.regulatory, c.constraint), c.result);
        EXPECT_EQ(adapter_->LocalMaxTxPower, c.local);
        uint8_t element[4] = {};
        MDSMCreatePowerCapabilityIE(adapter_.get(), element);
        EXPECT_EQ(element[0], 33);
        EXPECT_EQ(element[1], 2);
        EXPECT_EQ(element[2], c.min);
        EXPECT_EQ(element[3], c.max);
    }
    // No country maximum: no local maximum, the radio's range announced.
    EXPECT_EQ(MDSMCalculateMaxTxPower(adapter_.get(), 255, 3), 0);
    EXPECT_EQ(adapter_->MinTxPowerCapability, TX_POWER_CAPABILITY_MIN_DBM);
    EXPECT_EQ(adapter_->MaxTxPowerCapability, TX_POWER_CAPABILITY_MAX_DBM);
}

TEST_F(AfcPower, WlanIndexResetTouchesOnlyValidEntriesInRange) {
    WlanIdxEntry filled{};
    filled.Valid = 1;
    filled.Field1 = 9;
    filled.Address[0] = 0xAA;
    filled.Last = 7;
    adapter_->WlanIdxTable[20] = filled;
    adapter_->WlanIdxTable[3] = filled;
    adapter_->WlanIdxTable[3].Valid = 0;
    rlmWlanIdxEntryReset(adapter_.get(), 21);
    rlmWlanIdxEntryReset(adapter_.get(), 3);
    EXPECT_EQ(adapter_->WlanIdxTable[3].Field1, 9);
    rlmWlanIdxEntryReset(adapter_.get(), 20);
    const WlanIdxEntry& e = adapter_->WlanIdxTable[20];
    EXPECT_EQ(e.Valid, 0);
    EXPECT_EQ(e.Field1, 0x05);
    EXPECT_EQ(e.Field2, 0xFF);
    EXPECT_EQ(e.Field3, 0x00);
    EXPECT_EQ(e.Address[0], 0);
    EXPECT_EQ(e.Last, 0xFE);
}

}  // namespace
