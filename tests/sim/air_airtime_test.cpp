// The air's airtime: switched on, a frame takes its time on its channel (its
// preamble and its symbols at its rate), the next one on that channel goes
// after it, another channel is not held up, and hearers get a frame only
// when the virtual clock passes its end. Switched off again, what is still
// on the air is heard at once.
#include <gtest/gtest.h>

#include <vector>

#include "os/kernel/clock.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
const sim::AirChannel kChannel36 = sim::MakeChannel(sim::AirBand::Band5G, 36);
const sim::AirChannel kChannel40 = sim::MakeChannel(sim::AirBand::Band5G, 40);

sim::AirRate Legacy(sim::AirRateMode mode, uint32_t kbps) {
    sim::AirRate r;
    r.mode = mode;
    r.legacyKbps = kbps;
    return r;
}

sim::AirFrame Frame(const sim::AirChannel& channel, size_t bytes) {
    sim::AirFrame f;
    f.channel = channel;
    f.rate = Legacy(sim::AirRateMode::Ofdm, 6000);
    f.mpdu.assign(bytes, 0);
    f.mpdu[0] = 0x08;
    std::copy(kPeer, kPeer + 6, f.mpdu.begin() + 4);
    return f;
}

uint64_t NowUs() {
    return static_cast<uint64_t>((os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10);
}

void PassUs(uint64_t us) { os::Clock::Advance(static_cast<int64_t>(us) * 10); }

TEST(Airtime, EachRateTakesItsPreambleAndWholeSymbols) {
    struct Case {
        const char* what;
        sim::AirRate rate;
        size_t mpdu;
        uint64_t us;
    };
    // OFDM: 20 us, then 16 service bits, the MPDU and FCS, 6 tail bits in
    // 4 us symbols; CCK: the long preamble at 1 Mb/s, the short one above;
    // HT: legacy and HT preambles (36 us for one stream) before its symbols.
    const Case cases[] = {
        {"OFDM 6 Mb/s, 100 bytes", Legacy(sim::AirRateMode::Ofdm, 6000), 100, 20 + 4 * 36},
        {"OFDM 54 Mb/s, 1500 bytes", Legacy(sim::AirRateMode::Ofdm, 54000), 1500, 20 + 4 * 56},
        {"CCK 1 Mb/s, 100 bytes", Legacy(sim::AirRateMode::Cck, 1000), 100, 192 + 832},
        {"CCK 11 Mb/s, 1500 bytes", Legacy(sim::AirRateMode::Cck, 11000), 1500, 96 + 1094},
        {"HT MCS 7, 1034 bytes", sim::Air::HtRate(7), 1034, 36 + 4 * 33},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::Air::AirtimeUs(c.rate, c.mpdu), c.us) << c.what;
}

TEST(Airtime, HoldsEachFrameForItsTimeOnItsChannelOnly) {
    const bool wasVirtual = os::Clock::IsVirtual();
    os::Clock::SetVirtual(true);
    {
        sim::Air air;
        sim::ReceivingPeer on36(kPeer);
        sim::ReceivingPeer on40(kPeer);
        air.Tune(&on36, kChannel36);
        air.Tune(&on40, kChannel40);
        air.SetAirtime(true);
        const uint64_t t = sim::Air::AirtimeUs(Frame(kChannel36, 100).rate, 100);
        const uint64_t start = NowUs();
        const int sender = 0;
        air.Transmit(Frame(kChannel36, 100), &sender);
        air.Transmit(Frame(kChannel36, 100), &sender);  // after the first
        air.Transmit(Frame(kChannel40, 100), &sender);  // beside them
        EXPECT_EQ(air.ChannelFreeUs(kChannel36), start + 2 * t);
        EXPECT_EQ(on36.HeardCount(), 0u);
        PassUs(t - 1);
        EXPECT_EQ(on36.HeardCount(), 0u);
        EXPECT_EQ(on40.HeardCount(), 0u);
        PassUs(1);
        EXPECT_EQ(on36.HeardCount(), 1u);
        EXPECT_EQ(on40.HeardCount(), 1u);
        PassUs(t - 1);
        EXPECT_EQ(on36.HeardCount(), 1u);
        PassUs(1);
        EXPECT_EQ(on36.HeardCount(), 2u);
        // The capture has each frame when it went on the air.
        const std::vector<sim::AirFrame> captured = air.Captured();
        ASSERT_EQ(captured.size(), 3u);
        EXPECT_EQ(captured[0].timeUs, start);
        EXPECT_EQ(captured[1].timeUs, start + t);
        EXPECT_EQ(captured[2].timeUs, start);

        // Switched off, a frame on the air is heard at once, and so is the
        // next one.
        air.Transmit(Frame(kChannel36, 100), &sender);
        EXPECT_EQ(on36.HeardCount(), 2u);
        air.SetAirtime(false);
        EXPECT_EQ(on36.HeardCount(), 3u);
        air.Transmit(Frame(kChannel36, 100), &sender);
        EXPECT_EQ(on36.HeardCount(), 4u);
        air.Detach(&on36);
        air.Detach(&on40);
    }
    os::Clock::SetVirtual(wasVirtual);
}

}  // namespace
