// SAE authentication: the OS's commit and confirm go through the SAE
// parameters property to the SAE machine, which frames them for the
// simulated access point; the access point's answers come back to the OS as
// SAE indications. One commit resend after SaeTO, the status paths of the
// access point's commit, the OWE fallback and the length limits of what the
// OS hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlmeassoc_types.h"
#include "tests/support/sae_rig.h"
#include "tests/support/tshark_check.h"

namespace {

using saerig::kApMac;
using saerig::kStaMac;

// Group 19 sizes: a 32-byte scalar and a 64-byte element. Each field repeats a byte of its own, so
// a swapped or shifted field shows up both in the access point's log and in tshark's hex output
// (5c5c5c5c, e1e1e1e1, cfcfcfcf).
const std::vector<uint8_t> kScalar(32, 0x5C);
const std::vector<uint8_t> kElement(64, 0xE1);
const std::vector<uint8_t> kConfirm(32, 0xCF);

// Holds its own copies of the byte strings, since the parsed record they come from is cleaned up
// before the indication is handed to the test.
struct OsSaeIndication {
    uint32_t type = 0;
    sim::Mac peer{};
    std::vector<uint8_t> commit;
    std::vector<uint8_t> confirm;
    uint32_t presence = 0;
    uint32_t status = 0;
};

class SaeTest : public saerig::SaeRig {
  protected:
    // The rig's set-up has to come first, because the port it provides is what gets switched to
    // SAE here.
    void SetUp() override {
        SaeRig::SetUp();
        port0_->SaeAuth.store(1);
    }

    // The record only points at scalar_ and element_, so a test that wants other lengths changes
    // those members before calling this and leaves them alone until the request is sent. A token
    // is not included: the caller adds both the array and its presence bit.
    os::wdi::WdiSaeParameters Commit(uint32_t type = SAE_REQUEST_COMMIT) {
        os::wdi::WdiSaeParameters p{};
        std::copy(kApMac.begin(), kApMac.end(), p.PeerAddress);
        p.RequestType = type;
        p.FiniteCyclicGroup = 19;
        p.Scalar = {static_cast<uint32_t>(scalar_.size()), scalar_.data()};
        p.Element = {static_cast<uint32_t>(element_.size()), element_.data()};
        p.Presence = os::wdi::WDI_SAE_GROUP_PRESENT | os::wdi::WDI_SAE_SCALAR_PRESENT |
                     os::wdi::WDI_SAE_ELEMENT_PRESENT;
        return p;
    }
    // Points at confirm_ in the same way. The send-confirm counter is 1 so that the access point's
    // log can show it was carried over and not left at zero.
    os::wdi::WdiSaeParameters Confirm() {
        os::wdi::WdiSaeParameters p{};
        std::copy(kApMac.begin(), kApMac.end(), p.PeerAddress);
        p.RequestType = SAE_REQUEST_CONFIRM;
        p.SendConfirm = 1;
        p.Confirm = {static_cast<uint32_t>(confirm_.size()), confirm_.data()};
        p.Presence = os::wdi::WDI_SAE_SEND_CONFIRM_PRESENT | os::wdi::WDI_SAE_CONFIRM_PRESENT;
        return p;
    }
    os::wdi::WdiSaeParameters Status(uint32_t status) {
        os::wdi::WdiSaeParameters p{};
        std::copy(kApMac.begin(), kApMac.end(), p.PeerAddress);
        p.RequestType = SAE_REQUEST_FAILURE;
        p.Status = status;
        p.Presence = os::wdi::WDI_SAE_STATUS_PRESENT;
        return p;
    }
    // Returns the status of the property request itself. The frame goes out only when the MLME
    // queue is worked off, which is why the tests call Pump() next.
    NDIS_STATUS Send(const os::wdi::WdiSaeParameters& p) {
        return SetProperty(OID_WDI_SET_SAE_AUTH_PARAMS, os::wdi::kWdiMsgSetSaeParameters, &p)
            .Status;
    }

