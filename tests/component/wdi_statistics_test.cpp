// The OS's statistics query over the WDI host: the reply decodes in the
// host into two MAC entries (the port's peer and the broadcast address)
// and one PHY entry per supported PHY type; a short buffer learns the
// length it needs; the firmware's retry counters are refreshed at most
// every 30 s, and only for the ports that ask for it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/platform/wdi/wdigenerator_stats.h"
#include "os/kernel/clock.h"
#include "os/wdi/tlv.h"
#include "tests/support/wdi_fixture.h"

namespace {

using namespace os::wdi;

constexpr uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class Statistics : public WdiFixture {
protected:
    void SetUp() override {
        WdiFixture::SetUp();
        if (HasFatalFailure()) return;
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        savedList_ = adapter_->SupportedPhyTypeList;
        savedSize_ = adapter_->SupportedPhyTypeListSize;
        adapter_->SupportedPhyTypeList = phyList_;
        adapter_->SupportedPhyTypeListSize = sizeof(phyList_);
        std::memcpy(port_->CurrentBssid, kPeer, 6);
        for (uint32_t i = 0; i < WDI_MAC_COUNTER_COUNT; ++i) port_->MacCounters[i] = 100 + i;
        for (uint32_t k = 0; k < 3; ++k) {
            for (uint32_t i = 0; i < WDI_PHY_COUNTER_COUNT; ++i)
                port_->PhyCounters[k][i] = 1000 * (k + 1) + i;
        }
    }
    void TearDown() override {
        adapter_->SupportedPhyTypeList = savedList_;
        adapter_->SupportedPhyTypeListSize = savedSize_;
        WdiFixture::TearDown();
    }
    OidResult Query(uint32_t outputLength = 4096) {
        OidOptions o;
        o.OutputLength = outputLength;
        WdiMessageHeader h{};
        h.TransactionId = 0x33;
        return host_.SendOid(OID_WDI_GET_STATISTICS, h, {}, o);
    }

    // Three PHY types: count, total, ids.
    uint32_t phyList_[5] = {3, 3, 7, 8, 10};
    PortContext* port_ = nullptr;
    uint32_t* savedList_ = nullptr;
    uint32_t savedSize_ = 0;
};

TEST_F(Statistics, ReplyDecodesIntoTwoMacEntriesAndOnePhyEntryPerPhyType) {
    const OidResult r = Query();
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    ASSERT_GT(r.BytesWritten, kWdiMessageHeaderSize);
    const std::span<const uint8_t> tlvs(r.Buffer.data() + kWdiMessageHeaderSize,
                                        r.BytesWritten - kWdiMessageHeaderSize);
    // The wire form: the MAC array's TLV header, then the first entry.
    ASSERT_GE(tlvs.size(), 4u + 112u);
    EXPECT_EQ(std::vector<uint8_t>(tlvs.begin(), tlvs.begin() + 20),
              (std::vector<uint8_t>{0x78, 0x00, 224, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0,
                                    100, 0, 0, 0, 0, 0, 0, 0}));

    WdiStatistics s{};
    TlvContext ctx{};
    ASSERT_EQ(TlvParse(kWdiMsgStatistics, tlvs, &ctx, &s, sizeof s), STATUS_SUCCESS);
    ASSERT_EQ(s.MacStatistics.Count, 2u);
    ASSERT_EQ(s.PhyStatistics.Count, 3u);
    const auto* mac = static_cast<const WdiMacStatisticsEntry*>(s.MacStatistics.Elements);
    const auto* phy = static_cast<const WdiPhyStatisticsEntry*>(s.PhyStatistics.Elements);
    EXPECT_EQ(std::memcmp(mac[0].PeerMacAddress, kPeer, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(mac[1].PeerMacAddress, mac[1].PeerMacAddress + 6),
              std::vector<uint8_t>(6, 0xFF));
    for (uint32_t e = 0; e < 2; ++e) {
        for (uint32_t i = 0; i < WDI_MAC_COUNTER_COUNT; ++i) {
            const bool zero = i == 4 || i == 6 || i == 7;  // positions 5, 7 and 8
            EXPECT_EQ(mac[e].Counters[i], zero ? 0u : 100u + i) << e << " " << i;
        }
    }
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(phy[k].PhyType, phyList_[2 + k]);
        EXPECT_EQ(phy[k].Counters[0], 1000u * (k + 1));
        EXPECT_EQ(phy[k].Counters[17], 1000u * (k + 1) + 17);
    }
    TlvCleanup(kWdiMsgStatistics, &s);
}

TEST_F(Statistics, AShortBufferLearnsTheLengthItNeeds) {
    const OidResult full = Query();
    ASSERT_EQ(full.Status, STATUS_SUCCESS);
    const OidResult r = Query(64);
    EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.BytesNeeded, full.BytesWritten);
    EXPECT_EQ(full.BytesWritten, kWdiMessageHeaderSize + 4 + 2 * 112 + 4 + 3 * 152);
}

// The retry refresh runs for ports of a type above 3 that ask for it (flag
// bit 0x80) while no multi-channel change is pending, at most every 30 s.
struct RefreshCase {
    const char* name;
    std::function<void(PortContext*)> setup;
    bool refreshed;
};
class RetryRefresh : public Statistics, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RetryRefresh, RunsOnlyWhenDue) {
    port_->PortType = PORT_TYPE_P2P_GO;
    port_->PortFlags.fetch_or(0x80);
    GetParam().setup(port_);
    os::Clock::AdvanceMs(31'000);
    ASSERT_EQ(Query().Status, STATUS_SUCCESS);
    const uint64_t first = port_->LastRetryRefreshTime;
    EXPECT_EQ(first != 0, GetParam().refreshed);
    if (!GetParam().refreshed) return;
    os::Clock::AdvanceMs(29'000);
    ASSERT_EQ(Query().Status, STATUS_SUCCESS);
    EXPECT_EQ(port_->LastRetryRefreshTime, first);  // within 30 s: not again
    os::Clock::AdvanceMs(2'000);
    ASSERT_EQ(Query().Status, STATUS_SUCCESS);
    EXPECT_GT(port_->LastRetryRefreshTime, first);
}

INSTANTIATE_TEST_SUITE_P(
    , RetryRefresh,
    ::testing::Values(RefreshCase{"GroupOwnerAsking", [](PortContext*) {}, true},
                      RefreshCase{"Station", [](PortContext* p) { p->PortType = PORT_TYPE_STATION; },
                                  false},
                      RefreshCase{"NotAsking", [](PortContext* p) { p->PortFlags.fetch_and(~0x80u); },
                                  false},
                      RefreshCase{"MultiChannelPending", [](PortContext* p) { p->MccPending = 1; },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
