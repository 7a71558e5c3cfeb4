// A simulated group owner's notice of absence: the windows of its schedule,
// its beacons and probe responses announcing it (tshark reads the element
// clean), an owner that neither beacons nor hears while away, and the
// firmware's reader of the schedule, which refuses what runs past its
// bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/kernel/clock.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/firmware/owner_absence.h"
#include "tests/support/tshark_check.h"

namespace {

constexpr sim::Mac kOwner = {0x02, 0x5D, 0x00, 0x00, 0x00, 0x07};
constexpr sim::Mac kClient = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

uint64_t AirNowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}

sim::OwnerAbsence Schedule(uint8_t count, uint32_t duration, uint32_t interval, uint64_t start) {
    sim::OwnerAbsence noa;
    noa.index = 9;
    noa.count = count;
    noa.durationUs = duration;
    noa.intervalUs = interval;
    noa.startUs = start;
    return noa;
}

TEST(OwnerAbsenceSchedule, WindowsAndTheirEnds) {
    struct Case {
        const char* what;
        sim::OwnerAbsence noa;
        uint64_t at;
        bool absent;
        uint64_t presentFrom;
    };
    const Case cases[] = {
        {"before the start", Schedule(255, 30, 100, 1000), 999, false, 999},
        {"first absence", Schedule(255, 30, 100, 1000), 1000, true, 1030},
        {"end of the first absence", Schedule(255, 30, 100, 1000), 1030, false, 1030},
        {"third absence", Schedule(255, 30, 100, 1000), 1229, true, 1230},
        {"count spent", Schedule(2, 30, 100, 1000), 1200, false, 1200},
        {"last of the count", Schedule(2, 30, 100, 1000), 1110, true, 1130},
        {"no interval", Schedule(255, 30, 0, 1000), 1000, false, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::OwnerAbsentAt(c.noa, c.at), c.absent) << c.what;
        EXPECT_EQ(sim::OwnerPresentFrom(c.noa, c.at), c.presentFrom) << c.what;
    }
}

// A beacon of the owner: header, fixed fields, the elements given.
std::vector<uint8_t> Beacon(const std::vector<uint8_t>& elements) {
    std::vector<uint8_t> f(36, 0);
    f[0] = 0x80;
    for (int i = 0; i < 6; ++i) {
        f[4 + i] = 0xFF;
        f[10 + i] = kOwner[i];
        f[16 + i] = kOwner[i];
    }
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
}

TEST(OwnerAbsenceReader, TakesTheScheduleAndRefusesWhatRunsPast) {
    const uint64_t now = 0x3'0000'1000ull;
    const auto noa = Schedule(255, 25'000, 102'400, now + 5'000);
    const std::vector<uint8_t> wmm = {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00};
    auto element = sim::OwnerNoaElement(noa);
    std::vector<uint8_t> withWmm = wmm;
    withWmm.insert(withWmm.end(), element.begin(), element.end());
    const auto read = sim::fw::ReadOwnerAbsence(Beacon(withWmm), now);
    ASSERT_TRUE(read.has_value()) << "the P2P element after another vendor element";
    EXPECT_EQ(read->index, 9);
    EXPECT_EQ(read->count, 255);
    EXPECT_EQ(read->durationUs, 25'000u);
    EXPECT_EQ(read->intervalUs, 102'400u);
    EXPECT_EQ(read->startUs, noa.startUs);
    // The owner's attributes over two P2P elements: the NoA in the second.
    std::vector<uint8_t> split = {221, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x09};
    split.insert(split.end(), element.begin(), element.end());
    const auto second = sim::fw::ReadOwnerAbsence(Beacon(split), now);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->startUs, noa.startUs);
    // A start whose low 32 bits wrapped since: the nearest time with them.
    const auto wrapped = Schedule(255, 25'000, 102'400, 0x4'0000'0010ull);
    const auto late = sim::fw::ReadOwnerAbsence(Beacon(sim::OwnerNoaElement(wrapped)),
                                                0x3'FFFF'FFF0ull);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->startUs, wrapped.startUs);

    struct Bad {
        const char* what;
        std::vector<uint8_t> elements;
    };
    auto cut = element;
    cut[1] = static_cast<uint8_t>(cut[1] + 1);  // the element runs past the frame
    auto attrPast = element;
    attrPast[12] = 40;  // the NoA attribute's length runs past the element
    std::vector<uint8_t> shortNoa = {221, 9, 0x50, 0x6F, 0x9A, 0x09, 12, 2, 0, 9, 0};
    const Bad bad[] = {{"element past the frame", cut},
                       {"attribute past the element", attrPast},
                       {"NoA without a descriptor", shortNoa},
                       {"no P2P element", wmm}};
    for (const Bad& b : bad) {
        EXPECT_FALSE(sim::fw::ReadOwnerAbsence(Beacon(b.elements), now).has_value()) << b.what;
    }
}

class OwnerOnTheAir : public ::testing::Test {
  protected:
    void SetUp() override {
        air_.SetClock(AirNowUs);
        sim::BssDescription bss;
        bss.bssid = kOwner;
        bss.ssid = "DIRECT-ab-owner";
        bss.channel = sim::MakeChannel(sim::AirBand::Band5G, 36);
        owner_ = std::make_unique<sim::AccessPoint>(air_, bss);
    }
    void TearDown() override { owner_.reset(); }
    void Pass(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) os::Clock::AdvanceMs(1);
        os::FlushQueuedDpcs();
    }
    sim::Air air_;
    std::unique_ptr<sim::AccessPoint> owner_;
};