    // Drains the host's SAE indications until none is left, so a call returns just those raised
    // since the previous call. Tests that count one later indication must therefore collect the
    // earlier ones first.
    std::vector<OsSaeIndication> Indications() {
        std::vector<OsSaeIndication> out;
        while (auto ind =
                   host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED)) {
            os::wdi::WdiSaeIndication rec{};
            EXPECT_EQ(os::wdi::TlvParse(os::wdi::kWdiMsgSaeIndication, ind->Payload, nullptr, &rec,
                                        sizeof(rec)),
                      STATUS_SUCCESS);
            OsSaeIndication o;
            o.type = rec.IndicationType;
            std::copy(rec.PeerAddress, rec.PeerAddress + 6, o.peer.begin());
            // An array that was not in the message has a null pointer; it becomes an empty vector
            // without any pointer arithmetic on null.
            auto bytes = [](const os::wdi::TlvArray& a) {
                const auto* p = static_cast<const uint8_t*>(a.Elements);
                return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + a.Count);
            };
            o.commit = bytes(rec.CommitResponse);
            o.confirm = bytes(rec.ConfirmResponse);
            o.presence = rec.Presence;
            o.status = rec.Status;
            // Must stay behind the copies above: the arrays in the record belong to the parser and
            // are released here.
            os::wdi::TlvCleanup(os::wdi::kWdiMsgSaeIndication, &rec);
            out.push_back(std::move(o));
        }
        return out;
    }

    // Reads the results still waiting in connection control's queue, so it has to be called before
    // Pump() lets that machine consume them. The code is 16 bits, low byte first: bytes 10 00 give
    // 16.
    std::vector<uint16_t> AuthResults() {
        std::vector<uint16_t> out;
        for (const auto& b : Queued(MLME_CNTL_STATE_MACHINE, CntlMsgAuthResult)) {
            out.push_back(static_cast<uint16_t>(b[0] | (b[1] << 8)));
        }
        return out;
    }

    // Authentication frames of the SAE algorithm the station sent.
    size_t SaeFramesSent() {
        // Connection control may send authentication frames of its own, so counting by subtype is
        // not enough. The algorithm sits in the two bytes behind the 24-byte MAC header, hence the
        // minimum of 26 bytes before they are read.
        const auto frames = Sent(sim::kSubtypeAuth);
        return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) {
            return f.size() >= 26 && f[24] == SAE_AUTH_ALGORITHM && f[25] == 0;
        }));
    }

    // Fresh copies for each test, which may resize them to build requests of unusual length.
    std::vector<uint8_t> scalar_ = kScalar;
    std::vector<uint8_t> element_ = kElement;
    std::vector<uint8_t> confirm_ = kConfirm;
};

}  // namespace

TEST_F(SaeTest, CommitAndConfirmReachTheAccessPointAndItsAnswersTheOs) {
    ASSERT_EQ(Send(Commit()), STATUS_SUCCESS);
    // The property call alone has already moved connection control to waiting; the queue is not
    // pumped until the next step.
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateWaitAuth);
    Pump();
    ASSERT_EQ(Sent(sim::kSubtypeAuth).size(), 1u);
    sim::ApSaeLog log = ap_->Sae().Log();
    EXPECT_EQ(log.commits, 1u);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.framingErrors.empty()) << log.framingErrors.front();
    EXPECT_EQ(log.lastScalar, kScalar);
    EXPECT_EQ(log.lastElement, kElement);

    auto ind = Indications();
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].type, WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE);
    EXPECT_EQ(ind[0].peer, kApMac);
    // The body starts at the algorithm field: algorithm, sequence and status take 6 bytes and the
    // group 2, then come 32 and 64 bytes, 104 in total. Byte 6 is thus the low byte of the group
    // number.
    ASSERT_EQ(ind[0].commit.size(), 8u + 32 + 64);  // group 19 scalar and element
    EXPECT_EQ(ind[0].commit[6], 19);
    EXPECT_EQ(port0_->SaeMachine.CurrState, SaeStateCommitReceived);

    ASSERT_EQ(Send(Confirm()), STATUS_SUCCESS);
    Pump();
    log = ap_->Sae().Log();
    EXPECT_EQ(log.confirms, 1u);
    EXPECT_EQ(log.lastConfirm, kConfirm);
    EXPECT_EQ(log.lastSendConfirm, 1);
    ind = Indications();
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].type, WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE);
    // Again 6 bytes of fixed fields, then 2 of send-confirm counter and the 32-byte confirm.
    EXPECT_EQ(ind[0].confirm.size(), 8u + 32);
    // The answered confirm must have stopped the timer, or it would later fire into a finished
    // exchange.
    EXPECT_FALSE(port0_->SaeTimer.Pending.load());

    // The OS's verdict ends the exchange: both machines idle, result 0.
    ASSERT_EQ(Send(Status(0)), STATUS_SUCCESS);
    // Checked before the next Pump(), which hands this result to connection control and so
    // triggers the association request.
    EXPECT_EQ(AuthResults(), std::vector<uint16_t>{0});
    EXPECT_EQ(port0_->SaeMachine.CurrState, SaeStateIdle);
    EXPECT_EQ(port0_->AuthMachine.CurrState, 0u);
    Pump();
    EXPECT_EQ(Sent(0).size(), 1u);  // the association request follows

    const auto lines = tsharkcheck::Fields(
        air_, "sae",
        {"wlan.fixed.auth.alg", "wlan.fixed.auth_seq", "wlan.fixed.finite_cyclic_group",
         "wlan.fixed.scalar", "wlan.fixed.finite_field_element", "wlan.fixed.confirm"});
    // Without tshark only the decoding checks are skipped; the checks above have already run and
    // still count.
    if (!lines.has_value()) GTEST_SKIP() << "tshark absent";
    // Commit, commit, confirm, confirm; then connection control's
    // association request and the access point's response.
    ASSERT_EQ(lines->size(), 6u);
    for (size_t i = 0; i < 2; ++i) {
        // The start of the row is algorithm 3 (SAE), sequence 1 and group 19, which both the
        // station's commit and the access point's must show.
        EXPECT_NE((*lines)[i].find("3,0x0001,19,"), std::string::npos) << (*lines)[i];
    }
    EXPECT_NE((*lines)[0].find("5c5c5c5c"), std::string::npos) << (*lines)[0];
    EXPECT_NE((*lines)[0].find("e1e1e1e1"), std::string::npos) << (*lines)[0];
    EXPECT_NE((*lines)[2].find("cfcfcfcf"), std::string::npos) << (*lines)[2];
    // The association this rig leads to has no joined target behind it
    // (no rates): only the SAE frames are held to tshark here; the sim
    // end-to-end test checks the association on a joined target.
    for (size_t i = 0; i < 4; ++i) {
        // A row that ends with the separator has an empty last column; text in that column is
        // reported as malformed.
        EXPECT_EQ((*lines)[i].back(), ',') << "malformed: " << (*lines)[i];
    }
}

