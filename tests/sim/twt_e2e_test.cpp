// Target wake time end to end on an HE link of both register generations:
// the private request's entry asks for an agreement; the driver queries the
// firmware's TSF, sends the TWT setup request on the air (read back by
// tshark), takes the simulated access point's answer and mirrors the
// agreement into the simulated firmware, whose record must equal the golden
// one. Suspend, resume and teardown from the station, a teardown from the
// access point, link down, the access point's reject, alternate and
// dictated answers, answers a station must not take, a full table and a
// frame the firmware never gets out all follow through the same world.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "os/kernel/clock.h"
#include "tests/support/tshark_check.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;

constexpr uint8_t kKindControl = 3;
constexpr uint8_t kKindParams = 10;
constexpr uint8_t kAdd = 1;
constexpr uint8_t kNegotiate = 4;
constexpr uint8_t kTeardown = 5;
constexpr uint8_t kSuspend = 6;
constexpr uint8_t kResume = 7;
constexpr sim::Mac kStranger = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x77};

// The private request's record.
struct Ask {
    uint8_t kind = kKindParams;
    uint8_t action = kNegotiate;
    uint8_t flow = 2;
    uint8_t trigger = 1;
    uint8_t protection = 0;
    uint8_t flowType = 0;
    uint8_t setup = 0;
    uint8_t duration = 64;
    uint8_t exponent = 10;
    uint16_t mantissa = 512;
    std::array<uint8_t, 12> Record() const {
        return {kind,     action,   flow,     0,        trigger,
                protection, flowType, setup,  duration, exponent,
                static_cast<uint8_t>(mantissa), static_cast<uint8_t>(mantissa >> 8)};
    }
};

uint64_t NowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}

class TwtE2e : public Wpa2StationFixture {
  protected:
    void ShapeBss(sim::BssDescription& bss) override {
        bss.he = true;
        bss.twtResponder = true;
    }
    void SetUp() override {
        Wpa2StationFixture::SetUp();
        if (HasFatalFailure()) return;
        ConnectAndHandshake();
        if (HasFatalFailure()) return;
        // On the newer generation the firmware's TSF answer completes its
        // query only under the test setting (the event has no handler of
        // its own): TWT runs there with it, and resumes go 3 s ahead with a
        // 32-bit next TWT.
        if (GetParam() == 0x3A45) adapter_->Registry.SigmaEn = 1;
        peer_ = MlmeSyncMacTabMatchedBssid(port_, kBssid.data());
        ASSERT_NE(peer_, nullptr);
        ASSERT_NE(peer_->HeCaps[0] & 0x04, 0) << "the AP's TWT responder bit was not negotiated";
        slot_->Fw().ClearCommands();
        slot_->Fw().ClearTwtCommands();
    }

