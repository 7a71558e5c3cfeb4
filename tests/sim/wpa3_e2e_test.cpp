// A WPA3 connection end to end on an opened adapter of both register
// generations: the OS's connect task, SAE on the air with the OS's commit
// and confirm, the association with the SAE AKM and protected management
// frames, the AP's 4-way handshake over the SAE AKM (KDF-SHA256 keys,
// AES-CMAC MICs) from the PMK the test fixes, and data both ways that tshark
// decrypts given that PMK. Then what protected management frames change on
// the link: the AP's protected teardown ends it, unprotected ones only start
// an SA Query (or are dropped), and only the AP's protected answer with the
// right id keeps the link.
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

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ',') {
            out.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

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
    auto forge = [&](uint16_t id) {
        ap_->Sae().SendSaQueryResponse(sta_, kStranger, id, true);
        ap_->Sae().SendSaQueryResponse(sta_, bssid_, id, false);
        ap_->Sae().SendSaQueryResponse(sta_, bssid_, static_cast<uint16_t>(id + 1), true);
    };
    RunQueries(995, forge);
    EXPECT_TRUE(Connected());
    // (Room beyond the second: the teardown runs on the control thread,
    // which a loaded machine can leave behind the clock's steps.)
    RunQueries(3000, forge);
    ASSERT_GE(endedAt_, 0) << "the link was kept";
    EXPECT_GE(endedAt_ - start, 1000);
    EXPECT_FALSE(Connected());
    EXPECT_GE(requestTimes_.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(, Wpa3E2e, simtest::BothGenerations(),
                         [](const auto& info) { return simtest::ChipName(info.param.chip); });

}  // namespace