// The commit timer has a period of 200 ms. Stepping 199 ms and then 1 ms pins the resend to that
// moment, not merely to some time before it.
TEST_F(SaeTest, SilentAccessPointGetsTheCommitOnceMoreAfterSaeTOThenTheAttemptFails) {
    ap_->Sae().Configure({.commitAnswer = sim::SaeCommitAnswer::Silent});
    ASSERT_EQ(Send(Commit()), STATUS_SUCCESS);
    Pump();
    AdvanceMs(199);
    EXPECT_EQ(ap_->Sae().Log().commits, 1u);
    AdvanceMs(1);
    ASSERT_EQ(ap_->Sae().Log().commits, 2u);
    const auto commits = Sent(sim::kSubtypeAuth);
    // The resend is the saved frame, byte for byte, not a newly built one.
    EXPECT_EQ(commits[0], commits[1]);
    EXPECT_TRUE(Indications().empty());

    // The second period ends the attempt: no third commit, result 16.
    os::Clock::AdvanceMs(200);
    os::FlushQueuedDpcs();
    // The clock and the DPCs were run by hand, without the MLME thread's work, so the time-out
    // message is still queued. RunOne() then handles just that message and leaves the result it
    // produces in the queue for AuthResults().
    ASSERT_EQ(Queued(SAE_STATE_MACHINE, SaeMsgTimeout).size(), 1u);
    ASSERT_TRUE(RunOne());
    EXPECT_EQ(AuthResults(), std::vector<uint16_t>{16});
    EXPECT_EQ(port0_->SaeMachine.CurrState, SaeStateIdle);
    // Five more periods pass without a commit, so the timer was not armed again.
    AdvanceMs(1000);
    EXPECT_EQ(ap_->Sae().Log().commits, 2u);
}

// One status in the access point's commit and what the station must do with it. h2e chooses the
// type of the station's own request, and a resendAtMs of -1 skips the resend check.
struct PeerStatusCase {
    const char* name;
    bool h2e;
    uint16_t status;
    bool indicated;       // the frame reaches the OS
    uint32_t stateAfter;  // of the SAE machine
    int64_t resendAtMs;   // when the saved commit goes out again
};

class SaePeerStatus : public SaeTest, public ::testing::WithParamInterface<PeerStatusCase> {};

