// The station statistics events (0x21) as the chip layer takes them apart:
// only the generation's own length is accepted and only for a peer the MAC
// table knows (with a port); failures above their totals refuse the record;
// the port's type decides which records are filled; running totals, the
// since-clear sums and the per-mille error rates follow the events, and a
// clearing request clears what it should and nothing more. The generic
// parser, the WLAN information block and the PCIe link-state counters keep
// to their lengths and rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_stats.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/common/hal_stastats.h"
#include "tests/support/adapter_fixture.h"

namespace {

constexpr uint8_t kStaRec = 9;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// An event of the payload size with the header's length field, written with
// the test's own offsets (payload at 12).
struct Event {
    std::vector<uint8_t> bytes;
    explicit Event(size_t payload, size_t statedLength = 0) : bytes(12 + payload, 0) {
        const size_t length = statedLength != 0 ? statedLength : bytes.size();
        bytes[0] = static_cast<uint8_t>(length);
        bytes[1] = static_cast<uint8_t>(length >> 8);
        bytes[4] = 0x21;
    }
    Event& U32(size_t payloadAt, uint32_t v) {
        Put32(bytes, 12 + payloadAt, v);
        return *this;
    }
    Event& U8(size_t payloadAt, uint8_t v) {
        bytes[12 + payloadAt] = v;
        return *this;
    }
};

// A valid statistics event for the peer: totals, failures and band 0's
// receive counts.
Event Statistics(size_t payload, uint32_t rxOk = 90, uint32_t rxFcs = 10) {
    Event e(payload);
    e.U32(0x04, 1).U8(0x08, kStaRec).U32(0x2C, 100).U32(0x30, 7).U32(0x8C, 120).U32(0x90, 20);
    e.U32(0x38, 5).U32(0x40, 6);  // retries of the first two pairs
    e.U32(0xAC, rxOk).U32(0xB0, rxFcs).U32(0xB4, 2);
    return e;
}

class StaStatistics : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        port0_->MacAddress[0] = 0x02;
        MlmeSyncInitMacTabPool(adapter_);
        const uint8_t peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        peer_ = MacTableInsertEntry(adapter_, port0_, peer, 1);
        ASSERT_NE(peer_, nullptr);
        peer_->StaRecIndex = kStaRec;
        StaStatisticsClearFlag.store(0);
    }
    void TearDown() override {
        StaStatisticsClearFlag.store(0);
        AdapterFixture::TearDown();
    }
    const StaStatisticsRecord& Record(uint32_t gen) const { return adapter_->StaStatistics[gen]; }

    MacTableEntry* peer_ = nullptr;
};

struct LengthCase {
    const char* name;
    bool newer;        // the Varna3x parser
    size_t payload;    // bytes behind the header
    size_t stated;     // the header's length field (0: header + payload)
    bool accepted;
};

