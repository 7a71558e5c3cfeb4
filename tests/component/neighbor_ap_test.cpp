// The neighbour-AP list and the reduced neighbour report parser: which
// BSSIDs of an element become records, on which channels and with which
// SSIDs and short SSIDs; a fifth BSSID opening the next record; elements
// that do not add up leaving the list as it was; and the neighbour-report
// scan request a record becomes. Elements are built by the simulator's
// own writer or byte by byte here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "os/kernel/pool.h"
#include "sim/air/ap_neighbours.h"

namespace {

using Bytes = std::vector<uint8_t>;

sim::Mac Six(uint8_t n) {
    return {0x02, 0x66, 0x00, 0x00, 0x00, n};
}

sim::RnrField Field(uint8_t channel, std::vector<uint8_t> ns, uint8_t tbtt = 13,
                    uint8_t opClass = 131, bool sameSsid = true) {
    sim::RnrField f;
    f.opClass = opClass;
    f.channel = channel;
    f.tbttLength = tbtt;
    for (uint8_t n : ns) f.neighbours.push_back({Six(n), "six-" + std::to_string(n), sameSsid});
    return f;
}

// What the list holds, record by record.
struct Rec {
    std::vector<uint8_t> bssids;    // last bytes
    std::vector<uint8_t> channels;  // 6 GHz channel numbers
    std::vector<uint32_t> shortSsids;
    uint8_t ssidCount = 0;
    bool operator==(const Rec&) const = default;
};

class NeighborAps : public ::testing::Test {
protected:
    void SetUp() override {
        os::ClearPoolFaults();
        baseline_ = os::PoolOutstandingBlocks();
        port_->Adapter = adapter_.get();
        port_->BssIndex = 2;
        adapter_->Ports[0] = port_.get();
        MlmeBssTableInit(&adapter_->ScanTab);
        // The 6 GHz channels of the adapter's list: 1 to 93.
        for (uint8_t c = 1; c <= 93; c += 4) {
            adapter_->ChannelList[adapter_->ChannelListNum++] = ChannelListEntry{c, BAND_6G};
        }
        adapter_->ChannelList[adapter_->ChannelListNum++] = ChannelListEntry{36, BAND_5G};
        ScanInitNeighborAPInfoList(adapter_.get());
    }
    void TearDown() override {
        ScanDeInitNeighborAPInfoList(adapter_.get());
        EXPECT_EQ(os::PoolOutstandingBlocks(), baseline_);
    }

    void Parse(const Bytes& element, const std::string& ssid = "home") {
        scanParseRnrElement(adapter_.get(), port_.get(), element.data(),
                            static_cast<uint32_t>(element.size()),
                            reinterpret_cast<const uint8_t*>(ssid.data()),
                            static_cast<uint8_t>(ssid.size()));
    }
    std::vector<Rec> List() const {
        std::vector<Rec> out;
        for (const NeighborAPInfo* r = adapter_->NeighborAPList.First; r != nullptr; r = r->Flink) {
            Rec x;
            for (uint32_t i = 0; i < r->BssidCount; ++i) {
                x.bssids.push_back(r->Bssid[i][5]);
                EXPECT_EQ(std::memcmp(r->Bssid[i], Six(r->Bssid[i][5]).data(), 6), 0);
            }
            for (uint32_t i = 0; i < r->ChannelCount; ++i) {
                EXPECT_EQ(r->Channels[i].Band, BAND_6G);
                x.channels.push_back(r->Channels[i].Channel);
            }
            EXPECT_EQ(r->ElementLength, 3u + 4u * r->ShortSsidCount);
            EXPECT_EQ(r->Elements[1], 1u + 4u * r->ShortSsidCount);
            for (uint32_t i = 0; i < r->ShortSsidCount; ++i) {
                uint32_t v = 0;
                std::memcpy(&v, r->Elements + 3 + 4 * i, 4);
                x.shortSsids.push_back(v);
            }
            x.ssidCount = r->SsidCount;
            out.push_back(x);
        }
        EXPECT_EQ(out.size(), adapter_->NeighborAPList.Count);
        return out;
    }
    static uint32_t Short(uint8_t n) { return sim::ShortSsid("six-" + std::to_string(n)); }

    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port_ = std::make_unique<PortContext>();
    size_t baseline_ = 0;
};

TEST_F(NeighborAps, ThreeLongEntriesOnOneChannelMakeOneRecordWithTheirShortSsids) {
    Parse(sim::ReducedNeighbourReport({Field(5, {1, 2, 3})}));
    ASSERT_EQ(List(), (std::vector<Rec>{{{1, 2, 3}, {5}, {Short(1), Short(2), Short(3)}, 1}}));
    const NeighborAPInfo* r = adapter_->NeighborAPList.First;
    EXPECT_EQ(r->BssIndex, 2);
    EXPECT_EQ(r->ScanType, SCAN_TYPE_ACTIVE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Ssids[0].Ssid), r->Ssids[0].Length),
              "home");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r->BssidChannel[i], 5);
        EXPECT_EQ(r->BssidSsidIndex[i], 0);
    }
    EXPECT_EQ(r->BssidSsidIndex[3], NEIGHBOR_AP_NO_SSID);
}