// Status 126 appears twice on purpose: the same number is an acceptance after a hash-to-element
// commit and a refusal after a plain one, so the outcome depends on the mode the station asked
// for.
INSTANTIATE_TEST_SUITE_P(
    Statuses, SaePeerStatus,
    ::testing::Values(PeerStatusCase{"RejectedTemporarilyWaitsASecond", false, 30, false,
                                     SaeStateCommitSent, 1000},
                      PeerStatusCase{"TokenRequiredGoesBackToTheOs", false, 76, true, SaeStateIdle,
                                     -1},
                      PeerStatusCase{"HashToElementCommitIsAccepted", true, 126, true,
                                     SaeStateCommitReceived, -1},
                      PeerStatusCase{"HashToElementStatusOutsideThatModeIsARefusal", false, 126,
                                     true, SaeStateIdle, -1},
                      PeerStatusCase{"UnspecifiedFailure", true, 1, true, SaeStateIdle, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SaePeerStatus, TakesItsPath) {
    const PeerStatusCase& c = GetParam();
    // The access point sends a real commit only for 126 in hash-to-element mode. In the other
    // cases it sends a bare status, so {h2e false, 126} gets a refusal-style answer with that
    // number.
    ap_->Sae().Configure({.commitAnswer = c.status == 126 && c.h2e ? sim::SaeCommitAnswer::Commit
                                                                   : sim::SaeCommitAnswer::Status,
                          .commitStatus = c.status,
                          .antiCloggingToken = std::vector<uint8_t>(16, 0x7A)});
    ASSERT_EQ(Send(Commit(c.h2e ? SAE_REQUEST_COMMIT_H2E : SAE_REQUEST_COMMIT)), STATUS_SUCCESS);
    Pump();
    const auto ind = Indications();
    ASSERT_EQ(ind.size(), c.indicated ? 1u : 0u);
    if (c.indicated) {
        EXPECT_EQ(ind[0].type, WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE);
        // Bytes 4 and 5 of the body are the status, low byte first: 126 arrives as 7E 00.
        EXPECT_EQ(ind[0].commit[4] | (ind[0].commit[5] << 8), c.status);
    }
    EXPECT_EQ(port0_->SaeMachine.CurrState, c.stateAfter);
    if (c.resendAtMs > 0) {
        // At 999 ms there is still one commit, at 1000 ms there are two. The ordinary 200 ms
        // resend must therefore not run during this wait.
        AdvanceMs(c.resendAtMs - 1);
        EXPECT_EQ(ap_->Sae().Log().commits, 1u);
        AdvanceMs(1);
        EXPECT_EQ(ap_->Sae().Log().commits, 2u);
    }
}

TEST_F(SaeTest, HashToElementCommitCarriesTheTokenInTheContainerTheAccessPointUsed) {
    const std::vector<uint8_t> token(20, 0x3D);
    ap_->Sae().Configure({.containerToken = token});
    ASSERT_EQ(Send(Commit(SAE_REQUEST_COMMIT_H2E)), STATUS_SUCCESS);
    Pump();
    ASSERT_EQ(Indications().size(), 1u);
    // The stored length is the element's length octet, which counts the extension ID as well: 1 +
    // 20 = 21.
    EXPECT_EQ(port0_->SaePeerTokenContainerLength.load(), 1 + token.size());

    // The OS answers with a new commit that carries the token.
    port0_->SaeMachine.CurrState = SaeStateIdle;
    auto p = Commit(SAE_REQUEST_COMMIT_H2E);
    std::vector<uint8_t> t = token;
    // The request only points at t, so t must outlive the Send() below.
    p.AntiCloggingToken = {static_cast<uint32_t>(t.size()), t.data()};
    p.Presence |= os::wdi::WDI_SAE_TOKEN_PRESENT;
    ASSERT_EQ(Send(p), STATUS_SUCCESS);
    Pump();
    const sim::ApSaeLog log = ap_->Sae().Log();
    EXPECT_TRUE(log.framingErrors.empty()) << log.framingErrors.front();
    EXPECT_EQ(log.lastToken, token);
    EXPECT_EQ(port0_->SaePeerTokenContainerLength.load(), 1 + token.size());  // the AP's again
    const auto commits = Sent(sim::kSubtypeAuth);
    ASSERT_EQ(commits.size(), 2u);
    // The container closes the frame: element ID 255, length 21, extension ID 93 and the 20 token
    // bytes, 23 bytes in all.
    const std::vector<uint8_t> tail(commits[1].end() - 23, commits[1].end());
    EXPECT_EQ(tail[0], 255);
    EXPECT_EQ(tail[1], 21);
    EXPECT_EQ(tail[2], 93);
}

TEST_F(SaeTest, OwePortSendsEveryOtherPlainCommitAndFallsBackToOpenAuthentication) {
    port0_->OweAuth = 1;
    ap_->Sae().Configure({.commitAnswer = sim::SaeCommitAnswer::Silent});
    ASSERT_EQ(Send(Commit()), STATUS_SUCCESS);
    Pump();
    // Put back to idle by hand so that the second request starts from the same state as the first.
    // Of the two requests only one reaches the air.
    port0_->SaeMachine.CurrState = SaeStateIdle;
    ASSERT_EQ(Send(Commit()), STATUS_SUCCESS);
    Pump();
    EXPECT_EQ(ap_->Sae().Log().commits, 1u);
    EXPECT_TRUE(port0_->SaeTimer.Pending.load());  // armed all the same

    // The first period resends the saved commit, the second gives up and
    // asks the MLME thread for the fallback: the timer itself leaves the
    // authentication and connection-control states alone, since an action
    // of the MLME thread may be working on them as it fires.
    os::Clock::AdvanceMs(200);
    os::FlushQueuedDpcs();
    // States planted between the two periods as markers. If the timer routine reset either machine
    // itself, the checks after the second period would see it.
    port0_->AuthMachine.CurrState = AuthStateWaitSeq2;
    port0_->CntlMachine.CurrState = CntlStateWaitAssoc;
    os::Clock::AdvanceMs(200);
    os::FlushQueuedDpcs();
    EXPECT_EQ(port0_->AuthMachine.CurrState, AuthStateWaitSeq2);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateWaitAssoc);
    EXPECT_TRUE(Queued(AUTH_STATE_MACHINE, AuthMsgRequest).empty());
    ASSERT_EQ(Queued(SAE_STATE_MACHINE, SaeMsgOweFallback).size(), 1u);

    // On the MLME thread: open authentication to the access point.
    const size_t before = Sent(sim::kSubtypeAuth).size();
    Pump();
    const auto frames = Sent(sim::kSubtypeAuth);
    ASSERT_GT(frames.size(), before);
    // The count taken before Pump() is the index of the first authentication frame sent after it,
    // so earlier commits are not mistaken for the fallback.
    const auto& open = frames[before];
    // 24 bytes of header and 6 of fixed fields must be there before the offsets below are read;
    // offset 4 is the receiver address.
    ASSERT_GE(open.size(), 30u);
    EXPECT_TRUE(std::equal(kApMac.begin(), kApMac.end(), open.begin() + 4));
    EXPECT_EQ(open[24] | open[25] << 8, 0);  // open system
    EXPECT_EQ(open[26] | open[27] << 8, 1);  // its first frame
    EXPECT_EQ(port0_->FullSae, 0);
    EXPECT_EQ(port0_->TryPmkid, 1);
}

TEST_F(SaeTest, UnansweredConfirmAsksTheOsOnceForANewOneThenReportsTheError) {
    ap_->Sae().Configure({.answerConfirm = false});
    ASSERT_EQ(Send(Commit()), STATUS_SUCCESS);
    Pump();
    ASSERT_EQ(Send(Confirm()), STATUS_SUCCESS);
    Pump();
    // Collecting the commit response here keeps it out of the counts below, each of which expects
    // exactly one new indication.
    ASSERT_EQ(Indications().size(), 1u);  // the commit response
    AdvanceMs(200);
    auto ind = Indications();
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].type, WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST);
    EXPECT_EQ(ind[0].peer, kApMac);
    // Only the clock and the DPCs run, so the error indication can be seen to come from the timer
    // while the time-out message still waits for the MLME thread.
    os::Clock::AdvanceMs(200);
    os::FlushQueuedDpcs();
    ind = Indications();
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].type, WDI_SAE_INDICATION_TYPE_ERROR);
    EXPECT_EQ(ind[0].presence & os::wdi::WDI_SAE_IND_STATUS_PRESENT, 0x4u);
    EXPECT_EQ(ind[0].status, 3u);
    ASSERT_EQ(Queued(SAE_STATE_MACHINE, SaeMsgTimeout).size(), 1u);
    ASSERT_TRUE(RunOne());
    EXPECT_EQ(AuthResults(), std::vector<uint16_t>{16});
    EXPECT_EQ(ap_->Sae().Log().confirms, 1u);  // never resent by the driver
}

