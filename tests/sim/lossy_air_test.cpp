// The lossy link of the simulated air: a set share of a sender's unicast
// data frames is lost (nobody hears it, the capture keeps it marked with a
// bad FCS), drawn from a seeded generator; its management and group frames
// always arrive. And what the chip counts per station from that: MSDUs,
// attempts, retries and failures per access category, the rate and the
// interval's error share, received frames and the peer's signals.
#include <gtest/gtest.h>

#include <vector>

#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/station_stats.h"

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr uint8_t kSender[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
const sim::AirChannel kChannel = sim::MakeChannel(sim::AirBand::Band5G, 36);

sim::AirFrame Frame(uint8_t fc0, const uint8_t (&to)[6]) {
    sim::AirFrame f;
    f.channel = kChannel;
    f.mpdu.assign(24, 0);
    f.mpdu[0] = fc0;
    std::copy(to, to + 6, f.mpdu.begin() + 4);
    std::copy(kSender, kSender + 6, f.mpdu.begin() + 10);
    return f;
}

struct Outcome {
    std::vector<bool> lost;
    size_t heard = 0;
    size_t capturedBad = 0;
};

Outcome SendMany(uint32_t perMille, uint64_t seed, uint8_t fc0, const uint8_t (&to)[6],
                 size_t n = 1000) {
    sim::Air air;
    sim::ReceivingPeer peer(kPeer);
    air.Tune(&peer, kChannel);
    const int sender = 0;
    air.SetLoss(&sender, perMille, seed);
    Outcome o;
    for (size_t i = 0; i < n; ++i) o.lost.push_back(air.Transmit(Frame(fc0, to), &sender).lost);
    o.heard = peer.HeardCount();
    for (const sim::AirFrame& f : air.Captured()) o.capturedBad += f.badFcs ? 1 : 0;
    air.Detach(&peer);
    return o;
}

TEST(LossyAir, LosesTheSetShareOfUnicastDataAndKeepsItInTheCaptureMarked) {
    const Outcome o = SendMany(300, 7, 0x08, kPeer);
    const size_t lost = static_cast<size_t>(std::count(o.lost.begin(), o.lost.end(), true));
    EXPECT_NEAR(static_cast<double>(lost), 300.0, 50.0);
    EXPECT_EQ(o.heard, 1000 - lost);
    EXPECT_EQ(o.capturedBad, lost);
    // The same seed loses the same frames; another seed others.
    EXPECT_EQ(SendMany(300, 7, 0x08, kPeer).lost, o.lost);
    EXPECT_NE(SendMany(300, 8, 0x08, kPeer).lost, o.lost);
}

TEST(LossyAir, ManagementGroupFramesAndOtherSendersAlwaysArrive) {
    constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(SendMany(1000, 3, 0xD0, kPeer).heard, 1000u);      // action frames
    EXPECT_EQ(SendMany(1000, 3, 0x08, kBroadcast).heard, 1000u);  // group data
    EXPECT_EQ(SendMany(1000, 3, 0x08, kPeer).heard, 0u);
    EXPECT_EQ(SendMany(0, 3, 0x08, kPeer).heard, 1000u);

    sim::Air air;
    sim::ReceivingPeer peer(kPeer);
    air.Tune(&peer, kChannel);
    const int lossy = 0, clean = 0;
    air.SetLoss(&lossy, 1000);
    EXPECT_EQ(air.Send(Frame(0x08, kPeer), &clean), 1u);
    EXPECT_EQ(air.Send(Frame(0x08, kPeer), &lossy), 0u);
    air.Detach(&peer);
}

TEST(StationStats, CountsAttemptsRetriesAndFailuresPerAccessCategory) {
    sim::StationStats stats;
    sim::AirRate ht;
    ht.mode = sim::AirRateMode::Ht;
    ht.mcs = 7;
    stats.OnTransmit(3, 0, 1, true, ht);   // BE, first try
    stats.OnTransmit(3, 6, 3, true, ht);   // VO, two retries
    stats.OnTransmit(3, 1, 4, false, ht);  // BK, given up
    stats.OnTransmit(3, 16, 2, true, ht);  // non-QoS: BE
    stats.OnReceive(3, -61, false);
    stats.OnReceive(3, -61, false);
    stats.OnReceive(3, -70, true);
    stats.OnBeacon(3, -58);
    const sim::StationCounters c = stats.TakeReport(3);
    EXPECT_EQ(c.msdus, 4u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.attempts, 10u);
    EXPECT_EQ(c.retries, 6u);
    EXPECT_EQ(c.acMsdus, (std::array<uint32_t, 4>{2, 1, 0, 1}));
    EXPECT_EQ(c.acRetries, (std::array<uint32_t, 4>{1, 3, 0, 2}));
    EXPECT_EQ(c.rate1Attempts, 10u);
    EXPECT_EQ(c.rate1Failed, 7u);
    EXPECT_EQ(c.intervalPer, 70u);
    EXPECT_EQ(c.rxOk, 2u);
    EXPECT_EQ(c.rxFcs, 1u);
    EXPECT_EQ(c.dataSignalDbm[0], -61);
    EXPECT_EQ(c.beaconSignalDbm, -58);
    // A report ends the interval: receive counts and the error share start
    // again, the transmit totals and the totals of the receive side go on.
    const sim::StationCounters next = stats.Peek(3);
    EXPECT_EQ(next.rxOk, 0u);
    EXPECT_EQ(next.intervalPer, 0u);
    EXPECT_EQ(next.rxOkTotal, 2u);
    EXPECT_EQ(next.msdus, 4u);
    EXPECT_EQ(stats.Peek(4).msdus, 0u);
}

struct RateCase {
    sim::AirRateMode mode;
    uint8_t mcs;
    uint8_t nss;
    uint16_t width;
    bool shortGi;
    uint32_t legacyKbps;
    uint32_t halfMbps;
};

TEST(StationStats, RateInHalfMegabits) {
    const RateCase cases[] = {
        {sim::AirRateMode::Ht, 7, 1, 20, false, 0, 130},  // 65 Mb/s
        {sim::AirRateMode::Ht, 7, 1, 20, true, 0, 144},   // 72.2 Mb/s
        {sim::AirRateMode::Ht, 0, 2, 40, false, 0, 54},   // 27 Mb/s
        {sim::AirRateMode::Ofdm, 0, 1, 20, false, 6000, 12},
        {sim::AirRateMode::Cck, 0, 1, 20, false, 11000, 22},
    };
    for (const RateCase& c : cases) {
        sim::AirRate r;
        r.mode = c.mode;
        r.mcs = c.mcs;
        r.nss = c.nss;
        r.bandwidthMhz = c.width;
        r.shortGi = c.shortGi;
        r.legacyKbps = c.legacyKbps;
        EXPECT_EQ(sim::RateHalfMbps(r), c.halfMbps) << int(c.mcs) << " " << c.width;
    }
}

}  // namespace
