// A WPA3 connection end to end on an opened adapter of both register
// generations: the OS's connect task, SAE on the air with the OS's commit
// and confirm, the association with the SAE AKM and protected management
// frames, the AP's 4-way handshake over the SAE AKM (KDF-SHA256 keys,
// AES-CMAC MICs) from the PMK the test fixes, and data both ways that tshark
// decrypts given that PMK. Then what protected management frames change on
// the link: the AP's protected teardown ends it, unprotected ones only start
// an SA Query (or are dropped), and only the AP's protected answer with the
// right id keeps the link. The SAE attempts that do not go straight through
// (a lost commit, statuses 30, 76, 126 and others, a silent AP after the
// confirm), and an OWE network's connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlme_saquery.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"
#include "os/wdi/supplicant.h"
#include "sim/air/access_point.h"
#include "sim/air/ap_rsn.h"
#include "sim/air/ap_sae.h"
#include "sim/air/mgmt_frames.h"
#include "tests/support/os_sae_side.h"
#include "tests/support/protected_link_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::kEtherTypeTest;
using simtest::TestPayload;
using simtest::WaitFor;

constexpr char kSsid[] = "wpa3lab";
constexpr sim::Mac kStranger = {0x02, 0x66, 0x00, 0x00, 0x00, 0x07};

// The PMK the OS's SAE and the AP agree on; SAE's cryptography is not
// modelled, so the test fixes it for both sides.
os::crypto::SecretBytes Pmk() {
    std::vector<uint8_t> k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x30 + i * 5);
    return os::crypto::SecretBytes(k);
}

std::string Hex(std::span<const uint8_t> b) {
    std::string s;
    char two[3];
    for (uint8_t x : b) {
        std::snprintf(two, sizeof two, "%02x", x);
        s += two;
    }
    return s;
}

using tsharkcheck::Split;

int64_t NowMs() { return (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10'000; }

class Wpa3E2e : public simtest::ProtectedLinkFixture {
  protected:
    void SetUp() override {
        ProtectedLinkFixture::SetUp();
        if (HasFatalFailure()) return;
        sim::BssDescription bss = Bss(kSsid, sim::ApSecurity::Wpa3Sae);
        bss.pmfRequired = true;
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        sim::ApRsnConfig rsn;
        rsn.akm = os::crypto::Akm::Sae;
        rsn.pmk = Pmk();
        rsn.pmf = true;
        rsn.pmfRequired = true;
        ASSERT_NE(ap_->EnableRsn(rsn), nullptr);
        ap_->Start();
        os::wdi::SupplicantConfig config;
        config.akm = os::crypto::Akm::Sae;
        config.pmf = true;
        config.pmk = Pmk();
        MakeSupplicant(std::move(config));
        sae_ = std::make_unique<simtest::OsSaeSide>(host_, bssid_);
    }

    // Under heavy load the join now and then misses the AP's answer and the
    // attempt fails (the OS then connects again, as here, once).
    void Connect() {
        auto serve = [this] { sae_->Serve(); };
        if (ConnectOnce(kSsid, AUTH_WPA3_SAE, 0x77, serve) == STATUS_SUCCESS) return;
        ASSERT_EQ(ConnectOnce(kSsid, AUTH_WPA3_SAE, 0x79, serve), STATUS_SUCCESS) << Diagnose();
    }
    // SAE, association, the 4-way handshake and the three keys (pairwise,
    // group, management group) in the driver and the device.
    void ConnectAndHandshake() {
        Connect();
        if (HasFatalFailure()) return;
        Handshake(3);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return slot_->Dev().LinkKeys().HasGroup(4); })) << Diagnose();
        ASSERT_TRUE(AdvanceUntil([&] { return MlmePmfInForce(adapter_, port_); }, 100));
        host_.ClearIndications();
    }

    bool Connected() const { return (port_->PortFlags.load() & PORT_FLAG_CONNECTED) != 0; }
    size_t Disassociations() const {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION);
    }

    // One frame each way over the link, delivered unchanged.
    void DataStillFlows(uint32_t tag) {
        const size_t before = TestPayloads().size();
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, TestPayload(tag, 100)));
        ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() > before; })) << Diagnose();
        EXPECT_EQ(TestPayloads().back(), TestPayload(tag, 100));
        const size_t up = ap_->Rsn()->ReceivedData().size();
        ASSERT_TRUE(Send({Msdu(simtest::kLinkServer, kEtherTypeTest, TestPayload(tag + 1, 100))}));
        ASSERT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() > up; }));
        EXPECT_EQ(ap_->Rsn()->ReceivedData().back().payload, TestPayload(tag + 1, 100));
        EXPECT_TRUE(ap_->Rsn()->ReceivedData().back().wasProtected);
    }

    // Runs the clock for up to ms, or until the OS is told of a
    // disassociation, noting when the AP heard each new SA Query request
    // (onRequest(id) runs for each) and when the link ended.
    template <typename OnRequest>
    void RunQueries(int64_t ms, OnRequest onRequest) {
        AdvanceUntil(
            [&] {
                const sim::ApSaeLog log = ap_->Sae().Log();
                while (requestTimes_.size() < log.saQueryIds.size()) {
                    requestTimes_.push_back(NowMs());
                    onRequest(log.saQueryIds[requestTimes_.size() - 1]);
                }
                if (endedAt_ < 0 && Disassociations() != 0) endedAt_ = NowMs();
                return endedAt_ >= 0;
            },
            ms);
    }

    std::unique_ptr<simtest::OsSaeSide> sae_;
    std::vector<int64_t> requestTimes_;
    int64_t endedAt_ = -1;
};

