// The simulated access point: it beacons on the virtual clock at its
// interval, announces what it is configured with (SSID or an empty one when
// hidden, rates, DS parameter, HT/VHT/HE and 6 GHz elements, RSN, country)
// in frames tshark reads without complaint, and answers probe requests: a
// wildcard unless hidden, one naming its SSID always.
#include "sim/air/access_point.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/kernel/clock.h"
#include "sim/air/air.h"
#include "tests/support/tshark_check.h"

namespace {

using sim::AirBand;
using sim::Mac;

constexpr Mac kBssid = {0x02, 0xAB, 0x00, 0x00, 0x00, 0x01};
// The same station address in two forms: the receiving peer takes a plain array, the frames a Mac.
constexpr uint8_t kSta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr Mac kStaMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

sim::BssDescription Bss(sim::AirChannel channel, std::string ssid = "lab") {
    sim::BssDescription b;
    b.bssid = kBssid;
    b.ssid = std::move(ssid);
    b.channel = channel;
    return b;
}

void SendProbe(sim::Air& air, const sim::AirChannel& channel, const std::string& ssid,
               const Mac& bssid = sim::kBroadcastMac) {
    sim::AirFrame f;
    f.channel = channel;
    f.rate = sim::ManagementRate(channel.band);
    const std::vector<uint8_t> s(ssid.begin(), ssid.end());
    f.mpdu = sim::ProbeRequestFrame(kStaMac, bssid, s, channel.band, {}, 1);
    air.Send(std::move(f), &air);
}

// What the station heard from the access point (not the other probes).
std::vector<sim::AirFrame> Answers(const sim::ReceivingPeer& sta) {
    std::vector<sim::AirFrame> out;
    for (const sim::AirFrame& f : sta.Heard()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        // The transmitter address picks out the access point's frames; a frame that does not read
        // as a management frame is passed over.
        if (m.has_value() && m->a2 == kBssid) out.push_back(f);
    }
    return out;
}

}  // namespace

// Start sends a beacon at once and then one every 100 TU of 1.024 ms each. Only the virtual clock
// moves them, so the counts are exact and no real time passes.
TEST(AccessPoint, BeaconsFollowTheVirtualClockAndStop) {
    sim::Air air;
    const auto channel = sim::MakeChannel(AirBand::Band5G, 36);
    sim::ReceivingPeer sta(kSta);
    air.Tune(&sta, channel);
    sim::AccessPoint ap(air, Bss(channel));
    ap.Start();
    EXPECT_EQ(sta.HeardCount(), 1u);  // the first one at once
    os::Clock::AdvanceMs(102);
    EXPECT_EQ(sta.HeardCount(), 1u);  // 100 TU are 102.4 ms
    // Brings the clock to 1024 ms after Start, exactly ten intervals of 102.4 ms: the first beacon
    // and ten more make 11. Rounding the interval to whole milliseconds would make the beacons
    // drift from their time stamps.
    os::Clock::AdvanceMs(1024 - 102);
    EXPECT_EQ(sta.HeardCount(), 11u);
    EXPECT_EQ(ap.BeaconsSent(), 11u);
    ap.Stop();
    os::Clock::AdvanceMs(1000);
    EXPECT_EQ(sta.HeardCount(), 11u);
    // Beacons carry their time stamp, 102.4 ms apart.
    const auto heard = sta.Heard();
    // The time stamp is the first 8 bytes after the 24-byte management header, least significant
    // byte first, so the loop starts at the top byte, offset 31, and shifts down to offset 24.
    const auto tsf = [](const sim::AirFrame& f) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | f.mpdu[24 + i];
        return v;
    };
    // Beacons 0 and 10 lie ten intervals apart: 10 times 102,400 microseconds.
    EXPECT_EQ(tsf(heard[10]) - tsf(heard[0]), 1024000u);
}

struct ProbeCase {
    const char* name;
    bool hidden;
    std::string probed;
    // The address the probe is sent to. Broadcast or the access point's own BSSID can be answered;
    // another BSSID silences it even for a wildcard SSID.
    Mac bssid;
    bool answered;
};

class AccessPointProbe : public ::testing::TestWithParam<ProbeCase> {};

