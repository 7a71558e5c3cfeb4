// A station under a group owner that announces a notice of absence, end to
// end: the owner's beacons carry the schedule, the firmware takes it from
// them, and the data frames the host hands over while the owner is away
// wait in the firmware and go once it is back: each arrives once, in
// order, and none goes on the air during an absence.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os/kernel/clock.h"
#include "tests/support/owner_absence_plan.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;
using simtest::AirNowUs;

constexpr uint32_t kFrames = 40;

class OwnerAbsenceE2e : public Wpa2StationFixture {
  protected:
    // Queues the frame with the driver and lets the send handler take it,
    // without waiting for its completion (a frame held for an absence
    // completes only once it went out).
    void Hand(NET_BUFFER_LIST* frame) {
        frames_.push_back(frame);
        tx_->Queue(0, frame);
        tx_->Notify(0);
    }
    bool AllCompleted() {
        tx_->Notify(0);
        for (NET_BUFFER_LIST* f : frames_) {
            if (tx_->Completions(f) == 0) return false;
        }
        return true;
    }
    std::vector<NET_BUFFER_LIST*> frames_;
};

TEST_P(OwnerAbsenceE2e, FramesForTheAbsentOwnerWaitAndArriveOnceInOrder) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    // Absences of 40 ms in every beacon interval, 30 ms after the owner's
    // beacons (an owner keeps its beacons out of its absences).
    const uint64_t lastBeacon = simtest::LastBeaconUs(air_, kBssid);
    ASSERT_NE(lastBeacon, 0u);
    const sim::OwnerAbsence noa = simtest::AbsenceClearOfBeacons(3, lastBeacon);
    ap_->AnnounceNoticeOfAbsence(noa);
    const uint8_t bss = port_->BssIndex;
    ASSERT_TRUE(AdvanceUntil(
        [&] { return slot_->Fw().OwnerAbsences().Schedule(bss).has_value(); }, 500, 5))
        << "the firmware read no schedule from the owner's beacons";
    const auto kept = *slot_->Fw().OwnerAbsences().Schedule(bss);
    EXPECT_EQ(kept.startUs, noa.startUs);
    EXPECT_EQ(kept.durationUs, noa.durationUs);

    const size_t upBefore = ap_->Rsn()->ReceivedData().size();
    const uint64_t missedBefore = ap_->FramesMissedWhileAbsent();
    const size_t capturedFrom = air_.CapturedCount();
    uint32_t handedWhileAway = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        if (ap_->AbsentAt(AirNowUs())) ++handedWhileAway;
        Hand(Msdu(kServer, kEtherTypeTest, Payload(900 + i, 200)));
        AdvanceUntil([] { return false; }, 7, 1);
    }
    ASSERT_TRUE(AdvanceUntil(
        [&] { return ap_->Rsn()->ReceivedData().size() >= upBefore + kFrames && AllCompleted(); },
        1'000, 5))
        << ap_->Rsn()->ReceivedData().size() - upBefore << " of " << kFrames << Diagnose();
    AdvanceUntil([] { return false; }, 100, 5);

    EXPECT_GT(handedWhileAway, 0u) << "no frame met an absence: the test shows nothing";
    EXPECT_GT(slot_->Fw().OwnerAbsences().FramesHeld(), 0u);
    EXPECT_EQ(ap_->FramesMissedWhileAbsent(), missedBefore) << "a frame went to an absent owner";
    const auto up = ap_->Rsn()->ReceivedData();
    ASSERT_EQ(up.size(), upBefore + kFrames) << "each frame once";
    for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(up[upBefore + i].payload, Payload(900 + i, 200)) << "frame " << i;
    }
    const auto captured = air_.Captured();
    for (size_t i = capturedFrom; i < captured.size(); ++i) {
        const auto& m = captured[i].mpdu;
        const bool dataToOwner = m.size() >= 24 && (m[0] & 0x0C) == 0x08 &&
                                 std::equal(kBssid.begin(), kBssid.end(), m.begin() + 4);
        if (dataToOwner) {
            EXPECT_FALSE(ap_->AbsentAt(captured[i].timeUs)) << "at " << captured[i].timeUs;
        }
    }
    // The owner ends its schedule: frames go at once again.
    ap_->AnnounceNoticeOfAbsence(std::nullopt);
    ASSERT_TRUE(AdvanceUntil(
        [&] { return !slot_->Fw().OwnerAbsences().Schedule(bss).has_value(); }, 500, 5));
    const uint64_t heldBefore = slot_->Fw().OwnerAbsences().FramesHeld();
    Hand(Msdu(kServer, kEtherTypeTest, Payload(2000, 200)));
    ASSERT_TRUE(AdvanceUntil([&] { return AllCompleted(); }, 200, 5));
    EXPECT_EQ(slot_->Fw().OwnerAbsences().FramesHeld(), heldBefore);
}

INSTANTIATE_TEST_SUITE_P(, OwnerAbsenceE2e, ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                             return info.param == 0x3A43 ? std::string("Older")
                                                         : std::string("Newer");
                         });

}  // namespace