TEST_F(SaeTest, CommitTooLongToKeepIsSentButNeverResent) {
    // The 240 bytes pass the length check of the request, but the finished frame of 272 bytes is
    // more than the driver keeps for a resend.
    scalar_.assign(100, 0x11);
    element_.assign(140, 0x22);  // 24 + 8 + 240 bytes
    ap_->Sae().Configure({.commitAnswer = sim::SaeCommitAnswer::Silent});
    ASSERT_EQ(Send(Commit()), STATUS_SUCCESS);
    Pump();
    EXPECT_EQ(SaeFramesSent(), 1u);
    // Covers two full periods of 200 ms, the times at which a kept commit would be resent and then
    // given up.
    AdvanceMs(450);
    // Connection control goes on to its second authentication attempt
    // after the time-out; the commit itself never goes out again.
    EXPECT_EQ(SaeFramesSent(), 1u);
}

TEST_F(SaeTest, OsFailuresEndTheAttemptAndEveryTwoHundredFiftySixthAsksForANewCommit) {
    ASSERT_EQ(Send(Status(1)), STATUS_SUCCESS);
    EXPECT_EQ(AuthResults(), std::vector<uint16_t>{16});
    EXPECT_TRUE(Indications().empty());
    // Lets connection control consume the first result, so that the empty list expected below
    // speaks for the second failure alone.
    Pump();
    // One short of the wrap: the next failure is number 256, asks the OS for new commit parameters
    // instead of reporting result 16, and leaves the counter at 0.
    port0_->SaeRetry = 255;
    ASSERT_EQ(Send(Status(1)), STATUS_SUCCESS);
    EXPECT_TRUE(AuthResults().empty());
    const auto ind = Indications();
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].type, WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED);
    EXPECT_EQ(ind[0].peer, kApMac);
    EXPECT_EQ(port0_->SaeRetry, 0);
}

