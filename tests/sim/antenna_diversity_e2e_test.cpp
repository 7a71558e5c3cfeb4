// Software antenna diversity end to end on Wren, the two-antenna chip whose
// antennas the host selects: a station connected on 2.4 GHz, the simulated
// device giving one antenna a better signal than the other, and the access
// point's rate control following what the link carries with the antenna the
// radio decodes with. Under enough traffic at the lowest rate the one-second
// work measures the receive link speed on each antenna in turn and keeps
// the better one; the firmware selects it; link down restores the chip's
// default antenna. Each chain's signal average is the level that antenna
// hears.
#include <gtest/gtest.h>

#include <vector>

#include "driver/platform/ndiscommon/n6txrx.h"
#include "os/kernel/clock.h"
#include "os/wdi/tlv_conn.h"
#include "sim/device/antennas.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;
using Selection = sim::Antennas::Selection;

constexpr int8_t kApLevelDbm = -90;   // antenna 0 decodes only 1 Mbit/s
constexpr int8_t kAntenna1Offset = 15;  // antenna 1 hears -75 dBm: 11 Mbit/s
constexpr uint32_t kFramesPer100ms = 14;  // about 1.1 Mbit/s of 1000-byte frames

class AntennaDiversityE2e : public Wpa2StationFixture {
  protected:
    AntennaDiversityE2e() { channel_ = sim::MakeChannel(sim::AirBand::Band2G4, 6, 20); }

    sim::Antennas& Antennas() { return slot_->Dev().RxAntennas(); }

    // The air as the test wants it once connected: the AP's level, the
    // antennas' offsets and the AP's rate control towards the station.
    void ShapeLink(int8_t antenna1Offset) {
        air_.SetSignal(ap_.get(), &slot_->Dev(), kApLevelDbm);
        Antennas().SetOffset(0, 0);
        Antennas().SetOffset(1, antenna1Offset);
        air_.SetRateControl(ap_.get(), &slot_->Dev(), [this] { return Antennas().GainDb(); });
    }

    // One second of virtual time with traffic from the AP in each 100 ms,
    // each step once the control thread ran the tick it brought.
    void Second(uint32_t framesPer100ms) {
        for (int t = 0; t < 10; ++t) {
            const size_t heard = TestPayloads().size();
            for (uint32_t i = 0; i < framesPer100ms; ++i) {
                ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(sent_++, 1000), true, 0));
            }
            ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= heard + framesPer100ms; }));
            std::atomic_ref<uint32_t> ticks(adapter_->PeriodicTickCounter);
            const uint32_t before = ticks.load();
            os::Clock::AdvanceMs(100);
            ASSERT_TRUE(WaitFor([&] { return ticks.load() != before; }, std::chrono::seconds(10)));
            Settle();
        }
    }

    // What the firmware selected after each second of traffic, a change at a time.
    std::vector<Selection> SecondsOfTraffic(int seconds) {
        std::vector<Selection> seen;
        for (int s = 0; s < seconds; ++s) {
            Second(kFramesPer100ms);
            if (HasFatalFailure()) return seen;
            if (seen.empty() || seen.back() != Antennas().Selected()) {
                seen.push_back(Antennas().Selected());
            }
        }
        return seen;
    }

    void Disconnect() {
        WdiDisconnectParameters p{};
        std::copy(kBssid.begin(), kBssid.end(), p.PeerMacAddress);
        p.ReasonCode = 3;
        WdiMessageHeader h{};
        h.TransactionId = 0x70;
        host_.ClearIndications();
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DISCONNECT, h, kWdiMsgTaskDisconnect, &p).Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        ASSERT_TRUE(AdvanceUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) != 0;
        }));
    }

    uint32_t sent_ = 0;
};

INSTANTIATE_TEST_SUITE_P(, AntennaDiversityE2e, ::testing::Values(0x3A43),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Antenna 1 is 15 dB better: the evaluation tries antenna 1, then antenna
// 0, and keeps antenna 1, all within the four one-second runs that one
// measuring second per antenna takes, and the firmware selects it. The
// chains' averages are the levels each antenna hears.
TEST_P(AntennaDiversityE2e, PicksTheBetterAntennaAndLinkDownRestoresTheDefault) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    ShapeLink(kAntenna1Offset);
    // A quiet second first: the averages settle and nothing is evaluated
    // without traffic.
    Second(0);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Antennas().Selected(), Selection::Default);

    const std::vector<Selection> seen = SecondsOfTraffic(5);
    if (HasFatalFailure()) return;
    EXPECT_EQ(seen, (std::vector<Selection>{Selection::Antenna1, Selection::Antenna0,
                                           Selection::Antenna1}));
    EXPECT_EQ(adapter_->AntDvstCheckNeeded, 0);
    EXPECT_EQ(adapter_->AntDvstCurrent, 1);
    // The averages of the chains are the levels their antennas hear.
    RxPathContext::PortSignal& s = adapter_->RxPathContext->Signal[port_->PortNumber];
    EXPECT_EQ(std::atomic_ref<int8_t>(s.RssiAverage[0]).load(), kApLevelDbm);
    EXPECT_EQ(std::atomic_ref<int8_t>(s.RssiAverage[1]).load(), kApLevelDbm + kAntenna1Offset);

    // The choice holds for the rest of the link.
    SecondsOfTraffic(3);
    EXPECT_EQ(Antennas().Selected(), Selection::Antenna1);

    // Link down: the chip's default antenna again, and the next link on
    // 2.4 GHz evaluates afresh.
    Disconnect();
    if (HasFatalFailure()) return;
    // The link-down steps restore the antenna first and mark the next
    // evaluation after: both are waited for.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return Antennas().Selected() == Selection::Default &&
                   adapter_->AntDvstCheckNeeded == 1;
        },
        3000, 100));
}

// Antenna 1 no faster than antenna 0 (both decode only the lowest rate,
// antenna 1 8 dB below): the evaluation tries antenna 1 and comes back to
// antenna 0, since only a higher speed on antenna 1 moves the choice.
TEST_P(AntennaDiversityE2e, ComesBackToAntennaZeroUnlessAntennaOneIsFaster) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    ShapeLink(-8);
    Second(0);
    if (HasFatalFailure()) return;
    const std::vector<Selection> seen = SecondsOfTraffic(5);
    if (HasFatalFailure()) return;
    EXPECT_EQ(seen, (std::vector<Selection>{Selection::Antenna1, Selection::Antenna0}));
    EXPECT_EQ(adapter_->AntDvstCheckNeeded, 0);
    EXPECT_EQ(adapter_->AntDvstCurrent, 0);
}

}  // namespace