// The OS's SAE over the air, the association with the SAE AKM and PMF, the
// 4-way handshake, link up, data both ways; tshark sees a clean SAE exchange
// (group 19, the OS's scalar and element) and decrypts every data frame
// given only the PMK.
TEST_P(Wpa3E2e, SaeConnectsWithPmfAndCarriesDataThatTsharkDecryptsWithThePmk) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Connected());
    // The OS was asked for its commit, then told the AP's commit and confirm.
    const std::vector<uint32_t> asked = sae_->Types();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(asked.end() - 3, asked.end()),
              (std::vector<uint32_t>{WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED,
                                     WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE,
                                     WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE}));
    const sim::ApSaeLog sae = ap_->Sae().Log();
    EXPECT_TRUE(sae.framingErrors.empty()) << sae.framingErrors.front();
    EXPECT_EQ(sae.lastScalar, sae_->scalar);
    EXPECT_EQ(sae.lastElement, sae_->element);
    EXPECT_EQ(sae.lastConfirm, sae_->confirm);
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);
    // Both sides derived the same pairwise key from the PMK.
    const auto ap = slot_->Dev().Radio().WlanIndexOf(bssid_);
    ASSERT_TRUE(ap.has_value());
    EXPECT_EQ(slot_->Dev().LinkKeys().PairwiseKey(*ap), ap_->Rsn()->TemporalKey(sta_));

    constexpr uint32_t kEach = 200;
    for (uint32_t i = 0; i < kEach; ++i) {
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, TestPayload(i, 64 + i % 1400), true,
                                         static_cast<uint8_t>(i % 8)));
    }
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= kEach; }))
        << TestPayloads().size() << " of " << kEach << Diagnose();
    std::vector<NET_BUFFER_LIST*> frames;
    for (uint32_t i = 0; i < kEach; ++i) {
        frames.push_back(Msdu(simtest::kLinkServer, kEtherTypeTest,
                              TestPayload(5000 + i, 64 + (i * 7) % 1400)));
    }
    ASSERT_TRUE(Send(frames));
    ASSERT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() >= kEach; }))
        << ap_->Rsn()->ReceivedData().size() << " of " << kEach << Diagnose();
    const auto down = TestPayloads();
    ASSERT_EQ(down.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(down[i], TestPayload(i, 64 + i % 1400)) << i;
    const auto up = ap_->Rsn()->ReceivedData();
    ASSERT_EQ(up.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(up[i].payload, TestPayload(5000 + i, 64 + (i * 7) % 1400)) << i;
        EXPECT_TRUE(up[i].wasProtected) << i;
    }
    EXPECT_EQ(ap_->Rsn()->DroppedData(), 0u);

    const auto r = tsharkcheck::Decrypt(air_, "wpa3e2e", "wpa-psk", Hex(Pmk().View()));
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->malformed, 0u);
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->eapol, 4u);
    EXPECT_EQ(r->decrypted, 2 * kEach);

    const auto lines = tsharkcheck::Fields(
        air_, "wpa3sae",
        {"wlan.fc.type_subtype", "wlan.sa", "wlan.fixed.auth.alg", "wlan.fixed.auth_seq",
         "wlan.fixed.finite_cyclic_group", "wlan.fixed.scalar", "wlan.fixed.finite_field_element",
         "wlan.fixed.confirm", "wlan.rsn.akms.type", "wlan.rsn.capabilities.mfpc",
         "wlan.rsn.capabilities.mfpr"});
    ASSERT_TRUE(lines.has_value());
    const std::string station = [&] {
        char s[18];
        std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", sta_[0], sta_[1], sta_[2],
                      sta_[3], sta_[4], sta_[5]);
        return std::string(s);
    }();
    bool commit = false, confirm = false, assoc = false;
    for (const std::string& line : *lines) {
        const auto f = Split(line);
        ASSERT_EQ(f.size(), 12u) << line;
        EXPECT_EQ(f[11], "") << "malformed: " << line;
        const int subtype = std::stoi(f[0], nullptr, 0);
        if (subtype == 11) {
            EXPECT_EQ(f[2], "3") << line;
            if (f[1] != station) continue;
            if (std::stoi(f[3], nullptr, 0) == 1) {
                commit = true;
                EXPECT_EQ(f[4], "19") << line;
                EXPECT_EQ(f[5], Hex(sae_->scalar)) << line;
                EXPECT_EQ(f[6], Hex(sae_->element)) << line;
            } else {
                confirm = true;
                EXPECT_EQ(f[7], Hex(sae_->confirm)) << line;
            }
        }
        if (subtype == 0) {
            assoc = true;
            EXPECT_EQ(f[8], "8") << line;
            EXPECT_TRUE(f[9] == "1" || f[9] == "True") << line;
        }
    }
    EXPECT_TRUE(commit && confirm && assoc);
}

