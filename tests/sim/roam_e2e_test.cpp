// Roaming between two access points of one WPA2 network, end to end on an
// opened adapter of both register generations: the station connects to the
// stronger AP and carries data; that AP's signal fades while the other's
// grows; the MLME's periodic tick tells the OS that roaming is needed; the
// OS scans and roams; the driver leaves the first AP, joins the second, the
// 4-way handshake runs again with it and data flows on. Every frame either
// end sent reaches the other exactly once, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_ids.h"
#include "tests/support/wpa2_air_fixture.h"

namespace {

using namespace os::wdi;
using simtest::kEtherTypeTest;
using simtest::TestPayload;
using simtest::WaitFor;

constexpr char kSsid[] = "roamlab";
constexpr char kPassphrase[] = "two rooms one network";
constexpr sim::Mac kFirst = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x31};
constexpr sim::Mac kSecond = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x32};
constexpr sim::Mac kServer = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x99};  // behind the APs
constexpr uint32_t kBurst = 60;
// The roaming hint runs every 500 ms on a running average of the AP's
// frames (an eighth per frame, beacons every 102.4 ms): a fall from -40 to
// -88 dBm crosses the default limit after 11 beacons.
constexpr int64_t kHintWithinMs = 2000;

uint32_t RoamReason(const RecordedIndication& ind) {
    const auto& p = ind.Payload;
    if (p.size() < 8 || (p[0] | p[1] << 8) != WDI_TLV_ROAMING_NEEDED_PARAMETERS) return 0;
    return static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16 | p[7] << 24);
}

class RoamE2e : public simtest::Wpa2AirFixture {
  protected:
    void SetUp() override {
        Wpa2AirFixture::SetUp();
        if (HasFatalFailure()) return;
        first_ = MakeWpa2Ap(kFirst, kSsid, channel_, kPassphrase);
        second_ = MakeWpa2Ap(kSecond, kSsid, sim::MakeChannel(sim::AirBand::Band5G, 44, 20),
                             kPassphrase);
        ASSERT_FALSE(HasFailure());
        SetSignal(*first_, -40);
        SetSignal(*second_, -80);
        firstSupplicant_ = MakeSupplicantFor(*first_, kSsid, kPassphrase);
        secondSupplicant_ = MakeSupplicantFor(*second_, kSsid, kPassphrase);
        firstEapol_ = std::make_unique<simtest::OsEapolSide>(host_, *tx_, *firstSupplicant_, sta_,
                                                             kFirst);
        secondEapol_ = std::make_unique<simtest::OsEapolSide>(host_, *tx_, *secondSupplicant_,
                                                              sta_, kSecond);
    }
    void DropAccessPoints() override {
        first_.reset();
        second_.reset();
    }
    void DropOsSide() override {
        firstEapol_.reset();
        secondEapol_.reset();
    }

    void SetSignal(sim::AccessPoint& ap, int8_t dbm) { air_.SetSignal(&ap, &slot_->Dev(), dbm); }

    // Lets virtual time pass in steps of the MLME's 100 ms tick, each
    // step only once the control thread ran the tick it brought: on a
    // loaded machine the clock would otherwise run ahead of the tick.
    template <typename Done>
    bool AdvanceTicking(Done done, int64_t ms) {
        for (int64_t t = 0; t < ms && !done(); t += 100) {
            std::atomic_ref<uint32_t> ticks(adapter_->PeriodicTickCounter);
            const uint32_t before = ticks.load();
            AdvanceUntil(done, 100);
            WaitFor([&] { return ticks.load() != before || done(); }, std::chrono::seconds(10));
        }
        return done();
    }

    // The OS connects; the stronger first AP is joined and keyed.
    void ConnectToFirst() {
        simtest::ConnectRequest connect;
        connect.ssid = kSsid;
        // Under heavy load the join now and then misses the AP's answer and
        // the attempt fails; the OS then connects again, as here, once.
        if (RunConnectTask(connect, 0x70) != STATUS_SUCCESS) {
            ASSERT_EQ(RunConnectTask(connect, 0x71), STATUS_SUCCESS);
        }
        ASSERT_EQ(std::memcmp(port_->CurrentBssid, kFirst.data(), 6), 0) << "joined the weaker AP";
        Handshake(*first_, *firstEapol_);
    }