// Away, the owner sends no beacon and hears nothing; the beacons it sends
// carry the schedule, which tshark reads.
TEST_F(OwnerOnTheAir, AwayItNeitherBeaconsNorHears) {
    // Absent 50 ms of every 100 ms from 20 ms on: the beacons, 102.4 ms
    // apart, drift through the absences (the 10th to the 20th fall in one).
    const uint64_t start = AirNowUs() + 20'000;
    owner_->AnnounceNoticeOfAbsence(Schedule(255, 50'000, 100'000, start));
    owner_->Start();
    Pass(2'000);
    const auto frames = air_.Captured();
    size_t beacons = 0;
    for (const auto& f : frames) {
        if (f.mpdu.empty() || f.mpdu[0] != 0x80) continue;
        ++beacons;
        EXPECT_FALSE(owner_->AbsentAt(f.timeUs)) << "a beacon at " << f.timeUs - start;
        const auto read = sim::fw::ReadOwnerAbsence(f.mpdu, f.timeUs);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->startUs, start);
    }
    EXPECT_EQ(beacons, 9u) << "the beacons in absences are left out";

    // A probe request while away is missed, one while present answered.
    auto probe = [&] {
        sim::AirFrame f;
        f.channel = owner_->Channel();
        f.rate = sim::ManagementRate(f.channel.band);
        const std::vector<uint8_t> ssid;
        f.mpdu = sim::ProbeRequestFrame(kClient, sim::kBroadcastMac, ssid, f.channel.band, {}, 1);
        air_.Send(std::move(f), &air_);
    };
    while (!owner_->AbsentAt(AirNowUs())) os::Clock::AdvanceMs(1);
    const uint64_t answered = owner_->ProbeResponsesSent();
    probe();
    EXPECT_EQ(owner_->FramesMissedWhileAbsent(), 1u);
    EXPECT_EQ(owner_->ProbeResponsesSent(), answered);
    while (owner_->AbsentAt(AirNowUs())) os::Clock::AdvanceMs(1);
    probe();
    EXPECT_EQ(owner_->ProbeResponsesSent(), answered + 1);
    owner_->Stop();

    const auto out = tsharkcheck::OnCapture(
        air_, "owner-noa",
        "-Y 'wlan.fc.type_subtype == 0x0005 && wifi_p2p.noa.index' -T fields -E separator=/t"
        " -e wifi_p2p.noa.index -e wifi_p2p.noa.count_type -e wifi_p2p.noa.duration"
        " -e wifi_p2p.noa.interval -e _ws.malformed");
    if (out.has_value()) {
        EXPECT_NE(out->find("9\t255\t50000\t100000\t\n"), std::string::npos) << *out;
    }
}

}  // namespace