// The OS's final status answers the confirm indication the SAE machine
// raised from inside an action: it resets the machines only once the
// message under way on the MLME thread is done, never under it.
namespace {
// Handshake between the test and the MLME thread: 0 before the action runs, 1 while it is held, 2
// once the test releases it.
std::atomic<int> gStage{0};
// Stands in for a slow action. It keeps the MLME thread inside a message until the stage leaves 1,
// so the test decides how long that message is under way.
void HoldingAction(AdapterContext*, MlmeQueueElement*) {
    gStage = 1;
    while (gStage.load() == 1) std::this_thread::yield();
}
}  // namespace

TEST_F(SaeTest, TheOsStatusWaitsForTheMessageUnderWay) {
    // Neither machine starts idle, so a reset that came too early would be visible in the checks
    // made while the action is held.
    port0_->SaeMachine.CurrState = SaeStateConfirmSent;
    port0_->AuthMachine.CurrState = AuthStateWaitSeq2;
    gStage = 0;
    // Replaces the table's action for this state and message, so the message queued next runs into
    // the hold.
    StateTableSetAction(&port0_->SaeMachine, SaeStateConfirmSent, SaeMsgPeerConfirm,
                        HoldingAction);
    ASSERT_TRUE(MlmeEnqueue(adapter_, port0_, SAE_STATE_MACHINE, SaeMsgPeerConfirm, 0, 0, nullptr));
    // From here until both joins only EXPECT is used: an ASSERT would return with the threads
    // still joinable, and their destructors would end the process.
    std::thread mlme([&] { MlmeHandler(adapter_); });
    while (gStage.load() != 1) std::this_thread::yield();

    std::atomic<bool> answered{false};
    std::thread os([&] {
        EXPECT_EQ(Send(Status(0)), STATUS_SUCCESS);
        answered = true;
    });
    // A second of the virtual clock: long past a property that did not wait.
    const int64_t start = os::Clock::SystemTime();
    // Ends early if the property answers, so a missing wait fails the check below without using up
    // the whole second.
    while (os::Clock::SystemTime() - start < os::Clock::kTicksPerMs * 1000 && !answered.load()) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(port0_->SaeMachine.CurrState, SaeStateConfirmSent);
    EXPECT_EQ(port0_->AuthMachine.CurrState, AuthStateWaitSeq2);
    // The release must precede the joins: the MLME thread spins until the stage changes, and the
    // OS thread waits for that thread's message to finish.
    gStage = 2;
    os.join();
    mlme.join();
    EXPECT_EQ(port0_->SaeMachine.CurrState, SaeStateIdle);
    EXPECT_EQ(port0_->AuthMachine.CurrState, 0u);
    EXPECT_EQ(AuthResults(), std::vector<uint16_t>{0});
}

// ---------------------------------------------------------------- what the OS hands over

struct LimitCase {
    // Name of the case in the test list. The sizes below are in bytes, and a token of 0 means that
    // none is attached.
    const char* name;
    uint32_t type;
    size_t scalar, element, token, confirm;
    bool accepted;
};

// Room for variable data in one MLME message once the parameter record in front of it is taken
// off.
constexpr size_t kDataMax = MAX_MLME_MSG_LEN - sizeof(SaeParams);