class StatisticsLength : public StaStatistics, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(StatisticsLength, OnlyTheGenerationsOwnLengthIsTaken) {
    const LengthCase& c = GetParam();
    Event e = Statistics(c.payload);
    if (c.stated != 0) {
        e.bytes[0] = static_cast<uint8_t>(c.stated);
        e.bytes[1] = static_cast<uint8_t>(c.stated >> 8);
    }
    if (c.newer) {
        AsicVarna3xProcessStaStatistics(adapter_, e.bytes);
    } else {
        AsicVarna2xProcessStaStatistics(adapter_, e.bytes);
    }
    const uint32_t gen = c.newer ? STA_STATS_GEN_VARNA3X : STA_STATS_GEN_VARNA2X;
    EXPECT_EQ(Record(gen).TxTotalCount, c.accepted ? 100u : 0u);
    EXPECT_EQ(Record(gen).RunningBandCounters[0].RxOk, c.accepted ? 90u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , StatisticsLength,
    ::testing::Values(LengthCase{"Older312", false, 300, 0, true},
                      LengthCase{"OlderRefuses376", false, 364, 0, false},
                      LengthCase{"OlderRefusesTheGeneric308", false, 296, 0, false},
                      LengthCase{"Newer376", true, 364, 0, true},
                      LengthCase{"NewerRefuses312", true, 300, 0, false},
                      // A header that claims more than arrived.
                      LengthCase{"OlderTruncated", false, 200, 312, false},
                      LengthCase{"NewerTruncated", true, 300, 376, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaStatistics, UnknownPeersAndFailuresAboveTheirTotalsAreRefused) {
    Event unknown = Statistics(300);
    unknown.U8(0x08, 200);  // no entry of the table has it
    AsicVarna2xProcessStaStatistics(adapter_, unknown.bytes);
    EXPECT_EQ(Record(0).TxTotalCount, 0u);

    Event tooManyFailures = Statistics(300);
    tooManyFailures.U32(0x30, 101);
    AsicVarna2xProcessStaStatistics(adapter_, tooManyFailures.bytes);
    Event tooManyRate1Failures = Statistics(364);
    tooManyRate1Failures.U32(0x90, 121);
    AsicVarna3xProcessStaStatistics(adapter_, tooManyRate1Failures.bytes);
    EXPECT_EQ(Record(0).TxTotalCount, 0u);
    EXPECT_EQ(Record(1).TxTotalCount, 0u);
    EXPECT_EQ(Record(0).SinceClearSums[0][0], 0u);
}

// Which records an event fills, by the peer's port: a connected station
// both, another connected link only the link record, the Wi-Fi Direct
// device port (or a link that is down) only the statistics record.
struct RouteCase {
    const char* name;
    uint32_t portType;
    bool connected;
    bool linkRecord;
    bool statisticsRecord;
};

class StatisticsRoute : public StaStatistics, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(StatisticsRoute, ThePortDecidesWhichRecordsAreFilled) {
    const RouteCase& c = GetParam();
    port0_->PortType = c.portType;
    if (c.connected) port0_->UserCfg.ConnectionFlags.fetch_or(0x80);
    AsicVarna2xProcessStaStatistics(adapter_, Statistics(300).bytes);
    EXPECT_EQ(adapter_->StaLinkTx[0].TxTotalCount, c.linkRecord ? 100u : 0u);
    EXPECT_EQ(adapter_->StaLinkTx[0].TxCounterPairs[0][1], c.linkRecord ? 5u : 0u);
    EXPECT_EQ(Record(0).TxTotalCount, c.statisticsRecord ? 100u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , StatisticsRoute,
    ::testing::Values(RouteCase{"ConnectedStation", PORT_TYPE_STATION, true, true, true},
                      RouteCase{"StationNotConnected", PORT_TYPE_STATION, false, false, true},
                      RouteCase{"ConnectedAccessPoint", PORT_TYPE_AP, true, true, false},
                      RouteCase{"ConnectedGroupClient", PORT_TYPE_P2P_CLIENT, true, true, false},
                      RouteCase{"DevicePort", PORT_TYPE_P2P_DEVICE, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaStatistics, RunningTotalsSumsAndRatesFollowTheEventsAndAClearClearsItsFields) {
    for (uint32_t n = 1; n <= 3; ++n) {
        AsicVarna3xProcessStaStatistics(adapter_, Statistics(364).bytes);
        const StaStatisticsRecord& r = Record(1);
        EXPECT_EQ(r.RunningBandCounters[0].RxOk, 90u * n);
        // The sums gain the running totals each time: n(n+1)/2 events' worth.
        EXPECT_EQ(r.SinceClearSums[0][0], 90u * n * (n + 1) / 2);
        EXPECT_EQ(r.RxPer[0], 100u);         // 10 of 100 frames
        EXPECT_EQ(r.RxPerInstant[0], 100u);
        EXPECT_EQ(r.LastRxTriple[0][0], 90u);  // the newer chips keep the event's own
    }
    AsicVarna2xProcessStaStatistics(adapter_, Statistics(300).bytes);
    AsicVarna2xProcessStaStatistics(adapter_, Statistics(300).bytes);
    EXPECT_EQ(Record(0).LastRxTriple[0][0], 180u);  // the older the running total

    // An event without counts: instant rate 0, the rest stays.
    AsicVarna3xProcessStaStatistics(adapter_, Statistics(364, 0, 0).bytes);
    EXPECT_EQ(Record(1).RxPerInstant[0], 0u);
    EXPECT_EQ(Record(1).RunningBandCounters[0].RxOk, 270u);

    StaStatisticsClearFlag.store(1);
    AsicVarna3xProcessStaStatistics(adapter_, Statistics(364).bytes);
    const StaStatisticsRecord& r = Record(1);
    EXPECT_EQ(r.TxTotalCount, 0u);
    EXPECT_EQ(r.TxFailCount, 0u);
    EXPECT_EQ(r.Rate1TxCount, 0u);
    EXPECT_EQ(r.Rate1FailCount, 0u);
    EXPECT_EQ(r.SinceClearSums[0][0], 0u);
    EXPECT_EQ(r.SinceClearSums[0][2], 0u);
    EXPECT_EQ(r.RxPer[0], 0u);
    EXPECT_EQ(r.LastRxTriple[0][0], 0u);
    EXPECT_EQ(r.RunningBandCounters[0].RxOk, 360u);  // never cleared
}

TEST_F(StaStatistics, ErrorRateStaysRightOverAVeryLongLink_Departure64Bit) {
    // Sums that would overflow 32 bits once multiplied by 1000.
    StaStatisticsRecord& r = adapter_->StaStatistics[1];
    r.SinceClearSums[0][0] = 9'000'000'000ULL;
    r.SinceClearSums[0][1] = 1'000'000'000ULL;
    AsicVarna3xProcessStaStatistics(adapter_, Statistics(364, 0, 0).bytes);
    EXPECT_EQ(Record(1).RxPer[0], 100u);
}

TEST_F(StaStatistics, TheGenericParserTakesOnlyItsLengthAndWorksOutItsRate) {
    AdapterContext* adapter = adapter_;
    Event shorter(288);  // length 300
    shorter.U32(4, 1).U32(28, 1).U32(40, 1000);
    ProcessStaStatisticsOri(adapter, shorter.bytes);
    EXPECT_EQ(adapter->StaStatisticsOri.Rate, 0u);
    EXPECT_EQ(adapter->StaStatisticsOri.Payload[4], 0u);

    Event e(296);
    e.U32(4, 1).U32(28, 4).U32(40, 1000).U32(168, 30).U32(172, 10);
    ProcessStaStatisticsOri(adapter, e.bytes);
    EXPECT_EQ(adapter->StaStatisticsOri.Rate, 8u);  // 1000 * 32 / 1000 / 4
    EXPECT_EQ(adapter->StaStatisticsOri.RatioB[0], 250u);
    EXPECT_EQ(adapter->StaStatisticsOri.RunningU32[0][0], 30u);

    Event noDivisor(296);
    noDivisor.U32(4, 1).U32(28, 0).U32(40, 0xFFFFFFFF);
    ProcessStaStatisticsOri(adapter, noDivisor.bytes);
    EXPECT_EQ(adapter->StaStatisticsOri.Rate, 0u);
}

TEST_F(StaStatistics, WlanInformationAndLinkStateCountersKeepTheirRules) {
    AdapterContext* adapter = adapter_;
    Event wrong(148);  // length 160
    wrong.U8(0, 0xAB);
    ProcessWlanInfo(adapter, wrong.bytes);
    EXPECT_EQ(adapter->WlanInfoBlock[4], 0u);
    Event info(156);
    info.U8(0, 0xAB).U8(155, 0xCD);
    ProcessWlanInfo(adapter, info.bytes);
    EXPECT_EQ(adapter->WlanInfoBlock[4], 0xABu);
    EXPECT_EQ(adapter->WlanInfoBlock[159], 0xCDu);

    const uint32_t kind1 = gPcieLinkStateCounters[0].load();
    const uint32_t kind2 = gPcieLinkStateCounters[1].load();
    Event both(4);
    both.U32(0, 0x33330001);  // every bit of both kinds: kind 1 only
    ProcesPcieEnteredLinkStateCounterEvent(adapter, both.bytes);
    Event second(4);
    second.U32(0, 0x22220002);
    ProcesPcieEnteredLinkStateCounterEvent(adapter, second.bytes);
    ProcesPcieEnteredLinkStateCounterEvent(adapter, Event(0).bytes);  // too short
    EXPECT_EQ(gPcieLinkStateCounters[0].load(), kind1 + 1);
    EXPECT_EQ(gPcieLinkStateCounters[1].load(), kind2 + 1);
}

}  // namespace
