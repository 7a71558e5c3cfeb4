// A station link with protected management frames to the simulated access
// point: an unprotected deauthentication or disassociation with reason 6 or
// 7 only starts an SA Query (a request every 201 ms on the virtual clock);
// the access point's protected answer keeps the link, silence or a forged
// answer ends it after a second. Teardowns the access point really sends
// (protected) take the link down and tell the OS; unprotected ones with
// other reasons and group-addressed ones are dropped.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_deauth.h"
#include "driver/Common/mlme/mlme_saquery.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/platform/wdi/wdievent.h"
#include "tests/support/sae_rig.h"

namespace {

using saerig::kApMac;
using saerig::kStaMac;

constexpr sim::Mac kStranger = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};

class SaQueryTest : public saerig::SaeRig {
  protected:
    void SetUp() override {
        SaeRig::SetUp();
        // Connected with management-frame protection in force.
        port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
        std::memcpy(port0_->CurrentBssid, kApMac.data(), 6);
        port0_->AllowedMask.store(INDICATION_MASK_IDLE);  // the connection was reported complete
        port0_->OwnRsnCapabilities = 0x80;
        port0_->ApRsnCapabilities = 0x80;
        port0_->Cipher.UnicastCipher = 4;
        adapter_->PairwiseKeyInstalled.store(1);
        ASSERT_TRUE(MlmePmfInForce(adapter_, port0_));
    }

    std::vector<uint16_t> RequestIds() {
        std::vector<uint16_t> ids;
        for (const auto& f : Sent(sim::kSubtypeAction)) {
            if (f.size() == SA_QUERY_FRAME_LENGTH && f[24] == 8 && f[25] == 0) {
                ids.push_back(static_cast<uint16_t>(f[26] | (f[27] << 8)));
            }
        }
        return ids;
    }
    size_t Disconnects() {
        return std::count(controlCommands_.begin(), controlCommands_.end(),
                          INTERNAL_CMD_DISCONNECT);
    }
    size_t Disassociations() {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION);
    }
};

}  // namespace

TEST_F(SaQueryTest, AnsweredQueryKeepsTheLink) {
    ap_->Sae().SendDeauthentication(kStaMac, 7, false);
    Pump();
    ASSERT_EQ(RequestIds().size(), 1u);
    EXPECT_EQ(port0_->SaQueryMachine.CurrState, SaQueryStateIdle);  // answered at once
    EXPECT_EQ(ap_->Sae().Log().saQueryRequests, 1u);
    const auto sent = Sent(sim::kSubtypeAction);
    EXPECT_EQ(sent[0][1] & 0x40, 0x40);  // the request is protected
    EXPECT_EQ(std::memcmp(sent[0].data() + 4, kApMac.data(), 6), 0);

    AdvanceMs(1500);
    EXPECT_EQ(RequestIds().size(), 1u);
    EXPECT_EQ(Disconnects(), 0u);
    EXPECT_EQ(Disassociations(), 0u);
    EXPECT_FALSE(port0_->PmfReqTimer.Pending.load());
    EXPECT_FALSE(port0_->PmfConfirmTimer.Pending.load());
}

TEST_F(SaQueryTest, SilenceSendsARequestEvery201MsAndDisconnectsAtOneSecond) {
    ap_->Sae().Configure({.answerSaQuery = false});
    ap_->Sae().SendDisassociation(kStaMac, 6, false);
    Pump();
    ASSERT_EQ(RequestIds().size(), 1u);
    AdvanceMs(200);
    EXPECT_EQ(RequestIds().size(), 1u);
    AdvanceMs(1);
    EXPECT_EQ(RequestIds().size(), 2u);
    AdvanceMs(798);  // 999 ms
    const auto ids = RequestIds();
    ASSERT_EQ(ids.size(), 5u);  // 0, 201, 402, 603, 804
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<uint16_t>(ids[0] + i));
    EXPECT_EQ(Disconnects(), 0u);
    AdvanceMs(1);
    EXPECT_EQ(Disconnects(), 1u);
    AdvanceMs(500);
    EXPECT_EQ(RequestIds().size(), 5u);
    EXPECT_EQ(Disconnects(), 1u);
}

struct ForgedCase {
    const char* name;
    bool fromStranger;
    bool protectedFrame;
    int idOffset;  // from the latest request's id
};

class SaQueryForged : public SaQueryTest, public ::testing::WithParamInterface<ForgedCase> {};

