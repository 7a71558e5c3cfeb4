// The SSID table of a port's network: which entries of a table are kept as
// the port's network, by type, SSID and the port's security settings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_candidate.h"
#include "driver/Common/mlme/mlme_bss.h"

namespace {

// Each case makes one change to a port and a two-entry source table that match at the start, then
// runs the sort into a second table and checks its count, order and BSSID lookup. Entry 1 is never
// edited, so its survival tells a filter that drops entry 0 from one that drops everything.
struct Case {
    const char* name;
    // Runs after the source has been reindexed; the cases leave the BSSIDs as they are.
    std::function<void(BssEntry&, PortContext&)> edit;
    bool kept;
};

class SsidTable : public ::testing::TestWithParam<Case> {
protected:
    // Port: WPA2-PSK (7) with CCMP (4) on "home". Entry 0 is the case's,
    // entry 1 a matching neighbour that is always kept.
    void SetUp() override {
        port_->Cipher.AuthAlgorithm = AUTH_RSNA_PSK;
        port_->Cipher.UnicastCipher = CIPHER_CCMP;
        port_->CurrSsidLen = 4;
        std::memcpy(port_->CurrSsid, "home", 4);
        MlmeBssTableInit(source_.get());
        source_->Count = 2;
        for (uint8_t i = 0; i < 2; ++i) {
            BssEntry& e = source_->Entries[i];
            e.Bssid[0] = 0x02;
            // The last byte, 1 or 2, is the mark by which the checks tell which entry came
            // through.
            e.Bssid[5] = static_cast<uint8_t>(i + 1);
            e.BssType = 1;
            e.SsidLen = 4;
            std::memcpy(e.Ssid, "home", 4);
            e.AuthAlgorithm = AUTH_RSNA_PSK;
            e.RsnGroupCipher = CIPHER_CCMP;
        }
        // The entries were written straight into the array, so the index is built once both are in
        // place.
        BssTableReindex(source_.get());
    }
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port_ = std::make_unique<PortContext>();
    std::unique_ptr<BssTable> source_ = std::make_unique<BssTable>();
    std::unique_ptr<BssTable> out_ = std::make_unique<BssTable>();
};

TEST_P(SsidTable, KeepsOnlyThePortsNetwork) {
    GetParam().edit(source_->Entries[0], *port_);
    // A sort that appended to this stale count would end at 78 or 79 instead of 1 or 2.
    out_->Count = 77;  // emptied first
    scanSsidTabSort(adapter_.get(), port_.get(), source_.get(), out_.get());
    // Must stop the test on a mismatch, because a count of 0 would make the next index wrap.
    ASSERT_EQ(out_->Count, GetParam().kept ? 2 : 1);
    // Source order holds: the neighbour sits at index 1 behind a kept entry 0, otherwise at index
    // 0.
    EXPECT_EQ(out_->Entries[out_->Count - 1].Bssid[5], 2);
    if (GetParam().kept) {
        EXPECT_EQ(out_->Entries[0].Bssid[5], 1);
    }
    // The output is searchable by BSSID.
    EXPECT_EQ(BssTableSearchByBssidOnly(out_.get(), source_->Entries[1].Bssid),
              GetParam().kept ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    , SsidTable,
    ::testing::Values(
        Case{"SameNetwork", [](BssEntry&, PortContext&) {}, true},
        Case{"SecondAlgorithmMatches",
             [](BssEntry& e, PortContext&) {
                 e.AuthAlgorithm = AUTH_WPA3_SAE;
                 // The first algorithm no longer matches the port, so only this one can keep the
                 // entry.
                 e.AuthAlgorithm2 = AUTH_RSNA_PSK;
             },
             true},
        Case{"IndependentBss", [](BssEntry& e, PortContext&) { e.BssType = 2; }, false},
        Case{"HiddenName", [](BssEntry& e, PortContext&) { e.SsidLen = 0; }, false},
        Case{"OtherSsid", [](BssEntry& e, PortContext&) { std::memcpy(e.Ssid, "hove", 4); },
             false},
        Case{"OtherAlgorithm", [](BssEntry& e, PortContext&) { e.AuthAlgorithm = AUTH_OPEN; },
             false},
        Case{"OtherGroupCipher",
             [](BssEntry& e, PortContext&) { e.RsnGroupCipher = CIPHER_TKIP; }, false},
        Case{"OtherGroupCipherButMixedGroups",
             [](BssEntry& e, PortContext&) {
                 e.RsnGroupCipher = CIPHER_TKIP;
                 // The cipher mismatch is the one that drops the entry in the case before; this
                 // flag alone reverses the result.
                 e.RsnGroupDiffers = 1;
             },
             true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