    void Request(const Ask& ask) {
        const auto record = ask.Record();
        QvoOidSetTwtParameter(adapter_, record);
    }
    template <typename Pred>
    bool Soon(Pred pred, int64_t ms = 3000) {
        return AdvanceUntil(pred, ms);
    }
    std::vector<TwtAgrtEntry> DriverTable() {
        std::vector<TwtAgrtEntry> out;
        NdisAcquireSpinLock(&adapter_->TwtLock);
        for (const TwtAgrtEntry& e : adapter_->TwtAgrtTbl) {
            if (e.Valid != 0) out.push_back(e);
        }
        NdisReleaseSpinLock(&adapter_->TwtLock);
        return out;
    }
    uint32_t RequesterState() {
        NdisAcquireSpinLock(&adapter_->TwtLock);
        const uint32_t s = peer_->Twt.ReqState;
        NdisReleaseSpinLock(&adapter_->TwtLock);
        return s;
    }
    size_t FwAgreements() { return slot_->Fw().TwtTable().size(); }
    std::vector<sim::fw::TwtAgreementCommand> FwCommandsOf(uint8_t action) {
        std::vector<sim::fw::TwtAgreementCommand> out;
        for (const auto& c : slot_->Fw().TwtCommands()) {
            if (c.action == action) out.push_back(c);
        }
        return out;
    }
    bool TsfQueried() {
        for (const auto& c : slot_->Fw().Commands()) {
            if ((c.framing == sim::fw::Framing::Legacy && c.id == 0xED && c.extendedId == 0x3C) ||
                (c.framing == sim::fw::Framing::Unified && c.id == 0x1A)) {
                return true;
            }
        }
        return false;
    }
    // The TWT frames the station put on the air, by action.
    size_t StationFrames(uint8_t action) {
        size_t n = 0;
        for (const auto& f : air_.Captured()) {
            const auto& m = f.mpdu;
            if (m.size() > 25 && m[0] == 0xD0 && std::equal(sta_.begin(), sta_.end(), m.begin() + 10) &&
                m[24] == 22 && m[25] == action) {
                ++n;
            }
        }
        return n;
    }
    // A negotiation the AP accepts: one agreement everywhere.
    void Agree(const Ask& ask) {
        Request(ask);
        ASSERT_TRUE(Soon([&] { return FwAgreements() == 1 && DriverTable().size() == 1; }))
            << "firmware " << FwAgreements() << ", driver " << DriverTable().size()
            << ", requester " << RequesterState();
    }
    std::string BssIndexText() { return std::to_string(GetPortBssIndex(adapter_, port_)); }

    MacTableEntry* peer_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(, TwtE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                             return i.param == 0x3A45 ? std::string("Kestrel")
                                                      : std::string("Wren");
                         });

TEST_P(TwtE2e, NegotiationPutsTheAcceptedAgreementIntoTheFirmware) {
    const uint64_t askedAt = NowUs();
    Agree(Ask{});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(TsfQueried());

    // The AP saw one request, with the TSF 5 s ahead and the parameters asked.
    const sim::ApTwtLog log = ap_->Twt().Log();
    ASSERT_EQ(log.setupRequests, 1u);
    EXPECT_TRUE(log.framingErrors.empty());
    const sim::TwtSchedule& asked = log.requests[0];
    EXPECT_EQ(asked.setupCommand, 0);
    EXPECT_EQ(asked.flowId, 2);
    EXPECT_TRUE(asked.trigger && asked.implicit && asked.announced);
    EXPECT_GE(asked.targetWakeTime, askedAt + 5'000'000);
    EXPECT_LE(asked.targetWakeTime, askedAt + 5'100'000);
    EXPECT_NE(log.lastTokens[0], 0);
    ASSERT_EQ(ap_->Twt().Agreements().size(), 1u);

    // The firmware's record, byte for byte: index 0, add, the port's own
    // MAC index, flow 2, the AP's WLAN index, 64 × 256 µs, the BSS, the
    // accepted target wake time, 512 × 2^10, trigger and announced.
    const auto adds = FwCommandsOf(TWT_AGRT_ACTION_ADD);
    ASSERT_EQ(adds.size(), 1u);
    std::array<uint8_t, 28> golden{};
    golden[0] = 0;
    golden[1] = 0;
    golden[2] = port_->OwnMacIndex;
    golden[3] = 2;
    golden[4] = peer_->WlanIndex;
    golden[6] = 64;
    golden[7] = GetPortBssIndex(adapter_, port_);
    for (int k = 0; k < 8; ++k) golden[8 + k] = static_cast<uint8_t>(asked.targetWakeTime >> (8 * k));
    golden[16] = 0x00;
    golden[17] = 0x02;
    golden[18] = 10;
    golden[20] = 0x03;
    EXPECT_EQ(adds[0].fields, golden);
    EXPECT_FALSE(adds[0].malformed);
    EXPECT_EQ(adds[0].framing, GetParam() == 0x3A45 ? sim::fw::Framing::Unified
                                                    : sim::fw::Framing::Legacy);
    EXPECT_EQ(RequesterState(), TwtReqIdle);

    // tshark reads the request the station sent and the AP's accept.
    const auto lines = tsharkcheck::Fields(
        air_, "twt_setup",
        {"wlan.ta", "wlan.twt.setup_cmd", "wlan.twt.flow_id", "wlan.twt.wake_interval_mantissa",
         "wlan.twt.wake_interval_exp", "wlan.twt.nom_min_twt_wake_duration",
         "wlan.twt.target_wake_time"});
    if (lines.has_value()) {
        std::vector<std::vector<std::string>> twt;
        for (const std::string& l : *lines) {
            const auto f = tsharkcheck::Split(l);
            if (f.size() == 8 && !f[1].empty()) twt.push_back(f);
            EXPECT_TRUE(f.empty() || f.back().empty()) << "malformed: " << l;
        }
        ASSERT_EQ(twt.size(), 2u);
        EXPECT_EQ(twt[0][1], "0");  // request
        EXPECT_EQ(twt[0][2], "2");
        EXPECT_EQ(twt[0][3], "512");
        EXPECT_EQ(twt[0][4], "10");
        EXPECT_EQ(twt[0][5], "64");
        EXPECT_EQ(twt[0][6], std::to_string(asked.targetWakeTime));
        EXPECT_EQ(twt[1][1], "4");  // accept
    }
}