INSTANTIATE_TEST_SUITE_P(
    , AccessPointProbe,
    ::testing::Values(ProbeCase{"WildcardVisible", false, "", sim::kBroadcastMac, true},
                      ProbeCase{"WildcardHidden", true, "", sim::kBroadcastMac, false},
                      ProbeCase{"DirectedVisible", false, "lab", sim::kBroadcastMac, true},
                      ProbeCase{"DirectedHidden", true, "lab", sim::kBroadcastMac, true},
                      ProbeCase{"OtherSsid", false, "lab2", sim::kBroadcastMac, false},
                      ProbeCase{"ToItsBssid", false, "", kBssid, true},
                      ProbeCase{"ToAnotherBssid", false, "", Mac{2, 0xCC, 0, 0, 0, 9}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AccessPointProbe, AnswersAsItsSsidAndHiddennessAllow) {
    sim::Air air;
    const auto channel = sim::MakeChannel(AirBand::Band2G4, 11);
    sim::ReceivingPeer sta(kSta);
    air.Tune(&sta, channel);
    auto bss = Bss(channel);
    bss.hidden = GetParam().hidden;
    // It is never started, so it sends no beacons and what the station hears from it is probe
    // responses alone. Answering probes does not depend on Start.
    sim::AccessPoint ap(air, bss);
    SendProbe(air, channel, GetParam().probed, GetParam().bssid);
    SendProbe(air, sim::MakeChannel(AirBand::Band2G4, 6), "lab");  // another channel: unheard
    const auto answers = Answers(sta);
    ASSERT_EQ(answers.size(), GetParam().answered ? 1u : 0u);
    if (!GetParam().answered) return;
    const auto m = sim::ReadMgmt(answers[0].mpdu);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->subtype, sim::kSubtypeProbeRsp);
    EXPECT_EQ(m->a1, kStaMac);
    // Elements begin after 12 bytes of fixed fields: the time stamp (8), the beacon interval (2)
    // and the capabilities (2).
    const auto ssid = sim::FindElement(m->body.subspan(12), sim::kEidSsid);
    ASSERT_TRUE(ssid.has_value());
    EXPECT_EQ(std::string(ssid->begin(), ssid->end()), "lab");  // named even when hidden
}

// What each band's access point announces, element by element, and the
// same frames through tshark.
struct ContentCase {
    const char* name;
    AirBand band;
    uint8_t channel;
    uint16_t width;
    bool hidden;
    sim::ApSecurity security;
};

class AccessPointContent : public ::testing::TestWithParam<ContentCase> {};

INSTANTIATE_TEST_SUITE_P(
    , AccessPointContent,
    ::testing::Values(
        ContentCase{"Open24", AirBand::Band2G4, 1, 20, false, sim::ApSecurity::Open},
        ContentCase{"Wpa2Vht5", AirBand::Band5G, 44, 80, false, sim::ApSecurity::Wpa2Psk},
        ContentCase{"HiddenSae5", AirBand::Band5G, 149, 40, true, sim::ApSecurity::Wpa3Sae},
        ContentCase{"Sae6", AirBand::Band6G, 37, 80, false, sim::ApSecurity::Wpa3Sae}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AccessPointContent, ElementsMatchTheConfigurationAndPassTshark) {
    const ContentCase& c = GetParam();
    sim::Air air;
    const auto channel = sim::MakeChannel(c.band, c.channel, c.width);
    sim::ReceivingPeer sta(kSta);
    air.Tune(&sta, channel);
    auto bss = Bss(channel, "lab-" + std::string(c.name));
    bss.hidden = c.hidden;
    bss.security = c.security;
    bss.pmfRequired = c.security == sim::ApSecurity::Wpa3Sae;
    // All three are switched on for every band, so what is missing from a frame was left out
    // because of the band: HT on 6 GHz, and VHT everywhere but on 5 GHz.
    bss.ht = bss.vht = bss.he = true;
    bss.country = "US";
    sim::AccessPoint ap(air, bss);
    ap.Start();
    // The probe names the SSID because the hidden case would not answer a wildcard. With the
    // beacon sent by Start this gives the two frames expected below.
    SendProbe(air, channel, bss.ssid);
    const auto heard = Answers(sta);
    ASSERT_EQ(heard.size(), 2u);
    for (const sim::AirFrame& f : heard) {
        const auto m = sim::ReadMgmt(f.mpdu);
        ASSERT_TRUE(m.has_value());
        const bool beacon = m->subtype == sim::kSubtypeBeacon;
        SCOPED_TRACE(beacon ? "beacon" : "probe response");
        const auto elements = m->body.subspan(12);
        const auto ssid = sim::FindElement(elements, sim::kEidSsid);
        ASSERT_TRUE(ssid.has_value());
        // Hiding empties the SSID element of the beacon but keeps the element itself; the probe
        // response carries the full name in either case.
        EXPECT_EQ(ssid->size(), beacon && c.hidden ? 0u : bss.ssid.size());
        const auto ds = sim::FindElement(elements, sim::kEidDsParams);
        EXPECT_EQ(ds.has_value(), c.band != AirBand::Band6G);
        if (ds.has_value()) {
            EXPECT_EQ((*ds)[0], c.channel);
        }
        // The TIM belongs to beacons alone, so a probe response must not have one.
        EXPECT_EQ(sim::FindElement(elements, sim::kEidTim).has_value(), beacon);
        EXPECT_EQ(sim::FindElement(elements, sim::kEidHtCap).has_value(),
                  c.band != AirBand::Band6G);
        EXPECT_EQ(sim::FindElement(elements, sim::kEidVhtCap).has_value(),
                  c.band == AirBand::Band5G);
        EXPECT_TRUE(sim::FindElement(elements, sim::kEidExtension, sim::kExtHeCap).has_value());
        EXPECT_EQ(sim::FindElement(elements, sim::kEidExtension, sim::kExtHe6GhzCap).has_value(),
                  c.band == AirBand::Band6G);
        const auto rsn = sim::FindElement(elements, sim::kEidRsn);
        EXPECT_EQ(rsn.has_value(), c.security != sim::ApSecurity::Open);
        if (rsn.has_value()) {
            // The 20 bytes are version (2), group cipher (4), pairwise count and one suite (2 +
            // 4), AKM count and one suite (2 + 4) and capabilities (2). Byte 17 is therefore the
            // type of the AKM suite, 8 for SAE or 2 for PSK, and byte 18 the low capability byte.
            ASSERT_EQ(rsn->size(), 20u);
            EXPECT_EQ((*rsn)[17], c.security == sim::ApSecurity::Wpa3Sae ? 8 : 2);  // AKM suite
            // 0xC0 sets the two management frame protection bits, required (0x40) and capable
            // (0x80), which follows from pmfRequired being set for SAE only.
            EXPECT_EQ((*rsn)[18], c.security == sim::ApSecurity::Wpa3Sae ? 0xC0 : 0x00);
        }
        // Byte 10 is the low byte of the capabilities, after the time stamp and the interval; its
        // bit 0x10 says that the network is encrypted.
        EXPECT_EQ((m->body[10] & 0x10) != 0, c.security != sim::ApSecurity::Open);  // privacy
    }

    const auto lines = tsharkcheck::Fields(air, std::string("ap_") + c.name,
                                           {"wlan.fc.type_subtype", "wlan.ssid"});
    // Without tshark the test counts as skipped, but the element checks above have already run and
    // can still fail it.
    if (!lines.has_value()) GTEST_SKIP() << "tshark absent";
    ASSERT_EQ(lines->size(), 3u);  // beacon, probe request, probe response
    // The last column is empty for a well-formed frame, so its line ends with the comma before
    // that column; anything behind the comma is reported as malformed.
    for (const std::string& line : *lines) EXPECT_EQ(line.back(), ',') << "malformed: " << line;
}

// A radio taken off the air while another thread is still handing it a frame
// (an access point destroyed while a station sends) is not detached until
// that delivery has returned; one detached before the delivery reaches it
// hears nothing.
TEST(Air, DetachWaitsForADeliveryUnderWay) {
    // A radio whose Hear does not return until the test releases it, which holds a delivery open
    // for as long as the test needs. Its flags are atomic because the sending thread and the test
    // thread share them.
    struct SlowRadio final : sim::AirListener {
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        std::atomic<bool> done{false};
        std::atomic<int> heard{0};
        void Hear(const sim::AirFrame&) override {
            ++heard;
            inside = true;
            while (!release) std::this_thread::yield();
            done = true;
        }
    };
    sim::Air air;
    const sim::AirChannel ch = sim::MakeChannel(AirBand::Band2G4, 6);
    SlowRadio slow;
    air.Tune(&slow, ch);
    sim::AirFrame f;
    f.channel = ch;
    f.mpdu = {0x80, 0, 0, 0};
    // Sent from a thread of its own, since the delivery is stuck in Hear until the release. The
    // test waits for the inside flag, so the detach surely comes in the middle of the delivery.
    std::thread sender([&] { air.Send(f); });
    while (!slow.inside) std::this_thread::yield();
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        air.Detach(&slow);
        detached = true;
    });
    // Real time, not the virtual clock: it gives the detaching thread a chance to return too
    // early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(detached.load());
    // Has to come before the joins; both threads depend on Hear returning, so joining first would
    // hang.
    slow.release = true;
    detacher.join();
    sender.join();
    EXPECT_TRUE(slow.done.load());
    // With the radio detached, the send reaches no listener and returns 0, and the heard count
    // stays at the one delivery made before.
    EXPECT_EQ(air.Send(f), 0u);
    EXPECT_EQ(slow.heard.load(), 1);
}