INSTANTIATE_TEST_SUITE_P(Forgeries, SaQueryForged,
                         ::testing::Values(ForgedCase{"WrongSender", true, true, 0},
                                           ForgedCase{"Unprotected", false, false, 0},
                                           ForgedCase{"EarlierId", false, true, -1},
                                           ForgedCase{"GuessedId", false, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SaQueryForged, DoesNotKeepTheLink) {
    const ForgedCase& c = GetParam();
    ap_->Sae().Configure({.answerSaQuery = false});
    ap_->Sae().SendDeauthentication(kStaMac, 7, false);
    Pump();
    AdvanceMs(201);  // a second request: the first id is an earlier one
    const auto ids = RequestIds();
    ASSERT_EQ(ids.size(), 2u);
    ap_->Sae().SendSaQueryResponse(kStaMac, c.fromStranger ? kStranger : kApMac,
                                   static_cast<uint16_t>(ids.back() + c.idOffset),
                                   c.protectedFrame);
    Pump();
    EXPECT_EQ(port0_->SaQueryMachine.CurrState, SaQueryStateWaitRsp);
    AdvanceMs(799);
    EXPECT_EQ(Disconnects(), 1u);
}

TEST_F(SaQueryTest, TransactionIdStartsAtARandomValue) {
    std::set<uint16_t> starts;
    for (int i = 0; i < 8; ++i) {
        adapter_->SaQueryIdSeeded.store(0);
        PmfSaQuerySeedTransactionId(adapter_);
        starts.insert(adapter_->SaQueryTransactionId.load());
    }
    EXPECT_GT(starts.size(), 1u);
}

TEST_F(SaQueryTest, AccessPointRequestIsAnsweredWithItsIdExceptWhileAssociating) {
    ap_->Sae().SendSaQueryRequest(kStaMac, 0x1234, true);
    Pump();
    auto sent = Sent(sim::kSubtypeAction);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][25], SA_QUERY_ACTION_RESPONSE);
    EXPECT_EQ(sent[0][26] | (sent[0][27] << 8), 0x1234);

    port0_->AssocStateMachine.CurrState = 1;  // waiting for the association response
    ap_->Sae().SendSaQueryRequest(kStaMac, 0x1235, true);
    Pump();
    EXPECT_EQ(Sent(sim::kSubtypeAction).size(), 1u);
}

// ---------------------------------------------------------------- teardowns

struct TeardownCase {
    const char* name;
    bool disassoc;
    uint16_t reason;
    bool protectedFrame;
    bool group;
    uint32_t certReg;
    bool endsLink;
    bool query;
};

class PeerTeardown : public SaQueryTest, public ::testing::WithParamInterface<TeardownCase> {};