class SaeLimits : public SaeTest, public ::testing::WithParamInterface<LimitCase> {};

// The cases sit on both sides of each bound. For a commit 1000 + (kDataMax - 1000) just fits and
// 1000 + (kDataMax - 999) is one byte over. A container token has a second bound: the element's
// length octet holds at most 255 and also counts the extension ID, so 254 token bytes fit and 255
// do not.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SaeLimits,
    ::testing::Values(
        // The request travels to the machine in one MLME message behind its
        // parameter record; that, not the 2,048-byte frame, is the tighter
        // bound.
        LimitCase{"CommitFillingTheMessage", SAE_REQUEST_COMMIT, 1000, kDataMax - 1000, 0, 0, true},
        LimitCase{"CommitOneByteTooLong", SAE_REQUEST_COMMIT, 1000, kDataMax - 999, 0, 0, false},
        LimitCase{"TokenInFrontTooLong", SAE_REQUEST_COMMIT, 1000, 900, 117, 0, false},
        LimitCase{"ContainerTokenFillingItsElement", SAE_REQUEST_COMMIT_H2E, 32, 64, 254, 0, true},
        LimitCase{"ContainerTokenOverItsElement", SAE_REQUEST_COMMIT_H2E, 32, 64, 255, 0, false},
        LimitCase{"ConfirmFillingTheMessage", SAE_REQUEST_CONFIRM, 0, 0, 0, kDataMax, true},
        LimitCase{"ConfirmOneByteTooLong", SAE_REQUEST_CONFIRM, 0, 0, 0, kDataMax + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SaeLimits, OversizeRequestsAreRefusedWholeBeforeAnythingIsKept) {
    const LimitCase& c = GetParam();
    // Planted so that a confirm can be tested without running a commit exchange first.
    port0_->SaeMachine.CurrState =
        c.type == SAE_REQUEST_CONFIRM ? SaeStateCommitReceived : SaeStateIdle;
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, kApMac.data(), 6);
    // Sized before Commit() or Confirm() is called, because those take the pointers and lengths as
    // they are at that moment.
    scalar_.assign(c.scalar, 0x01);
    element_.assign(c.element, 0x02);
    std::vector<uint8_t> token(c.token, 0x03);
    confirm_.assign(c.confirm, 0x04);
    auto p = c.type == SAE_REQUEST_CONFIRM ? Confirm() : Commit(c.type);
    if (c.token != 0) {
        p.AntiCloggingToken = {static_cast<uint32_t>(token.size()), token.data()};
        p.Presence |= os::wdi::WDI_SAE_TOKEN_PRESENT;
    }
    port0_->SaeH2eMode.store(7);  // a marker the refusal must leave alone
    const NDIS_STATUS status = Send(p);
    if (!c.accepted) {
        // A refusal must leave no trace: the mode marker keeps its 7 and neither request type is
        // queued.
        EXPECT_EQ(status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(port0_->SaeH2eMode.load(), 7u);
        EXPECT_TRUE(Queued(SAE_STATE_MACHINE, SaeMsgCommitRequest).empty());
        EXPECT_TRUE(Queued(SAE_STATE_MACHINE, SaeMsgConfirmRequest).empty());
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    Pump();
    const auto sent = Sent(sim::kSubtypeAuth);
    ASSERT_FALSE(sent.empty());
    EXPECT_LE(sent[0].size(), MAX_MLME_MSG_LEN);
    // 32 is the header (24), the fixed fields (6) and the group or send-confirm counter (2). The
    // one accepted token travels in a container, which adds 3 bytes of element header: 32 + 32 +
    // 64 + 3 + 254 = 385.
    EXPECT_EQ(sent[0].size(), c.type == SAE_REQUEST_CONFIRM
                                  ? 32 + c.confirm
                                  : 32 + c.scalar + c.element + (c.token != 0 ? 3 + c.token : 0));
}

// ---------------------------------------------------------------- frame checks

struct SanityCase {
    const char* name;
    // Length passed to the check, which may be less than the 30 bytes the test really allocates.
    uint32_t length;
    uint16_t algorithm, sequence, status;
    uint32_t h2e;
    bool accepted;
};

class SaeFrameSanity : public ::testing::TestWithParam<SanityCase> {};

// 30 bytes is the smallest whole frame: 24 of header and 6 of fixed fields. Several cases differ
// from a neighbour in one value, such as 126 with and without hash-to-element mode, so a failure
// points at the rule concerned.
INSTANTIATE_TEST_SUITE_P(
    Frames, SaeFrameSanity,
    ::testing::Values(SanityCase{"ShorterThanFixedFields", 29, 3, 1, 0, 0, false},
                      SanityCase{"CommitStatusZero", 30, 3, 1, 0, 0, true},
                      SanityCase{"CommitStatus126InHashToElement", 30, 3, 1, 126, 1, true},
                      SanityCase{"CommitStatus126Otherwise", 30, 3, 1, 126, 0, false},
                      SanityCase{"CommitStatus1InHashToElement", 30, 3, 1, 1, 1, false},
                      SanityCase{"ConfirmAnyStatus", 30, 3, 2, 1, 0, true},
                      SanityCase{"SaeSequenceThree", 30, 3, 3, 0, 0, false},
                      SanityCase{"SharedKeyFour", 30, 1, 4, 0, 0, true},
                      SanityCase{"OpenSystemThree", 30, 0, 3, 0, 0, false},
                      SanityCase{"UnknownAlgorithm", 30, 7, 1, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SaeFrameSanity, AcceptsOnlyWholeKnownSequences) {
    const SanityCase& c = GetParam();
    // The buffer keeps its 30 bytes even when the case claims 29, so the refusal is tested by the
    // stated length alone.
    std::vector<uint8_t> f(30, 0);
    // 0xB0 is the frame control byte of an authentication frame; the sender's address goes to
    // offset 10.
    f[0] = 0xB0;
    std::copy(kApMac.begin(), kApMac.end(), f.begin() + 10);
    // The fixed fields are little-endian and the values in the table are below 256, so setting the
    // low bytes is enough.
    f[24] = static_cast<uint8_t>(c.algorithm);
    f[26] = static_cast<uint8_t>(c.sequence);
    f[28] = static_cast<uint8_t>(c.status);
    PortContext port{};
    port.SaeH2eMode.store(c.h2e);
    uint8_t sender[6] = {};
    uint16_t alg = 0, seq = 0, status = 0;
    EXPECT_EQ(PeerSAEAuthSanity(nullptr, &port, f.data(), c.length, sender, &alg, &seq, &status),
              c.accepted);
}

TEST(SaeTokenContainer, FoundByAnElementWalkForKnownGroupsAndWithinBoundsOtherwise) {
    // Builds a commit body from the algorithm field on: SAE, sequence 1, status 126, the group,
    // then the given number of field bytes and the elements behind them.
    auto commit = [](uint16_t group, size_t fields, std::vector<uint8_t> tail) {
        std::vector<uint8_t> b = {3, 0, 1, 0, 126, 0, static_cast<uint8_t>(group), 0};
        // Field bytes that look like a container must not be taken for one.
        for (size_t i = 0; i < fields; ++i) b.push_back(i % 3 == 0 ? 255 : 93);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    uint8_t len = 0;
    // A well-formed element with another extension ID, 92. The walk has to step over its 2 + 3
    // bytes to reach what follows.
    const std::vector<uint8_t> rejected = {255, 3, 92, 20, 0};
    const std::vector<uint8_t> container = {255, 5, 93, 1, 2, 3, 4};
    std::vector<uint8_t> tail = rejected;
    tail.insert(tail.end(), container.begin(), container.end());
    // For group 19 the walk starts behind 32 + 64 = 96 field bytes, so the 255, 93 pairs inside
    // them are not looked at.
    ASSERT_TRUE(SaeFindTokenContainer(commit(19, 96, tail), &len));
    // The result is the length octet, which counts the extension ID and the four token bytes.
    EXPECT_EQ(len, 5);
    EXPECT_FALSE(SaeFindTokenContainer(commit(19, 96, rejected), &len));
    // The element announces 9 bytes but only 2 follow, so it must not be reported.
    EXPECT_FALSE(SaeFindTokenContainer(commit(19, 96, {255, 9, 93, 1}), &len));  // cut short
    // With 40 of the 96 field bytes there is no place where elements could start, although the
    // bytes present look like a container.
    EXPECT_FALSE(SaeFindTokenContainer(commit(19, 40, {}), &len));               // fields cut short
    // A group whose field sizes are not known: first pattern inside the body.
    ASSERT_TRUE(SaeFindTokenContainer(commit(99, 0, {7, 255, 4, 93}), &len));
    // The leading 7 is skipped, and the length is the byte between 255 and 93.
    EXPECT_EQ(len, 4);
    // The pattern needs three bytes; with the last one absent the search must stop at the end of
    // the body and not read past it.
    EXPECT_FALSE(SaeFindTokenContainer(commit(99, 0, {7, 255, 4}), &len));
}