// The AP's protected deauthentication arrives decrypted and checked: it
// ends the link and the OS is told.
TEST_P(Wpa3E2e, ProtectedDeauthenticationFromTheApEndsTheLinkAndTellsTheOs) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    const size_t before = air_.CapturedCount();
    ap_->Sae().SendDeauthentication(sta_, 3, true);
    ASSERT_TRUE(AdvanceUntil([&] { return Disassociations() != 0; }, 200)) << Diagnose();
    EXPECT_FALSE(Connected());
    EXPECT_EQ(slot_->Dev().LinkKeys().MicFailures(), 0u);
    // On the air the frame was encrypted: its reason code is not readable.
    const auto captured = air_.Captured();
    ASSERT_GT(captured.size(), before);
    bool sealed = false;
    for (size_t i = before; i < captured.size(); ++i) {
        const auto& m = captured[i].mpdu;
        if (m.size() >= 24 && (m[0] >> 4) == sim::kSubtypeDeauth && ((m[0] >> 2) & 3) == 0) {
            sealed = (m[1] & 0x40) != 0 && m.size() == 24 + 8 + 2 + 8;
        }
    }
    EXPECT_TRUE(sealed);
}

// Unprotected teardowns that cannot start an SA Query change nothing: a
// unicast one with a reason other than 6 or 7, and any group-addressed one.
TEST_P(Wpa3E2e, UnprotectedTeardownsWithOtherReasonsOrToTheGroupAreDropped) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    ap_->Sae().SendDeauthentication(sta_, 3, false);
    ap_->Sae().SendDisassociation(sta_, 8, false);
    ap_->Sae().SendDeauthentication(sim::kBroadcastMac, 7, false);
    ap_->Sae().SendDisassociation(sim::kBroadcastMac, 6, false);
    AdvanceUntil([] { return false; }, 1200);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(Disassociations(), 0u);
    EXPECT_EQ(ap_->Sae().Log().saQueryRequests, 0u);
    DataStillFlows(100);
}

// An unprotected deauthentication with reason 7 only starts an SA Query:
// the device's protected request, the AP's protected answer with its id,
// and the link stays, its keys in place.
TEST_P(Wpa3E2e, AnsweredSaQueryKeepsTheLink) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    ap_->Sae().SendDeauthentication(sta_, 7, false);
    RunQueries(1500, [](uint16_t) {});
    EXPECT_TRUE(Connected());
    EXPECT_EQ(Disassociations(), 0u);
    const sim::ApSaeLog log = ap_->Sae().Log();
    ASSERT_EQ(log.saQueryRequests, 1u);
    EXPECT_EQ(log.saQueryRequestsProtected, 1u);
    EXPECT_EQ(port_->SaQueryMachine.CurrState, SaQueryStateIdle);
    DataStillFlows(200);
}

