// The OS's statistics over a lossy link, end to end on both register
// generations: the station sends through a link that loses a share of its
// data frames (the chip retries them, up to its limit), the access point
// sends back; the OS's statistics query asks the firmware for the peer's
// counters and reports exactly what the simulated chip counted, which is
// also what tshark counts in the capture: frames sent and retried, MSDUs
// given up, frames received. The link speed and the signal the OS is told
// follow the rate the chip sent at and the signal the air gave the AP.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/hal/common/hal_stastats.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_link.h"
#include "tests/support/chip_name.h"
#include "tests/support/tshark_check.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;

constexpr int8_t kApSignalDbm = -62;
constexpr uint32_t kLossPerMille = 400;
constexpr uint32_t kRetryLimit = 4;
constexpr uint32_t kUp = 300;
constexpr uint32_t kDown = 120;
// The adapter reports no HT PHY type: an HT link on 5 GHz counts as OFDM.
constexpr uint32_t kLinkPhy = 4;

std::string MacText(const sim::Mac& m) {
    char out[18];
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return out;
}

struct OsStatistics {
    std::vector<WdiMacStatisticsEntry> mac;
    std::vector<WdiPhyStatisticsEntry> phy;
};

class StationStatsE2e : public Wpa2StationFixture {
  protected:
    OsStatistics Query() {
        OidOptions o;
        o.OutputLength = 4096;
        WdiMessageHeader h{};
        h.TransactionId = 0x53;
        const OidResult r = host_.SendOid(OID_WDI_GET_STATISTICS, h, {}, o);
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        OsStatistics out;
        if (r.Status != STATUS_SUCCESS) return out;
        WdiStatistics s{};
        TlvContext ctx{};
        const std::span<const uint8_t> tlvs(r.Buffer.data() + kWdiMessageHeaderSize,
                                            r.BytesWritten - kWdiMessageHeaderSize);
        EXPECT_EQ(TlvParse(kWdiMsgStatistics, tlvs, &ctx, &s, sizeof s), STATUS_SUCCESS);
        const auto* mac = static_cast<const WdiMacStatisticsEntry*>(s.MacStatistics.Elements);
        const auto* phy = static_cast<const WdiPhyStatisticsEntry*>(s.PhyStatistics.Elements);
        out.mac.assign(mac, mac + s.MacStatistics.Count);
        out.phy.assign(phy, phy + s.PhyStatistics.Count);
        TlvCleanup(kWdiMsgStatistics, &s);
        return out;
    }
    // The last link-state indication the OS received.
    std::optional<WdiLinkStateChangeValue> LastLinkState() {
        std::optional<WdiLinkStateChangeValue> last;
        for (const auto& i : host_.Indications()) {
            if (i.Code != NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE) continue;
            WdiLinkStateChange s{};
            TlvContext ctx{};
            if (TlvParse(kWdiMsgLinkStateChange, i.Payload, &ctx, &s, sizeof s) == STATUS_SUCCESS) {
                last = s.Parameters;
            }
        }
        return last;
    }
};

TEST_P(StationStatsE2e, StatisticsOverALossyLinkEqualTheChipsCountsAndTheCapture) {
    air_.SetSignal(ap_.get(), &slot_->Dev(), kApSignalDbm);
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    const auto wlan = slot_->Dev().Radio().WlanIndexOf(kBssid);
    ASSERT_TRUE(wlan.has_value());

    radio_->SetRetryLimit(kRetryLimit);
    air_.SetLoss(radio_.get(), kLossPerMille, 0x53);
    std::vector<NET_BUFFER_LIST*> frames;
    for (uint32_t i = 0; i < kUp; ++i) {
        frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(i, 200 + i % 700),
                              static_cast<uint8_t>(i % 8)));
    }
    ASSERT_TRUE(Send(frames));
    for (uint32_t i = 0; i < kDown; ++i) {
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(9000 + i, 300), true, 0));
    }
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= kDown; })) << Diagnose();
    // A few beacons of the AP.
    AdvanceUntil([] { return false; }, 350);

    const OsStatistics os = Query();
    const sim::StationCounters chip = slot_->Dev().Stations().Peek(*wlan);
    // The lossy link made retries and gave some frames up.
    EXPECT_GT(chip.retries, kUp / 4);
    EXPECT_GT(chip.failed, 0u);
    EXPECT_EQ(ap_->Rsn()->ReceivedData().size(), kUp - chip.failed);

    ASSERT_EQ(os.mac.size(), 2u);
    const WdiPhyStatisticsEntry* ht = nullptr;
    for (const auto& e : os.phy) ht = e.PhyType == kLinkPhy ? &e : ht;
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(ht->Counters[0], chip.msdus - chip.failed);  // transmitted
    EXPECT_EQ(ht->Counters[2], chip.failed);
    EXPECT_EQ(ht->Counters[3], chip.retries);
    EXPECT_EQ(ht->Counters[10], chip.rxOkTotal);  // received
    EXPECT_EQ(ht->Counters[17], 0u);              // FCS errors
    EXPECT_EQ(os.mac[0].Counters[0], chip.msdus - chip.failed);
    EXPECT_EQ(os.mac[0].Counters[1], chip.rxOkTotal);
    EXPECT_EQ(os.mac[0].Counters[2], chip.failed);

    // The link speed is the chip's rate (HT MCS 7, 20 MHz: 65 Mb/s); the
    // quality the signal of the AP's frames.
    const auto link = LastLinkState();
    ASSERT_TRUE(link.has_value());
    const uint32_t speed = link->TxLinkSpeed;
    const int quality = link->LinkQuality;
    EXPECT_EQ(speed, 65'000u);
    EXPECT_EQ(quality, (kApSignalDbm + 100) * 2);
    EXPECT_EQ(StaStatsRcpiToDbm(adapter_->StaStatistics[GetParam() == 0x3A45 ? 1 : 0].BeaconRcpi),
              kApSignalDbm);

    // tshark over the capture: the station's data frames (sent, retried,
    // lost) and the AP's to it.
    const auto out = tsharkcheck::OnCapture(
        air_, "stastats",
        "-Y wlan.fc.type==2 -T fields -E separator=, -e wlan.ta -e wlan.ra -e wlan.fc.retry "
        "-e radiotap.flags.badfcs -e wlan.qos.tid -e wlan.seq -e _ws.malformed");
    if (!out.has_value()) GTEST_SKIP() << "tshark is not installed";
    uint64_t sent = 0, retried = 0, received = 0, malformed = 0;
    std::map<std::string, bool> delivered;  // by TID and sequence number
    const std::string sta = MacText(sta_), bssid = MacText(kBssid);
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
        const auto f = tsharkcheck::Split(line);
        ASSERT_GE(f.size(), 7u) << line;
        malformed += f[6].empty() ? 0 : 1;
        const bool bad = f[3] == "1" || f[3] == "True";
        if (f[0] == sta && f[1] == bssid) {
            ++sent;
            retried += (f[2] == "1" || f[2] == "True") ? 1 : 0;
            const std::string key = f[4] + "/" + f[5];
            delivered[key] = delivered[key] || !bad;
        } else if (f[0] == bssid && f[1] == sta && !bad) {
            ++received;
        }
    }
    uint64_t dropped = 0;
    for (const auto& [seq, ok] : delivered) dropped += ok ? 0 : 1;
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(sent, chip.attempts);
    EXPECT_EQ(retried, chip.retries);
    EXPECT_EQ(received, chip.rxOkTotal);
    EXPECT_EQ(dropped, chip.failed);
}

INSTANTIATE_TEST_SUITE_P(, StationStatsE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