INSTANTIATE_TEST_SUITE_P(
    Frames, PeerTeardown,
    ::testing::Values(
        TeardownCase{"ProtectedDeauthentication", false, 1, true, false, 0, true, false},
        TeardownCase{"ProtectedDisassociation", true, 8, true, false, 0, true, false},
        TeardownCase{"UnprotectedDeauthReason7Queries", false, 7, false, false, 0, false, true},
        TeardownCase{"UnprotectedDisassocReason6Queries", true, 6, false, false, 0, false, true},
        TeardownCase{"UnprotectedDeauthOtherReason", false, 3, false, false, 0, false, false},
        TeardownCase{"UnprotectedDisassocOtherReason", true, 8, false, false, 0, false, false},
        TeardownCase{"UnprotectedGroupDeauth", false, 7, false, true, 0, false, false},
        TeardownCase{"UnprotectedGroupDeauthEvenWithTheSwitch", false, 3, false, true, 2, false,
                     false},
        TeardownCase{"AdministratorSwitchLetsUnprotectedDeauthPass", false, 3, false, false, 2,
                     true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PeerTeardown, EndsTheLinkOnlyWhenTheAccessPointCanBeTrusted) {
    const TeardownCase& c = GetParam();
    adapter_->Registry.CertReg = c.certReg;
    adapter_->PmkidCount = 1;
    ap_->Sae().Configure({.answerSaQuery = true});
    const sim::Mac to = c.group ? sim::kBroadcastMac : kStaMac;
    if (c.disassoc) {
        ap_->Sae().SendDisassociation(to, c.reason, c.protectedFrame);
    } else {
        ap_->Sae().SendDeauthentication(to, c.reason, c.protectedFrame);
    }
    Pump();
    EXPECT_EQ(RequestIds().size(), c.query ? 1u : 0u);
    ASSERT_EQ(Disassociations(), c.endsLink ? 1u : 0u);
    if (!c.endsLink) {
        EXPECT_EQ(adapter_->PmkidCount, 1u);
        EXPECT_EQ(adapter_->LastLinkLossTime.load(), 0);
        return;
    }
    const auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION);
    ASSERT_TRUE(ind.has_value());
    os::wdi::WdiDisassociation rec{};
    ASSERT_EQ(
        os::wdi::TlvParse(os::wdi::kWdiMsgDisassociation, ind->Payload, nullptr, &rec, sizeof(rec)),
        STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(rec.Parameters.PeerMacAddress, kApMac.data(), 6), 0);
    const uint32_t reason = rec.Parameters.Reason;  // a packed wire record
    // The OS sees the association status the peer's teardown maps to.
    EXPECT_EQ(reason, WdiEventAssocStatusFromDot11(c.disassoc ? WDI_ASSOC_STATUS_PEER_DISASSOCIATED
                                                              : WDI_ASSOC_STATUS_PEER_DEAUTHENTICATED));
    EXPECT_EQ(adapter_->PmkidCount, 0u);
    EXPECT_NE(adapter_->LastLinkLossTime.load(), 0);
    EXPECT_EQ(adapter_->ConnectionPhase, 1u);
    // Only a disassociation (or the certification bit) records the lost BSS.
    const bool lost = c.disassoc || (c.certReg & 2) != 0;
    EXPECT_EQ(std::memcmp(port0_->LostBssid, kApMac.data(), 6) == 0, lost);
}

TEST_F(SaQueryTest, TeardownFromAnotherSenderOrDuringADisconnectIndicatesNothing) {
    // A protected frame from a station that is not the BSS.
    std::vector<uint8_t> f = {0xC0, 0x40, 0, 0};
    f.insert(f.end(), kStaMac.begin(), kStaMac.end());
    f.insert(f.end(), kStranger.begin(), kStranger.end());
    f.insert(f.end(), kStranger.begin(), kStranger.end());
    f.insert(f.end(), {0x10, 0x00, 0x01, 0x00});
    ASSERT_TRUE(MlmeEnqueueForRecv(adapter_, port0_, MLME_NO_WLAN_INDEX, -40, -40, -40,
                                   static_cast<uint32_t>(f.size()), f.data()));
    Pump();
    EXPECT_EQ(Disassociations(), 0u);
    EXPECT_EQ(adapter_->LastLinkLossTime.load(), 0);

    port0_->DisconnectInProgress.store(1);
    ap_->Sae().SendDeauthentication(kStaMac, 1, true);
    Pump();
    EXPECT_EQ(Disassociations(), 0u);
    EXPECT_NE(adapter_->LastLinkLossTime.load(), 0);  // the link went down all the same
}

// The answer ends the query even against a request timer that fired just
// before it: its callback, running after the answer, neither arms itself
// again nor asks for another request.
TEST_F(SaQueryTest, RequestTimerRunningAfterTheAnswerSendsNothingMore) {
    ap_->Sae().SendDeauthentication(kStaMac, 7, false);
    Pump();
    ASSERT_EQ(RequestIds().size(), 1u);
    ASSERT_EQ(port0_->SaQueryMachine.CurrState, SaQueryStateIdle);
    PmfReqTimeoutActionTimerCallback(nullptr, port0_, &port0_->PmfReqTimer, nullptr);
    EXPECT_FALSE(port0_->PmfReqTimer.Pending.load());
    AdvanceMs(1200);
    EXPECT_EQ(RequestIds().size(), 1u);
    EXPECT_EQ(Disconnects(), 0u);
}

// A link lost to beacon loss takes its unanswered query with it: the
// machine is idle and neither timer runs on, so the second passes without
// a disconnect and the next teardown starts a query of its own.
TEST_F(SaQueryTest, LinkLossEndsTheQueryItCutShort) {
    ap_->Sae().Configure({.answerSaQuery = false});
    ap_->Sae().SendDeauthentication(kStaMac, 7, false);
    Pump();
    ASSERT_EQ(port0_->SaQueryMachine.CurrState, SaQueryStateWaitRsp);
    MlmeCntLinkLost(adapter_, port0_);
    Pump();
    EXPECT_EQ(port0_->SaQueryMachine.CurrState, SaQueryStateIdle);
    EXPECT_FALSE(port0_->PmfReqTimer.Pending.load());
    EXPECT_FALSE(port0_->PmfConfirmTimer.Pending.load());
    AdvanceMs(1200);
    EXPECT_EQ(Disconnects(), 0u);
    EXPECT_EQ(RequestIds().size(), 1u);
}