    // A burst each way through that AP: payloads numbered from `base` down,
    // from base + 1000 up.
    void Traffic(sim::AccessPoint& ap, uint32_t base) {
        const size_t heard = TestPayloads().size();
        for (uint32_t i = base; i < base + kBurst; ++i) {
            ASSERT_TRUE(ap.Rsn()->SendData(sta_, kEtherTypeTest, TestPayload(i, 64 + i % 700), true,
                                           static_cast<uint8_t>(i % 4)));
            down_.push_back(TestPayload(i, 64 + i % 700));
        }
        ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= heard + kBurst; }))
            << TestPayloads().size() - heard << " of " << kBurst;
        std::vector<NET_BUFFER_LIST*> frames;
        for (uint32_t i = base + 1000; i < base + 1000 + kBurst; ++i) {
            frames.push_back(Msdu(ap.Bss().bssid, kServer, kEtherTypeTest, TestPayload(i, 200), 0));
        }
        ASSERT_TRUE(Send(frames));
        ASSERT_TRUE(WaitFor([&] { return ap.Rsn()->ReceivedData().size() >= kBurst; }))
            << ap.Rsn()->ReceivedData().size() << " of " << kBurst;
    }
    // What the AP received, in order, against what went to it.
    static void ExpectUpstream(sim::AccessPoint& ap, uint32_t base) {
        const auto heard = ap.Rsn()->ReceivedData();
        ASSERT_EQ(heard.size(), kBurst);
        for (uint32_t k = 0; k < kBurst; ++k) {
            EXPECT_EQ(heard[k].payload, TestPayload(base + 1000 + k, 200)) << k;
            EXPECT_TRUE(heard[k].wasProtected) << k;
        }
        EXPECT_EQ(ap.Rsn()->DroppedData(), 0u);
    }

    std::unique_ptr<sim::AccessPoint> first_, second_;
    std::unique_ptr<os::wdi::Supplicant> firstSupplicant_, secondSupplicant_;
    std::unique_ptr<simtest::OsEapolSide> firstEapol_, secondEapol_;
    size_t eapolSeen_ = 0;
    std::vector<std::vector<uint8_t>> down_;  // what the APs sent the station, in order
};

TEST_P(RoamE2e, FadingApLeadsToARoamAndDataContinuesWithoutLossOrDuplicates) {
    ConnectToFirst();
    if (HasFatalFailure()) return;
    Traffic(*first_, 0);
    if (HasFatalFailure()) return;
    // A strong link asks for nothing.
    AdvanceTicking([] { return false; }, 1500);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED), 0u);

    // The first AP fades, the second comes near.
    SetSignal(*first_, -88);
    SetSignal(*second_, -40);
    const int64_t faded = os::Clock::SystemTime();
    ASSERT_TRUE(AdvanceTicking(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED) != 0; },
        kHintWithinMs))
        << "no roaming hint within " << kHintWithinMs << " ms";
    const auto hint = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED);
    ASSERT_TRUE(hint.has_value());
    EXPECT_EQ(RoamReason(*hint), 10u);
    EXPECT_LE((os::Clock::SystemTime() - faded) / 10'000, kHintWithinMs);

    // The OS scans for roaming, then roams to the second AP.
    host_.ClearIndications();
    NDIS_STATUS scanSent = 0;
    ScanToCompletion(0x72, &scanSent);
    if (HasFatalFailure()) return;
    ASSERT_EQ(scanSent, STATUS_SUCCESS);

    simtest::ConnectRequest roam;
    roam.ssid = kSsid;
    roam.record.Settings.RequestKind = 1;
    WdiConnectBssEntry target{};
    std::copy(kSecond.begin(), kSecond.end(), target.Bssid);
    roam.candidates.push_back(target);
    ASSERT_EQ(RunConnectTask(roam, 0x73, {}, OID_WDI_TASK_ROAM,
                             NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE),
              STATUS_SUCCESS);
    // The old link was reported ended, the new one is to the second AP.
    EXPECT_GE(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
    ASSERT_EQ(std::memcmp(port_->CurrentBssid, kSecond.data(), 6), 0);
    ASSERT_TRUE(MlmeCntlPortConnected(port_));

    Handshake(*second_, *secondEapol_);
    if (HasFatalFailure()) return;
    Traffic(*second_, 100);
    if (HasFatalFailure()) return;
    // The new link starts its own signal history: no hint to leave it.
    AdvanceTicking([] { return false; }, 1500);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED), 0u);

    // Every frame once, in order, on both sides of both links.
    EXPECT_TRUE(TestPayloads() == down_) << TestPayloads().size() << " received, " << down_.size()
                                          << " sent";
    ExpectUpstream(*first_, 0);
    ExpectUpstream(*second_, 100);
}

// A lost link with another AP of the network known starts a roam instead of
// a link down: the OS is asked (reason 11) every 500 ms; when it does not
// roam after ten asks, the link goes down and the OS is told.
TEST_P(RoamE2e, LinkLossRoamAsksTheOsTenTimesThenEndsTheLink) {
    ConnectToFirst();
    if (HasFatalFailure()) return;
    host_.ClearIndications();
    ASSERT_TRUE(LinkDownTriggerRoam(adapter_, port_));
    ASSERT_TRUE(AdvanceTicking(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) != 0; },
        8000));
    uint32_t hints = 0;
    for (const auto& ind : host_.Indications()) {
        if (ind.Code != NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED) continue;
        ++hints;
        EXPECT_EQ(RoamReason(ind), 11u);
    }
    EXPECT_EQ(hints, 10u);
    EXPECT_FALSE(MlmeCntlPortConnected(port_));
    // Nothing more once the link is down.
    AdvanceTicking([] { return false; }, 1500);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED), 10u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
}

// The older generation in the legacy format, Kestrel in the unified one.
INSTANTIATE_TEST_SUITE_P(, RoamE2e, ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return info.param == 0x3A45 ? "Kestrel" : "Wren"; });

}  // namespace