// With the AP silent, a protected request goes every 201 ms with the next
// id, and a second after the unprotected disassociation the link ends.
TEST_P(Wpa3E2e, UnansweredSaQueryRepeatsEvery201MsAndEndsTheLinkAtOneSecond) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    sim::ApSaeConfig silent;
    silent.answerSaQuery = false;
    ap_->Sae().Configure(silent);
    const int64_t start = NowMs();
    ap_->Sae().SendDisassociation(sta_, 6, false);
    // Up to the second the link stands; the silence then ends it (the
    // teardown itself takes what the disconnect takes).
    RunQueries(995, [](uint16_t) {});
    EXPECT_TRUE(Connected());
    EXPECT_EQ(endedAt_, -1);
    // (Room beyond the second: the teardown runs on the control thread,
    // which a loaded machine can leave behind the clock's steps.)
    RunQueries(3000, [](uint16_t) {});
    ASSERT_GE(endedAt_, 0) << "the link was kept" << Diagnose();
    EXPECT_GE(endedAt_ - start, 1000);
    EXPECT_FALSE(Connected());
    AdvanceUntil([] { return false; }, 300);
    EXPECT_EQ(Disassociations(), 1u);
    const sim::ApSaeLog log = ap_->Sae().Log();
    ASSERT_GE(log.saQueryIds.size(), 4u);
    EXPECT_EQ(log.saQueryRequestsProtected, log.saQueryRequests);
    for (size_t i = 1; i < log.saQueryIds.size(); ++i) {
        EXPECT_EQ(log.saQueryIds[i], static_cast<uint16_t>(log.saQueryIds[i - 1] + 1)) << i;
    }
    // On the air (the times the driver handed them to the device): the
    // protected action frames from the station, one per 201 ms slot.
    std::vector<int64_t> sent;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto& m = f.mpdu;
        if (m.size() >= 24 && (m[0] >> 4) == sim::kSubtypeAction && ((m[0] >> 2) & 3) == 0 &&
            (m[1] & 0x40) != 0 && std::equal(sta_.begin(), sta_.end(), m.begin() + 10)) {
            sent.push_back(static_cast<int64_t>(f.timeUs / 1000) - start);
        }
    }
    ASSERT_EQ(sent.size(), log.saQueryIds.size());
    // The control thread that hands each one over runs on its own, and on a
    // loaded machine the clock can step on before it does: a request may
    // leave late, but never before its slot, and the next keeps its own.
    EXPECT_LE(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_GE(sent[i], static_cast<int64_t>(i) * 201) << i;
        if (i > 0) {
            EXPECT_GT(sent[i], sent[i - 1]) << i;
        }
    }
    EXPECT_LT(sent.back(), endedAt_ - start);
}

// Forged answers to each request (from another sender, unprotected from the
// AP's address with the right id, protected by the AP with a guessed id) do
// not keep the link: it ends a second after the teardown all the same.
TEST_P(Wpa3E2e, ForgedSaQueryResponsesDoNotKeepTheLink) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    sim::ApSaeConfig silent;
    silent.answerSaQuery = false;
    ap_->Sae().Configure(silent);
    const int64_t start = NowMs();
    ap_->Sae().SendDeauthentication(sta_, 7, false);
    // The guessed id lies far from the run's own: one step ahead could be
    // the next request's id when a loaded machine lets the clock step past
    // it before this side sees the first, and that answer would be genuine.
    auto forge = [&](uint16_t id) {
        ap_->Sae().SendSaQueryResponse(sta_, kStranger, id, true);
        ap_->Sae().SendSaQueryResponse(sta_, bssid_, id, false);
        ap_->Sae().SendSaQueryResponse(sta_, bssid_, static_cast<uint16_t>(id + 0x4000), true);
    };
    RunQueries(995, forge);
    EXPECT_TRUE(Connected());
    // (Room beyond the second: the teardown runs on the control thread,
    // which a loaded machine can leave behind the clock's steps.)
    RunQueries(3000, forge);
    ASSERT_GE(endedAt_, 0) << "the link was kept" << Diagnose();
    EXPECT_GE(endedAt_ - start, 1000);
    EXPECT_FALSE(Connected());
    EXPECT_GE(requestTimes_.size(), 4u);
}