TEST_P(TwtE2e, SuspendResumeAndTeardownFromTheStationFollowOnTheAirAndInTheFirmware) {
    Agree(Ask{});
    if (HasFatalFailure()) return;
    const TwtAgrtEntry agreed = DriverTable()[0];

    // Suspend: an information frame without next TWT; the firmware lets the
    // agreement go, the driver keeps it for the resume.
    Request(Ask{kKindControl, kSuspend, 0});
    ASSERT_TRUE(Soon([&] { return FwAgreements() == 0 && RequesterState() == TwtReqSuspended; }));
    EXPECT_EQ(StationFrames(TWT_ACTION_INFORMATION), 1u);
    EXPECT_EQ(ap_->Twt().Log().lastInformation, std::vector<uint8_t>{2});
    ASSERT_EQ(ap_->Twt().Agreements().size(), 1u);
    EXPECT_TRUE(ap_->Twt().Agreements()[0].suspended);
    ASSERT_EQ(DriverTable().size(), 1u);

    // Resume: a next TWT on the agreement's service-period grid, 5 s after
    // the TSF in 64 bits (3 s in 32 under the test setting); the firmware
    // holds the agreement again.
    const bool sigma = adapter_->Registry.SigmaEn != 0;
    const uint64_t lead = sigma ? 3'000'000 : 5'000'000;
    const uint64_t resumedAt = NowUs();
    Request(Ask{kKindControl, kResume, 0});
    ASSERT_TRUE(Soon([&] { return FwAgreements() == 1 && RequesterState() == TwtReqIdle; }));
    EXPECT_EQ(StationFrames(TWT_ACTION_INFORMATION), 2u);
    const auto ap = ap_->Twt().Agreements();
    ASSERT_EQ(ap.size(), 1u);
    EXPECT_FALSE(ap[0].suspended);
    const uint64_t interval = uint64_t{512} << 10;
    // A 32-bit next TWT is the low half: the high one is the TSF's.
    uint64_t next = ap[0].nextTwt;
    if (sigma) {
        next |= resumedAt & ~uint64_t{0xFFFFFFFF};
        if (next < resumedAt) next += uint64_t{1} << 32;
    }
    // The first service period after the lead, which is the agreement's
    // first one when that is later still.
    EXPECT_GT(next, resumedAt + lead);
    EXPECT_LE(next, std::max<uint64_t>(uint64_t{agreed.Params.TargetWakeTime},
                                       resumedAt + lead + interval + 100'000));
    EXPECT_EQ((next - agreed.Params.TargetWakeTime) % interval, 0u);
    EXPECT_EQ(ap_->Twt().Log().lastInformation.size(), sigma ? 5u : 9u);
    EXPECT_EQ(ap_->Twt().Log().lastInformation[0], 2 | (sigma ? 1 : 3) << 5);
    EXPECT_EQ(slot_->Fw().TwtTable().begin()->second.index, agreed.Index);

    // Teardown: the frame, then nothing left anywhere.
    Request(Ask{kKindControl, kTeardown, 2});
    ASSERT_TRUE(Soon([&] { return DriverTable().empty() && FwAgreements() == 0; }));
    EXPECT_EQ(StationFrames(TWT_ACTION_TEARDOWN), 1u);
    EXPECT_TRUE(Soon([&] { return ap_->Twt().Agreements().empty(); }));
    EXPECT_EQ(RequesterState(), TwtReqIdle);
}

TEST_P(TwtE2e, ApTeardownClearsTheEntryAndLinkDownResetsTheTableOnce) {
    Agree(Ask{});
    if (HasFatalFailure()) return;
    ap_->Twt().SendTeardown(sta_, 2);
    ASSERT_TRUE(Soon([&] { return DriverTable().empty() && FwAgreements() == 0; }));
    EXPECT_TRUE(Soon([&] { return RequesterState() == TwtReqIdle; }));

    // Two agreements for the link down.
    Ask second;
    second.flow = 5;
    Agree(second);
    if (HasFatalFailure()) return;
    Ask third;
    third.flow = 6;
    Request(third);
    ASSERT_TRUE(Soon([&] { return DriverTable().size() == 2 && FwAgreements() == 2; }));

    // Link down: one reset command, an empty table.
    slot_->Fw().ClearTwtCommands();
    ap_->Sae().SendDeauthentication(sta_, 3, false);
    ASSERT_TRUE(Soon([&] { return !MlmeCntlPortConnected(port_); }));
    ASSERT_TRUE(Soon([&] { return FwCommandsOf(TWT_AGRT_ACTION_RESET).size() == 1; }));
    EXPECT_TRUE(DriverTable().empty());
    AdvanceUntil([] { return false; }, 200);
    EXPECT_EQ(FwCommandsOf(TWT_AGRT_ACTION_RESET).size(), 1u);
    EXPECT_EQ(slot_->Fw().TwtCommands().size(), 1u);
}

// The access point ends its agreements one by one: each teardown ends its
// own flow in the driver and the firmware alike, the others stay, a flow
// no table holds changes nothing, and every teardown is taken, not only
// the first.
TEST_P(TwtE2e, EachApTeardownEndsOnlyItsOwnFlow) {
    size_t agreed = 0;
    for (uint8_t flow : {2, 5, 6}) {
        Ask ask;
        ask.flow = flow;
        Request(ask);
        ++agreed;
        ASSERT_TRUE(Soon([&] {
            return DriverTable().size() == agreed && FwAgreements() == agreed &&
                   RequesterState() == TwtReqIdle;
        })) << static_cast<int>(flow);
    }
    auto flows = [&] {
        std::vector<uint8_t> driver;
        for (const TwtAgrtEntry& e : DriverTable()) driver.push_back(e.FlowId);
        std::vector<uint8_t> firmware;
        for (const auto& [index, c] : slot_->Fw().TwtTable()) firmware.push_back(c.flowId);
        std::sort(driver.begin(), driver.end());
        std::sort(firmware.begin(), firmware.end());
        EXPECT_EQ(driver, firmware);
        return driver;
    };
    struct Step {
        uint8_t flow;
        std::vector<uint8_t> left;
    };
    for (const Step& step : {Step{5, {2, 6}}, Step{7, {2, 6}}, Step{2, {6}}, Step{6, {}}}) {
        SCOPED_TRACE(static_cast<int>(step.flow));
        const size_t teardowns = FwCommandsOf(TWT_AGRT_ACTION_TEARDOWN).size();
        const size_t deletes = FwCommandsOf(TWT_AGRT_ACTION_DELETE).size();
        ap_->Twt().SendTeardown(sta_, step.flow);
        ASSERT_TRUE(Soon([&] { return DriverTable().size() == step.left.size(); }));
        AdvanceUntil([] { return false; }, 100);
        EXPECT_EQ(flows(), step.left);
        EXPECT_EQ(FwCommandsOf(TWT_AGRT_ACTION_TEARDOWN).size(), teardowns);
        EXPECT_EQ(FwCommandsOf(TWT_AGRT_ACTION_DELETE).size(),
                  deletes + (step.flow == 7 ? 0u : 1u));
        EXPECT_EQ(RequesterState(), TwtReqIdle);
    }
}

// An access point that accepts a schedule without a wake interval, or one
// longer than the firmware's 32-bit interval holds, made no agreement: the
// station tears the flow down on the air and neither table takes it.
TEST_P(TwtE2e, AnAcceptedScheduleWithoutAUsableIntervalIsTornDown) {
    struct Case {
        const char* name;
        uint8_t exponent;
        uint16_t mantissa;
    };
    for (const Case& c : {Case{"no interval", 10, 0}, Case{"no interval, no exponent", 0, 0},
                          Case{"beyond 32 bits", 31, 0xFFFF}, Case{"just beyond", 17, 0x8000}}) {
        SCOPED_TRACE(c.name);
        const size_t teardowns = StationFrames(TWT_ACTION_TEARDOWN);
        Ask ask;
        ask.exponent = c.exponent;
        ask.mantissa = c.mantissa;
        Request(ask);
        ASSERT_TRUE(Soon([&] { return StationFrames(TWT_ACTION_TEARDOWN) == teardowns + 1; }));
        ASSERT_TRUE(Soon([&] { return RequesterState() == TwtReqIdle; }));
        EXPECT_TRUE(Soon([&] { return ap_->Twt().Agreements().empty(); }));
        EXPECT_TRUE(DriverTable().empty());
        EXPECT_EQ(FwAgreements(), 0u);
        EXPECT_TRUE(FwCommandsOf(TWT_AGRT_ACTION_ADD).empty());
    }
    // The largest interval that fits is an agreement.
    Ask fits;
    fits.exponent = 16;
    fits.mantissa = 0xFFFF;
    Agree(fits);
}

struct AnswerCase {
    const char* name;
    sim::TwtAnswer answer;
    size_t requests;        // setup requests the AP hears
    size_t agreements;      // in the driver and the firmware at the end
    uint8_t secondSetupCmd; // of the second request, when there is one
};

TEST_P(TwtE2e, RejectAlternateAndDictateEndAsTheStationDecides) {
    for (const AnswerCase& c : {AnswerCase{"reject", sim::TwtAnswer::Reject, 1, 0, 0},
                                AnswerCase{"alternate", sim::TwtAnswer::Alternate, 2, 1, 1},
                                AnswerCase{"dictate", sim::TwtAnswer::Dictate, 2, 1, 1}}) {
        SCOPED_TRACE(c.name);
        sim::ApTwtConfig config;
        config.answer = c.answer;
        ap_->Twt().Configure(config);
        slot_->Fw().ClearTwtCommands();
        const uint32_t before = ap_->Twt().Log().setupRequests;
        Ask ask;
        ask.flow = static_cast<uint8_t>(c.answer == sim::TwtAnswer::Reject ? 1 : 3 + c.requests);
        if (c.answer == sim::TwtAnswer::Dictate) ask.flow = 7;
        Request(ask);
        ASSERT_TRUE(Soon([&] {
            return ap_->Twt().Log().setupRequests == before + c.requests &&
                   RequesterState() == TwtReqIdle && FwAgreements() == c.agreements;
        })) << "requests " << ap_->Twt().Log().setupRequests - before << ", requester "
            << RequesterState() << ", firmware " << FwAgreements();
        AdvanceUntil([] { return false; }, 100);
        EXPECT_EQ(ap_->Twt().Log().setupRequests, before + c.requests);
        EXPECT_EQ(FwAgreements(), c.agreements);
        if (c.requests == 2) {
            // The station asks for what the AP offered, as a suggestion.
            const sim::TwtSchedule again = ap_->Twt().Log().requests.back();
            EXPECT_EQ(again.setupCommand, c.secondSetupCmd);
            EXPECT_EQ(again.exponent, config.offer.exponent);
            EXPECT_EQ(again.mantissa, config.offer.mantissa);
            const auto table = slot_->Fw().TwtTable();
            ASSERT_EQ(table.size(), 1u);
            EXPECT_EQ(table.begin()->second.exponent, config.offer.exponent);
            EXPECT_EQ(table.begin()->second.mantissa, config.offer.mantissa);
            // Torn down again for the next case.
            Request(Ask{kKindControl, kTeardown, ask.flow});
            ASSERT_TRUE(Soon([&] { return DriverTable().empty() && FwAgreements() == 0; }));
        } else {
            EXPECT_TRUE(DriverTable().empty());
        }
    }
}

TEST_P(TwtE2e, AnswersFromAnotherSenderOrWithAnotherDialogTokenAreIgnored) {
    for (bool stranger : {true, false}) {
        SCOPED_TRACE(stranger ? "another sender" : "another dialog token");
        sim::ApTwtConfig config;
        if (stranger) config.answerFrom = kStranger;
        config.wrongDialogToken = !stranger;
        ap_->Twt().Configure(config);
        const uint32_t before = ap_->Twt().Log().setupRequests;
        Ask ask;
        ask.flow = stranger ? 1 : 4;
        Request(ask);
        ASSERT_TRUE(Soon([&] { return ap_->Twt().Log().setupRequests == before + 1; }));
        AdvanceUntil([] { return false; }, 300);
        EXPECT_EQ(RequesterState(), TwtReqWaitSetupRsp);
        EXPECT_TRUE(DriverTable().empty());
        EXPECT_EQ(FwAgreements(), 0u);
        // The requester waits on; freed here for the next case.
        NdisAcquireSpinLock(&adapter_->TwtLock);
        peer_->Twt.ReqState = TwtReqIdle;
        NdisReleaseSpinLock(&adapter_->TwtLock);
    }
}

TEST_P(TwtE2e, AFullTableRefusesTheSeventeenthAgreementWithoutACommand) {
    // Agreements without negotiation take a table entry each, the same flow
    // included.
    for (uint32_t i = 0; i < TWT_AGRT_MAX_NUM; ++i) Request(Ask{kKindParams, kAdd, 0});
    ASSERT_TRUE(Soon([&] { return FwAgreements() == TWT_AGRT_MAX_NUM; }));
    EXPECT_EQ(DriverTable().size(), TWT_AGRT_MAX_NUM);
    Request(Ask{kKindParams, kAdd, 1});
    AdvanceUntil([] { return false; }, 200);
    EXPECT_EQ(FwCommandsOf(TWT_AGRT_ACTION_ADD).size(), TWT_AGRT_MAX_NUM);
    EXPECT_EQ(DriverTable().size(), TWT_AGRT_MAX_NUM);
    TwtParams params;
    EXPECT_EQ(twtPlannerAddAgrtTbl(adapter_, GetPortBssSlot(adapter_, port_), peer_, params, 1),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(slot_->Fw().TwtCommands().size(), TWT_AGRT_MAX_NUM);
    // Each added target wake time is a second after the TSF.
    for (const TwtAgrtEntry& e : DriverTable()) EXPECT_LE(uint64_t{e.Params.TargetWakeTime}, NowUs() + 1'000'000);
}

TEST_P(TwtE2e, UnsentTeardownIsSentThreeTimesMoreThenGivenUp_DepartureCapsResends) {
    Agree(Ask{});
    if (HasFatalFailure()) return;
    slot_->Fw().FailTxStatus(TWT_PACKET_ID_TEARDOWN, 100);
    Request(Ask{kKindControl, kTeardown, 2});
    ASSERT_TRUE(Soon([&] { return DriverTable().empty() && FwAgreements() == 0; }));
    AdvanceUntil([] { return false; }, 200);
    EXPECT_EQ(StationFrames(TWT_ACTION_TEARDOWN), 1u + TWT_TX_RESEND_LIMIT);
    EXPECT_EQ(RequesterState(), TwtReqIdle);
}

}  // namespace