// Six new BSSIDs in one field: the fifth opens a second record on the same
// channel instead of being dropped with the sixth.
TEST_F(NeighborAps, AFifthBssidOfAFieldStartsTheNextRecord) {
    Parse(sim::ReducedNeighbourReport({Field(37, {1, 2, 3, 4, 5, 6})}));
    EXPECT_EQ(List(), (std::vector<Rec>{
                          {{1, 2, 3, 4}, {37}, {Short(1), Short(2), Short(3), Short(4)}, 1},
                          {{5, 6}, {37}, {Short(5), Short(6)}, 1},
                      }));
}

// Fields fill the list's last record before a new one starts; every taken
// BSSID's channel is in its record's list.
TEST_F(NeighborAps, LaterFieldsAndElementsContinueTheLastRecord) {
    Parse(sim::ReducedNeighbourReport({Field(5, {1, 2, 3}), Field(21, {4, 5})}), "cafe");
    Parse(sim::ReducedNeighbourReport({Field(53, {6}, 12, 131, false)}), "home");
    EXPECT_EQ(List(), (std::vector<Rec>{
                          {{1, 2, 3, 4}, {5, 21}, {Short(1), Short(2), Short(3), Short(4)}, 1},
                          {{5, 6}, {21, 53}, {Short(5), Short(6)}, 1},
                      }));
    // The BSSID of the field without the same-SSID mark has no SSID.
    EXPECT_EQ(adapter_->NeighborAPList.Last->BssidSsidIndex[1], NEIGHBOR_AP_NO_SSID);
}

TEST_F(NeighborAps, KnownBssidsAreNotScannedAgain) {
    // One BSSID was heard in the scan, one is in the list already.
    adapter_->ScanTab.Count = 1;
    std::memcpy(adapter_->ScanTab.Entries[0].Bssid, Six(2).data(), 6);
    BssTableReindex(&adapter_->ScanTab);
    Parse(sim::ReducedNeighbourReport({Field(5, {1})}));
    Parse(sim::ReducedNeighbourReport({Field(5, {1, 2, 3}), Field(9, {2})}));
    // Channel 9 came with no BSSID taken: it was withdrawn again.
    EXPECT_EQ(List(), (std::vector<Rec>{{{1, 3}, {5}, {Short(1), Short(3)}, 1}}));
}

// What each TBTT information length carries; lengths 10 and below 13 that
// are not listed end the parsing, 13 and above are read as 12.
struct TbttCase {
    const char* name;
    uint8_t length;
    bool taken;
    bool shortSsid;
    bool ssid;
};

class TbttLengths : public NeighborAps, public ::testing::WithParamInterface<TbttCase> {};