// A query the link's end cuts short ends with it. The AP, silent to the
// query, really ends the association (protected) and the station connects
// again at once: the old query's second runs out on the new link without
// ending it, and an unprotected teardown on the new link starts a query of
// its own, which the AP answers.
TEST_P(Wpa3E2e, LinkDownEndsTheSaQueryItCutShort) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    sim::ApSaeConfig silent;
    silent.answerSaQuery = false;
    ap_->Sae().Configure(silent);
    ap_->Sae().SendDeauthentication(sta_, 7, false);
    ASSERT_TRUE(AdvanceUntil([&] { return ap_->Sae().Log().saQueryRequests != 0; }, 150));
    const int64_t queryStart = NowMs();
    ap_->Sae().SendDeauthentication(sta_, 3, true);
    ASSERT_TRUE(AdvanceUntil([&] { return Disassociations() != 0; }, 200)) << Diagnose();
    EXPECT_FALSE(Connected());

    ap_->Sae().Configure({});
    os::wdi::SupplicantConfig config;
    config.akm = os::crypto::Akm::Sae;
    config.pmf = true;
    config.pmk = Pmk();
    MakeSupplicant(std::move(config));
    eapolSeen_ = rx_.Frames().size();
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    // Past the second the old query would have had.
    AdvanceUntil([] { return false; }, std::max<int64_t>(0, queryStart + 1300 - NowMs()));
    EXPECT_TRUE(Connected());
    EXPECT_EQ(Disassociations(), 0u);

    const size_t before = ap_->Sae().Log().saQueryRequests;
    ap_->Sae().SendDisassociation(sta_, 6, false);
    EXPECT_TRUE(AdvanceUntil([&] { return ap_->Sae().Log().saQueryRequests > before; }, 300))
        << "no SA Query on the new link";
    AdvanceUntil([] { return false; }, 1200);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(Disassociations(), 0u);
    EXPECT_EQ(port_->SaQueryMachine.CurrState, SaQueryStateIdle);
    DataStillFlows(300);
}

INSTANTIATE_TEST_SUITE_P(, Wpa3E2e, simtest::BothGenerations(),
                         [](const auto& info) { return simtest::ChipName(info.param.chip); });


// The paths of an SAE attempt that does not go straight through, over the
// air with the OS's side answering each indication: a commit the AP does
// not answer is sent once more after SaeTO and no third time; status 30
// holds the same commit back for a second and the OS never hears of it;
// status 76 goes to the OS, whose new commit carries the AP's token (in a
// token container in hash-to-element mode); status 126 is the AP's answer
// to a hash-to-element commit and goes through; any other status ends the
// attempt through the OS; a silent AP after the confirm makes the driver
// ask the OS for its confirm once more, then report the error.
struct SaePathCase {
    const char* name;
    bool h2e;
    sim::SaeCommitAnswer answer;
    uint16_t status;          // with SaeCommitAnswer::Status
    uint32_t answerCount;     // commits the answer is given to (0: all)
    bool answerConfirm;
    bool connects;
    size_t commits;           // the station's commits on the air
    int64_t resendAfterMs;    // the second commit is the first again, this long after it
    size_t confirms;          // the station's confirms on the air
    std::vector<uint16_t> osStatuses;  // of the AP's commits that reached the OS
    std::vector<uint32_t> osTypes;     // the SAE indications the OS received
};

constexpr uint32_t kNeeded = WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED;
constexpr uint32_t kCommitRsp = WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE;
constexpr uint32_t kConfirmRsp = WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE;
constexpr uint32_t kSaeError = WDI_SAE_INDICATION_TYPE_ERROR;
constexpr uint32_t kConfirmAgain = WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST;
constexpr int64_t kSaeToMs = 200;  // the SaeTO default

