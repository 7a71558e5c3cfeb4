// Each chip model opened against its own simulated profile: what the driver
// read from the identification registers, what the firmware reported (bands,
// widest channel, factory calibration) and the calibration groups it
// collected. The expected rows are written from the chip table, not from the
// simulator's data, so a profile that drifts from the chip shows up here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "driver/hal/common/hal_factcal.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/wdi/host.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_format.h"
#include "sim/firmware/slot.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

struct ChipCase {
    const char* name;
    uint16_t deviceId;
    uint16_t hwVersion;
    uint32_t revision;
    bool band6G;  // the firmware reports 6 GHz (only where the driver may offer it)
    uint8_t maxBandwidth;
    std::vector<uint32_t> calGroups;
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }

const ChipCase kChips[] = {
    {"Osprey", 0x3A41, 0x6C10, 0x10, true, 2, {100, 101, 102, 200, 204, 214}},
    {"OspreyVariant", 0x3A51, 0x6C10, 0x10, true, 2, {100, 101, 102, 200, 204, 214}},
    {"Heron", 0x3A42, 0x6C20, 0x20, true, 3, {100, 101, 102, 200, 208, 216}},
    {"HeronVariant", 0x3A52, 0x6C20, 0x20, true, 3, {100, 101, 102, 200, 208, 216}},
    {"Wren", 0x3A43, 0x6C30, 0x30, true, 3, {}},
    {"Finch", 0x3A44, 0x6C18, 0x90, false, 2, {100, 101, 102, 200, 204, 214}},
    {"Kestrel", 0x3A45, 0x7A10, 0x11, false, 3, {100, 101, 200, 208}},
    {"KestrelVariant", 0x3A55, 0x7A10, 0x11, false, 3, {100, 101, 200, 208}},
};

class ChipProfileOpen : public OpenedSimFixture<::testing::TestWithParam<ChipCase>> {
protected:
    void TearDown() override {
        OpenedSimFixture::TearDown();
        EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
    }
    AdapterContext* Open(sim::fw::ProfileVariant variant = {}) {
        sim::fw::FirmwareConfig config = SmallImages();
        config.variant = variant;
        return PlugAndOpen(GetParam().deviceId, config);
    }
    std::set<uint32_t> BandsTheOsSaw() {
        os::wdi::WdiAdapterCapabilities caps{};
        std::set<uint32_t> out;
        if (os::wdi::QueryAdapterCapabilities(host_, &caps) != NDIS_STATUS_SUCCESS) return out;
        const auto* bands = static_cast<const os::wdi::WdiBandInfo*>(caps.Bands.Elements);
        for (uint32_t i = 0; bands != nullptr && i < caps.Bands.Count; ++i) {
            out.insert(bands[i].BandCapabilities.BandId);
        }
        os::wdi::TlvCleanup(os::wdi::kWdiMsgGetAdapterCapabilities, &caps);
        return out;
    }

};

INSTANTIATE_TEST_SUITE_P(, ChipProfileOpen, ::testing::ValuesIn(kChips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(ChipProfileOpen, TheDriverSeesTheChipsOwnProfile) {
    const ChipCase& c = GetParam();
    AdapterContext* adapter = Open();
    EXPECT_EQ(adapter->HwVersion, c.hwVersion);
    EXPECT_EQ(adapter->ChipRevision, c.revision);
    EXPECT_EQ(adapter->FwCap6Ghz, c.band6G ? 1 : 0);
    EXPECT_EQ(adapter->ChipInfo.MaxBandwidth, c.maxBandwidth);
    // The firmware offers 160 MHz channels exactly where the chip has them.
    EXPECT_EQ((adapter->VhtFeatureA & 0x0C) != 0, c.maxBandwidth == 3);
    EXPECT_EQ(adapter->StreamConfig & 0xFF, 0x22);
    EXPECT_EQ(adapter->FactoryCalCap, c.calGroups.empty() ? 0 : 1);
    const std::set<uint32_t> bands = BandsTheOsSaw();
    EXPECT_TRUE(bands.count(1) == 1 && bands.count(2) == 1);

    // The calibration the control thread collects some time after the open
    // (Kestrel asks for it and receives it in the unified form).
    ASSERT_EQ(factCalEnabled(adapter), !c.calGroups.empty());
    if (!c.calGroups.empty()) {
        factCalCollectAll(adapter);
        ASSERT_EQ(adapter->FactCal.CollectedCount, c.calGroups.size());
        for (size_t i = 0; i < c.calGroups.size(); ++i) {
            const FactCalRecord& r = adapter->FactCal.Records[i];
            const uint32_t group = c.calGroups[i];
            EXPECT_EQ(r.Valid, 1) << group;
            EXPECT_EQ(r.Type, group < 200 ? 0 : 1) << group;
            EXPECT_EQ(r.Key, group < 200 ? group - 100 : group - 200) << group;
            EXPECT_EQ(r.DataLength, 40 + group % 7) << group;
        }
    }
}

// Two devices of one model never share an address.
TEST_P(ChipProfileOpen, EachDeviceHasItsOwnAddress) {
    AdapterContext* adapter = Open();
    uint8_t first[6];
    std::memcpy(first, adapter->PermanentAddress, 6);
    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    slot_->Unbind();
    sim::fw::FirmwareConfig config;
    config.images.ramBytes = 16 * 1024;
    slot_ = std::make_unique<sim::SimSlot>(GetParam().deviceId, config);
    slot_->Bind(host_.MiniportAdapterHandle());
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    EXPECT_NE(0, std::memcmp(first, adapter->PermanentAddress, 6));
    EXPECT_EQ(adapter->PermanentAddress[0] & 0x03, 0) << "a universal, unicast address";
}

// The variants tests ask for: one stream, 2.4 GHz only, no calibration.
TEST_P(ChipProfileOpen, VariantsNarrowTheProfile) {
    sim::fw::ProfileVariant variant;
    variant.streams = 1;
    variant.noCalibration = true;
    // Only the older generation's start-up block carries the 2.4 GHz-only byte.
    const bool older = GetParam().deviceId != 0x3A45 && GetParam().deviceId != 0x3A55;
    variant.only24GHz = older;
    // The 2.4 GHz-only byte comes in the capability block ahead of the
    // capability query's answer, which the open waits for: the bands the OS
    // is told never depend on how late the start-up answer lands.
    AdapterContext* adapter = Open(variant);
    if (older) {
        EXPECT_NE(adapter->SingleBand.load(), 0);
    }
    EXPECT_EQ(adapter->StreamConfig & 0xFF, 0x11);
    EXPECT_EQ(adapter->FactoryCalCap, 0);
    EXPECT_FALSE(factCalEnabled(adapter));
    if (older) {
        EXPECT_EQ(adapter->FwCap6Ghz, 0);
        EXPECT_EQ(BandsTheOsSaw(), std::set<uint32_t>{1});
    }
}