TEST_P(TbttLengths, CarryWhatTheirLengthHolds) {
    const TbttCase& c = GetParam();
    Parse(sim::ReducedNeighbourReport({Field(5, {1}, c.length)}));
    const auto list = List();
    if (!c.taken) {
        EXPECT_TRUE(list.empty());
        return;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bssids, std::vector<uint8_t>{1});
    EXPECT_EQ(list[0].shortSsids.size(), c.shortSsid ? 1u : 0u);
    EXPECT_EQ(list[0].ssidCount, c.ssid ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    , TbttLengths,
    ::testing::Values(TbttCase{"OffsetOnly", 1, false, false, false},
                      TbttCase{"OffsetAndShortSsid", 5, false, false, false},
                      TbttCase{"Bssid", 7, true, false, false},
                      TbttCase{"BssidAndParameters", 8, true, false, true},
                      TbttCase{"BssidParametersAndPower", 9, true, false, true},
                      TbttCase{"TenEndsTheParsing", 10, false, false, false},
                      TbttCase{"BssidAndShortSsid", 11, true, true, false},
                      TbttCase{"BssidShortSsidAndParameters", 12, true, true, true},
                      TbttCase{"ThirteenReadAsTwelve", 13, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Elements that name nothing to scan, or do not add up, leave the list as
// it was: one record from an earlier element stays untouched.
struct Malformed {
    const char* name;
    std::function<Bytes()> element;
};

class MalformedElements : public NeighborAps, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedElements, LeaveTheListAsItWas) {
    Parse(sim::ReducedNeighbourReport({Field(5, {1})}));
    const auto before = List();
    const Bytes e = GetParam().element();
    Parse(e);
    EXPECT_EQ(List(), before);
}

Bytes Cut(Bytes e, size_t drop) {
    e.resize(e.size() - drop);
    e[1] = static_cast<uint8_t>(e.size() - 2);
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    , MalformedElements,
    ::testing::Values(
        Malformed{"FiveGhzOperatingClass",
                  [] { return sim::ReducedNeighbourReport({Field(36, {2}, 13, 115)}); }},
        Malformed{"ChannelOutsideTheList",
                  [] { return sim::ReducedNeighbourReport({Field(97, {2})}); }},
        Malformed{"ZeroBssid",
                  [] {
                      Bytes e = sim::ReducedNeighbourReport({Field(5, {2}, 7)});
                      std::fill(e.begin() + 7, e.begin() + 13, 0);
                      return e;
                  }},
        // A good field first, then one whose entries run past the element:
        // nothing of the element is taken.
        Malformed{"SecondFieldRunsPastTheEnd",
                  [] {
                      return Cut(sim::ReducedNeighbourReport({Field(5, {2}), Field(9, {3, 4})}),
                                 1);
                  }},
        Malformed{"FieldHeaderCutShort",
                  [] {
                      Bytes e = sim::ReducedNeighbourReport({Field(5, {2})});
                      e.insert(e.end(), {0x00, 0x0D, 131});
                      e[1] = static_cast<uint8_t>(e.size() - 2);
                      return e;
                  }},
        Malformed{"LengthBytePastTheGivenLength",
                  [] {
                      Bytes e = sim::ReducedNeighbourReport({Field(5, {2})});
                      e[1] = static_cast<uint8_t>(e[1] + 1);
                      return e;
                  }},
        Malformed{"SixteenEntriesClaimedOneThere",
                  [] {
                      Bytes e = sim::ReducedNeighbourReport({Field(5, {2})});
                      e[2] = 0xF0;
                      return e;
                  }},
        Malformed{"NotAnRnrElement",
                  [] {
                      Bytes e = sim::ReducedNeighbourReport({Field(5, {2})});
                      e[0] = 0xDD;
                      return e;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NeighborAps, ARecordBecomesANeighbourReportScan) {
    Parse(sim::ReducedNeighbourReport({Field(5, {1, 2}), Field(21, {3}, 7)}));
    NeighborAPInfo* r = ScanRemoveNeighborAPInfo(adapter_.get());
    ASSERT_NE(r, nullptr);
    auto scan = std::make_unique<ScanReqParams>();
    scan->ScanReason = 7;
    scan->ExtraIeLength = 99;
    scanFillScanReqFromNeighborAPInfo(adapter_.get(), port_.get(), r, scan.get());
    ScanFreeNeighborAPInfo(adapter_.get(), r);

    EXPECT_EQ(scan->ChannelKind, SCAN_CHANNEL_NEIGHBOUR);
    EXPECT_EQ(scan->ScanType, SCAN_TYPE_ACTIVE);
    EXPECT_EQ(scan->ScanReason, 0u);  // the caller keeps its own
    EXPECT_EQ(scan->UseV2, 1);
    EXPECT_EQ(scan->BssIndex, 2);
    EXPECT_EQ(scan->SsidType, SCAN_SSID_LISTED);
    ASSERT_EQ(scan->SsidCount, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(scan->Ssid[0]), scan->SsidLength[0]),
              "home");
    ASSERT_EQ(scan->BssidCount, 3);
    EXPECT_EQ(scan->Bssid[2][5], 3);
    EXPECT_EQ((std::vector<uint8_t>(scan->BssidChannel, scan->BssidChannel + 4)),
              (Bytes{5, 5, 21, 0}));
    EXPECT_EQ((std::vector<uint8_t>(scan->BssidSsidIndex, scan->BssidSsidIndex + 4)),
              (Bytes{0, 0, 4, 4}));
    ASSERT_EQ(scan->ChannelCount, 2);
    EXPECT_EQ(scan->Channels[1].Band, BAND_6G);
    EXPECT_EQ(scan->Channels[1].Channel, 21);
    // The short-SSID list element of the two long entries, and the same
    // short SSIDs in the command's own fields.
    ASSERT_EQ(scan->ShortSsidCount, 2);
    ASSERT_EQ(scan->ExtraIeLength, 11);
    EXPECT_EQ((Bytes(scan->ExtraIe, scan->ExtraIe + 3)), (Bytes{0xFF, 9, 58}));
    uint32_t second = 0;
    std::memcpy(&second, scan->ExtraIe + 7, 4);
    EXPECT_EQ(second, Short(2));
    EXPECT_EQ(std::memcmp(scan->ShortSsid[1], scan->ExtraIe + 7, 4), 0);
    EXPECT_EQ(scan->DfsDwellTime + scan->ChannelDwellTime + scan->MinDwellTime, 0);
}

TEST_F(NeighborAps, ListTakesFromTheFrontOrTheBackAndResetEmptiesIt) {
    adapter_->NeighborAPList.ReportsCollected = 1;
    ScanResetNeighborAPInfoList(adapter_.get());  // empty: only the mark goes
    EXPECT_EQ(adapter_->NeighborAPList.ReportsCollected, 0);
    EXPECT_EQ(ScanRemoveNeighborAPInfo(adapter_.get()), nullptr);
    EXPECT_EQ(ScanRemoveTailNeighborAPInfo(adapter_.get()), nullptr);

    NeighborAPInfo* made[3];
    for (uint8_t i = 0; i < 3; ++i) {
        made[i] = ScanAllocNeighborAPInfo(adapter_.get());
        ASSERT_NE(made[i], nullptr);
        made[i]->BssidCount = static_cast<uint8_t>(i + 1);
        ScanInsertNeighborAPInfo(adapter_.get(), made[i]);
    }
    EXPECT_EQ(adapter_->NeighborAPList.Count, 3u);
    NeighborAPInfo* first = ScanRemoveNeighborAPInfo(adapter_.get());
    NeighborAPInfo* last = ScanRemoveTailNeighborAPInfo(adapter_.get());
    EXPECT_EQ(first, made[0]);
    EXPECT_EQ(last, made[2]);
    EXPECT_EQ(adapter_->NeighborAPList.First, made[1]);
    EXPECT_EQ(adapter_->NeighborAPList.Last, made[1]);
    ScanFreeNeighborAPInfo(adapter_.get(), first);
    ScanFreeNeighborAPInfo(adapter_.get(), last);
    adapter_->NeighborAPList.ReportsCollected = 1;
    ScanResetNeighborAPInfoList(adapter_.get());
    EXPECT_EQ(adapter_->NeighborAPList.Count, 0u);
    EXPECT_EQ(adapter_->NeighborAPList.First, nullptr);
    EXPECT_EQ(adapter_->NeighborAPList.ReportsCollected, 0);
}

// A list whose links no longer point back stops at once instead of being
// walked further.
void UnlinkFromABrokenList() {
    auto adapter = std::make_unique<AdapterContext>();
    ScanInitNeighborAPInfoList(adapter.get());
    NeighborAPInfo a;
    NeighborAPInfo b;
    ScanInsertNeighborAPInfo(adapter.get(), &a);
    ScanInsertNeighborAPInfo(adapter.get(), &b);
    a.Flink = nullptr;  // b no longer follows a
    ScanRemoveTailNeighborAPInfo(adapter.get());
}

TEST(NeighborApDeath, ABrokenListStopsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(UnlinkFromABrokenList(), "");
}

}  // namespace