const SaePathCase kSaePaths[] = {
    {"LostCommitIsSentOnceMoreAfterSaeTO", false, sim::SaeCommitAnswer::Silent, 0, 1, true, true,
     2, kSaeToMs, 1, {0}, {kNeeded, kCommitRsp, kConfirmRsp}},
    {"SilentApGetsOneResendThenTheAttemptFails", false, sim::SaeCommitAnswer::Silent, 0, 0, true,
     false, 2, kSaeToMs, 0, {}, {kNeeded}},
    {"RejectedTemporarilyResendsTheCommitAfterASecond", false, sim::SaeCommitAnswer::Status, 30, 1,
     true, true, 2, 1000, 1, {0}, {kNeeded, kCommitRsp, kConfirmRsp}},
    {"TokenRequiredGoesToTheOsWhoseNewCommitCarriesIt", false, sim::SaeCommitAnswer::Status, 76, 0,
     true, true, 2, -1, 1, {76, 0}, {kNeeded, kCommitRsp, kCommitRsp, kConfirmRsp}},
    {"HashToElementCommitIsAnsweredWith126", true, sim::SaeCommitAnswer::Commit, 0, 0, true, true,
     1, -1, 1, {126}, {kNeeded, kCommitRsp, kConfirmRsp}},
    {"HashToElementTokenComesBackInAContainer", true, sim::SaeCommitAnswer::Status, 76, 0, true,
     true, 2, -1, 1, {76, 126}, {kNeeded, kCommitRsp, kCommitRsp, kConfirmRsp}},
    {"UnspecifiedFailureEndsTheAttemptThroughTheOs", true, sim::SaeCommitAnswer::Status, 1, 0,
     true, false, 1, -1, 0, {1}, {kNeeded, kCommitRsp}},
    {"SilenceAfterTheConfirmSendsTheConfirmTheOsWasAskedForAgainThenReportsTheError", false,
     sim::SaeCommitAnswer::Commit, 0, 0, false, false, 1, -1, 2, {0},
     {kNeeded, kCommitRsp, kConfirmAgain, kSaeError}},
};

class Wpa3SaePaths : public Wpa3E2e {
  protected:
    struct SaeFrame {
        int64_t ms;
        std::vector<uint8_t> body;
    };
    // The station's SAE frames of one sequence number on the air from
    // capture index `from` on.
    std::vector<SaeFrame> StationSae(size_t from, uint16_t sequence) const {
        std::vector<SaeFrame> out;
        const auto captured = air_.Captured();
        for (size_t i = from; i < captured.size(); ++i) {
            const auto& m = captured[i].mpdu;
            if (m.size() < 30 || (m[0] >> 4) != sim::kSubtypeAuth || ((m[0] >> 2) & 3) != 0 ||
                !std::equal(sta_.begin(), sta_.end(), m.begin() + 10) || m[24] != 3 ||
                m[25] != 0 || m[26] != sequence || m[27] != 0) {
                continue;
            }
            out.push_back({static_cast<int64_t>(captured[i].timeUs / 1000),
                           std::vector<uint8_t>(m.begin() + 24, m.end())});
        }
        return out;
    }
    // The OS's connect with its SAE side serving; a second connect only
    // when the first ended before any commit went on the air (the join
    // missed the AP under load). The capture index the counted attempt
    // started at.
    uint32_t ConnectSae(bool h2e, size_t* from) {
        uint32_t status = 0;
        for (uint32_t attempt = 0; attempt < 2; ++attempt) {
            sae_ = std::make_unique<simtest::OsSaeSide>(host_, bssid_);
            sae_->h2e = h2e;
            *from = air_.CapturedCount();
            status = ConnectOnce(kSsid, AUTH_WPA3_SAE, 0x90 + attempt, [this] { sae_->Serve(); });
            if (status == STATUS_SUCCESS || !StationSae(*from, 1).empty()) break;
        }
        return status;
    }
};

TEST_P(Wpa3SaePaths, TakesItsPath) {
    const SaePathCase& c = kSaePaths[GetParam().variant];
    sim::ApSaeConfig config;
    config.commitAnswer = c.answer;
    config.commitStatus = c.status;
    config.commitAnswerCount = c.answerCount;
    config.answerConfirm = c.answerConfirm;
    config.antiCloggingToken = std::vector<uint8_t>(24, 0x7A);
    ap_->Sae().Configure(config);

    size_t from = 0;
    const uint32_t status = ConnectSae(c.h2e, &from);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status == STATUS_SUCCESS, c.connects) << std::hex << status << Diagnose();
    // Room for a late frame of a path that should have ended.
    AdvanceUntil([] { return false; }, 1200);

    const auto commits = StationSae(from, 1);
    ASSERT_EQ(commits.size(), c.commits) << Diagnose();
    const auto confirms = StationSae(from, 2);
    EXPECT_EQ(confirms.size(), c.confirms);
    if (confirms.size() == 2) {
        // The OS's confirm once more, sent as soon as the OS gave it after
        // the driver asked at SaeTO.
        EXPECT_EQ(confirms[1].body, confirms[0].body);
        EXPECT_GE(confirms[1].ms - confirms[0].ms, kSaeToMs);
        EXPECT_LT(confirms[1].ms - confirms[0].ms, kSaeToMs + 100);
    }
    EXPECT_EQ(sae_->CommitStatuses(), c.osStatuses);
    EXPECT_EQ(sae_->Types(), c.osTypes);
    const sim::ApSaeLog log = ap_->Sae().Log();
    EXPECT_TRUE(log.framingErrors.empty()) << log.framingErrors.front();
    for (uint16_t st : log.commitStatuses) EXPECT_EQ(st, c.h2e ? 126 : 0);
    if (c.resendAfterMs > 0) {
        // The driver's own resend: the same frame, when its timer says (the
        // frame leaves on the device's next pass, a few ms at most).
        EXPECT_EQ(commits[1].body, commits[0].body);
        EXPECT_GE(commits[1].ms - commits[0].ms, c.resendAfterMs);
        EXPECT_LT(commits[1].ms - commits[0].ms, c.resendAfterMs + 100);
    }
    if (c.status == 76) {
        // The OS's new commit carried the AP's token in the layout of its
        // mode, which the AP found and accepted.
        EXPECT_EQ(log.lastToken, config.antiCloggingToken);
        EXPECT_NE(commits[1].body, commits[0].body);
        const auto& last = commits[1].body;
        if (c.h2e) {
            ASSERT_GE(last.size(), 27u);
            EXPECT_EQ(std::vector<uint8_t>(last.end() - 27, last.end() - 24),
                      (std::vector<uint8_t>{255, 25, 93}));
        } else {
            EXPECT_EQ(std::vector<uint8_t>(last.begin() + 8, last.begin() + 32),
                      config.antiCloggingToken);
        }
    }
    // tshark reads every SAE frame of the exchange, both ways, as well
    // formed, and finds the AP's token in the station's last commit.
    const auto lines = tsharkcheck::Fields(
        air_, "saepath",
        {"wlan.fc.type_subtype", "wlan.fixed.auth.alg", "wlan.fixed.auth_seq",
         "wlan.fixed.anti_clogging_token", "wlan.ext_tag.sae.anti_clogging_token", "wlan.sa"});
    if (lines.has_value()) {
        const std::string token = Hex(config.antiCloggingToken);
        size_t sae = 0, tokens = 0;
        for (const std::string& line : *lines) {
            const auto f = Split(line);
            ASSERT_EQ(f.size(), 7u) << line;
            if (std::stoi(f[0], nullptr, 0) != sim::kSubtypeAuth || f[1] != "3") continue;
            ++sae;
            EXPECT_EQ(f[6], "") << "malformed: " << line;
            if (std::stoi(f[2], nullptr, 0) == 1 && (f[3] == token || f[4] == token)) ++tokens;
        }
        EXPECT_GE(sae, c.commits + c.confirms);
        // The AP's frame asking for the token, and the station's commit with it.
        EXPECT_EQ(tokens, c.status == 76 ? 2u : 0u);
    }
    if (c.connects) {
        Handshake(3);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(Connected());
        EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);
    } else {
        EXPECT_FALSE(Connected());
        EXPECT_EQ(ap_->AuthLog().assocRequests, 0u);
        EXPECT_EQ(port_->SaeMachine.CurrState, SaeStateIdle);
    }
}

INSTANTIATE_TEST_SUITE_P(, Wpa3SaePaths,
                         ::testing::ValuesIn([] {
                             std::vector<simtest::LinkParam> all;
                             for (uint16_t chip : {0x3A43, 0x3A45}) {
                                 for (size_t i = 0; i < std::size(kSaePaths); ++i) {
                                     all.push_back({chip, i});
                                 }
                             }
                             return all;
                         }()),
                         [](const auto& info) {
                             return simtest::ChipName(info.param.chip) + "_" +
                                    kSaePaths[info.param.variant].name;
                         });

// An OWE network: the OS's connect with its Diffie-Hellman element goes
// through open authentication (no SAE frame on the air), the association
// carries the OS's element to the AP and the AP's back to the OS in the
// association result, and the 4-way handshake over the OWE AKM from the
// PMK the test fixes (OWE's Diffie-Hellman is the OS's) brings the link up.
constexpr char kOweSsid[] = "owelab";

class OweE2e : public simtest::ProtectedLinkFixture {
  protected:
    void SetUp() override {
        ProtectedLinkFixture::SetUp();
        if (HasFatalFailure()) return;
        ap_ = std::make_unique<sim::AccessPoint>(air_, Bss(kOweSsid, sim::ApSecurity::Owe));
        sim::ApRsnConfig rsn;
        rsn.akm = os::crypto::Akm::Owe;
        rsn.pmk = Pmk();
        ASSERT_NE(ap_->EnableRsn(rsn), nullptr);
        ap_->Start();
        os::wdi::SupplicantConfig config;
        config.akm = os::crypto::Akm::Owe;
        config.pmk = Pmk();
        MakeSupplicant(std::move(config));
        dhElement_.insert(dhElement_.end(), ownKey_.begin(), ownKey_.end());
    }
    // The OS's connect with its Diffie-Hellman element.
    uint32_t ConnectOwe(uint32_t transactionId) {
        simtest::ConnectRequest request;
        request.ssid = kOweSsid;
        request.auth = AUTH_OWE;
        request.record.OweDhIe = {static_cast<uint32_t>(dhElement_.size()), dhElement_.data()};
        request.record.Presence |= os::wdi::WDI_CONNECT_OWE_DH_PRESENT;
        return RunConnectTask(request, transactionId);
    }
    const std::vector<uint8_t> ownKey_ = std::vector<uint8_t>(64, 0x5D);
    std::vector<uint8_t> dhElement_ = {255, 1 + 2 + 64, 32, 19, 0};  // then the key
};

TEST_P(OweE2e, ConnectsThroughOpenAuthenticationWithTheDiffieHellmanElementsBothWays) {
    // Under heavy load the join now and then misses the AP's answer; the OS
    // then connects again, once.
    if (ConnectOwe(0x51) != STATUS_SUCCESS) {
        ASSERT_EQ(ConnectOwe(0x52), STATUS_SUCCESS) << Diagnose();
    }
    EXPECT_EQ(ap_->Sae().Log().commits, 0u);
    EXPECT_EQ(ap_->AuthLog().lastAuthStatus, 0);
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);
    EXPECT_EQ(ap_->AuthLog().oweStationKey, ownKey_);

    // The OS hears the AP's public key in the association result.
    auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT);
    ASSERT_TRUE(ind.has_value());
    os::wdi::WdiAssociationResult r{};
    ASSERT_EQ(os::wdi::TlvParse(os::wdi::kWdiMsgAssociationResult, ind->Payload, nullptr, &r,
                                sizeof r),
              STATUS_SUCCESS);
    const auto* frame = static_cast<const uint8_t*>(r.ResponseFrame.Elements);
    const std::vector<uint8_t> response =
        frame == nullptr ? std::vector<uint8_t>{}
                         : std::vector<uint8_t>(frame, frame + r.ResponseFrame.Count);
    os::wdi::TlvCleanup(os::wdi::kWdiMsgAssociationResult, &r);
    ASSERT_GT(response.size(), 6u);
    const auto dh = sim::FindElement(std::span<const uint8_t>(response).subspan(6),
                                     sim::kEidExtension, 32);
    ASSERT_TRUE(dh.has_value());
    std::vector<uint8_t> apElement = {19, 0};
    const sim::ApAuthConfig defaults;
    apElement.insert(apElement.end(), defaults.owePublicKey.begin(), defaults.owePublicKey.end());
    EXPECT_EQ(std::vector<uint8_t>(dh->begin(), dh->end()), apElement);

    Handshake(2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE((port_->PortFlags.load() & PORT_FLAG_CONNECTED) != 0);
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, TestPayload(7, 300)));
    ASSERT_TRUE(WaitFor([&] { return !TestPayloads().empty(); })) << Diagnose();
    EXPECT_EQ(TestPayloads().back(), TestPayload(7, 300));
    ASSERT_TRUE(Send({Msdu(simtest::kLinkServer, kEtherTypeTest, TestPayload(8, 300))}));
    ASSERT_TRUE(WaitFor([&] { return !ap_->Rsn()->ReceivedData().empty(); }));
    EXPECT_EQ(ap_->Rsn()->ReceivedData().back().payload, TestPayload(8, 300));
    EXPECT_TRUE(ap_->Rsn()->ReceivedData().back().wasProtected);
}

INSTANTIATE_TEST_SUITE_P(, OweE2e, simtest::BothGenerations(),
                         [](const auto& info) { return simtest::ChipName(info.param.chip); });

}  // namespace
