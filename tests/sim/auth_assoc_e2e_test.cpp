// Authentication and association end to end: connection control, told that
// the join found its target, drives the authentication and association
// machines; their frames reach the simulated air through the management
// ring and the device's radio, a simulated access point answers with its own code, and the
// answers travel the device's receive path back to the machines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/he/cnm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeassoc.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/ap/apmain.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_link.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/radio_tx.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/opened_chip_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

constexpr sim::Mac kAp = {0x02, 0xAB, 0x00, 0x00, 0x00, 0x31};
constexpr sim::Mac kOther = {0x02, 0xAB, 0x00, 0x00, 0x00, 0x77};

using simtest::WaitFor;

class AuthAssocE2e : public simtest::OpenedChipFixture {
  protected:
    void SetUp() override {
        OpenedChipFixture::SetUp();
        if (HasFatalFailure()) return;
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        // The BSS slot the OS's create-port gives the port: link up configures it.
        ASSERT_NE(cnmInitAndGetBssIndexForPort(adapter_, port_), BSS_SLOT_NONE);
        std::memcpy(sta_.data(), port_->MacAddress, 6);
        air_.Tune(&slot_->Dev(), channel_);
        // The management frames the MLME puts on its ring leave through the
        // firmware to the radio, tuned where the join would have tuned it.
        radio_ = std::make_unique<sim::RadioTx>(slot_->Dev(), air_, channel_);
        slot_->Fw().SetManagementSink([this](sim::TxFrame&& f) { radio_->OnManagementFrame(f); });
    }
    void BeforeClose() override {
        if (slot_ != nullptr) slot_->Fw().SetManagementSink(nullptr);
        ap_.reset();
        air_.Detach(&slot_->Dev());
    }
    void AfterClose() override { radio_.reset(); }

    sim::AccessPoint& MakeAp(sim::ApSecurity security, sim::ApAuthConfig config = {}) {
        sim::BssDescription bss;
        bss.bssid = kAp;
        bss.ssid = "authlab";
        bss.channel = channel_;
        bss.ht = true;
        bss.security = security;
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        ap_->SetAuthConfig(std::move(config));
        return *ap_;
    }

    // What the join leaves behind for the target: the attempt's BSSID,
    // SSID, channel and candidate, and the AP's rates.
    void JoinedTarget(uint32_t auth, uint32_t cipher, uint16_t capability = 0x0001) {
        ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] { SetTarget(auth, cipher, capability); }));
    }
    void SetTarget(uint32_t auth, uint32_t cipher, uint16_t capability) {
        ConnectAttempt& a = adapter_->ConnectAttempt;
        std::memcpy(a.TargetBssid, kAp.data(), 6);
        std::memcpy(a.DesiredSsid, "authlab", 7);
        a.DesiredSsidLen = 7;
        a.TargetChannel = channel_.number;
        a.TargetBand = BAND_5G;
        a.CandidateIndex = 0;
        a.CandidateTab.Count = 1;
        BssEntry& e = a.CandidateTab.Entries[0];
        std::memcpy(e.Bssid, kAp.data(), 6);
        e.CapabilityInfo = capability;
        static constexpr uint8_t kRates[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        std::memcpy(adapter_->TargetBssCaps.SupRate, kRates, sizeof(kRates));
        adapter_->TargetBssCaps.SupRateLen = sizeof(kRates);
        port_->Cipher.AuthAlgorithm = auth;
        port_->Cipher.UnicastCipher = cipher;
        port_->PairwiseCipher = cipher;
        port_->GroupCipher = cipher;
    }

    void PostJoinResult(uint16_t status = 0) {
        port_->CntlMachine.CurrState = 2;  // waiting for the join
        ASSERT_TRUE(MlmeEnqueue(adapter_, port_, MLME_CNTL_STATE_MACHINE, CntlMsgJoinResult,
                                sizeof(status), 0, &status));
    }

    bool WaitAssocAnswered() {
        return WaitFor([&] { return ap_->AuthLog().lastAssocStatus != 0xFFFF; }) &&
               WaitFor([&] { return port_->AssocStateMachine.CurrState == AssocStateIdle; });
    }

    PortContext* port_ = nullptr;
    sim::Mac sta_{};
    sim::Air air_;
    sim::AirChannel channel_ = sim::MakeChannel(sim::AirBand::Band5G, 36, 20);
    std::unique_ptr<sim::AccessPoint> ap_;
    std::unique_ptr<sim::RadioTx> radio_;
};

using tsharkcheck::Split;

}  // namespace

// Open and WPA2-PSK: sequence 1 and 2, then the association request and its
// response, on the air and clean in tshark; the request's RSN element
// carries the AKM and ciphers configured; link up is reached.
TEST_P(AuthAssocE2e, OpenAndPskConnectThroughAuthenticationAndAssociation) {
    struct Case {
        sim::ApSecurity security;
        uint32_t auth;
        uint32_t cipher;
        const char* akm;
    };
    for (const Case& c : {Case{sim::ApSecurity::Open, AUTH_OPEN, CIPHER_NONE, ""},
                          Case{sim::ApSecurity::Wpa2Psk, AUTH_RSNA_PSK, CIPHER_CCMP, "2"}}) {
        SCOPED_TRACE(c.akm);
        air_.ClearCapture();
        MakeAp(c.security);
        JoinedTarget(c.auth, c.cipher, c.auth == AUTH_OPEN ? 0x0001 : 0x0011);
        PostJoinResult();
        ASSERT_TRUE(WaitAssocAnswered());
        ASSERT_TRUE(WaitFor([&] { return port_->CntlMachine.CurrState == 0; }));
        EXPECT_EQ(ap_->AuthLog().lastAuthStatus, 0);
        EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);
        EXPECT_NE(port_->PortFlags.load() & PORT_FLAG_AP_ASSOC_ACCEPTED, 0u);
        EXPECT_EQ(std::memcmp(port_->CurrentBssid, kAp.data(), 6), 0);
        EXPECT_GT(adapter_->LastAssocRspLen, 30);
        EXPECT_EQ(adapter_->ConnectAttempt.Aid, 1);

        const auto lines = tsharkcheck::Fields(
            air_, "authassoc", {"wlan.fc.type_subtype", "wlan.fixed.auth_seq",
                                "wlan.fixed.status_code", "wlan.rsn.akms.type",
                                "wlan.rsn.pcs.type", "wlan.rsn.pmkid.count"});
        if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
        ASSERT_EQ(lines->size(), 4u);
        const int subtypes[] = {11, 11, 0, 1};
        for (size_t i = 0; i < 4; ++i) {
            const auto f = Split((*lines)[i]);
            ASSERT_EQ(f.size(), 7u) << (*lines)[i];
            EXPECT_EQ(std::stoi(f[0], nullptr, 0), subtypes[i]) << (*lines)[i];
            EXPECT_EQ(f[6], "") << "malformed: " << (*lines)[i];
        }
        EXPECT_EQ(std::stoi(Split((*lines)[0])[1], nullptr, 0), 1);
        EXPECT_EQ(std::stoi(Split((*lines)[1])[1], nullptr, 0), 2);
        const auto request = Split((*lines)[2]);
        EXPECT_EQ(request[3], c.akm);
        EXPECT_EQ(request[4], c.auth == AUTH_OPEN ? "" : "4");
        EXPECT_EQ(request[5], c.auth == AUTH_OPEN ? "" : "0");
        ap_.reset();
    }
}

// An HT, VHT and HE access point: after its association response the
// firmware's station record of the AP carries what the AP announced in that
// response (HT and VHT capability information, VHT maps, HE MAC and PHY
// bytes and maps), the peer's PHY classes and the common HT MCS; both
// framings land in the same fields. After that link went down, an HT-only
// access point is neither asked for nor recorded with VHT or HE.
TEST_P(AuthAssocE2e, StationRecordCarriesWhatTheAssociationNegotiated) {
    ASSERT_EQ(port_->HeEnable, 1);
    ASSERT_EQ(port_->VhtEnable, 1);
    sim::BssDescription bss;
    bss.bssid = kAp;
    bss.ssid = "authlab";
    bss.channel = channel_;
    bss.ht = bss.vht = bss.he = true;
    ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
    // What the AP puts in its answer, read with the simulator's own walk.
    std::vector<uint8_t> announced;
    sim::AppendCapabilityElements(announced, bss);
    const auto htCap = sim::FindElement(announced, 45);
    const auto vhtCap = sim::FindElement(announced, 191);
    const auto heCap = sim::FindElement(announced, 255, 35);
    ASSERT_TRUE(htCap && vhtCap && heCap);
    auto le16 = [](std::span<const uint8_t> b, size_t at) {
        return static_cast<uint64_t>(b[at] | (b[at + 1] << 8));
    };
    // The AP's station record once the link is up.
    auto associate = [&](sim::fw::CommandFields* rec) {
        JoinedTarget(AUTH_OPEN, CIPHER_NONE);
        PostJoinResult();
        if (!WaitAssocAnswered()) {
            ADD_FAILURE() << "no association answer; AP status " << ap_->AuthLog().lastAssocStatus
                          << ", machine state " << port_->AssocStateMachine.CurrState;
            return false;
        }
        if (ap_->AuthLog().lastAssocStatus != 0) {
            ADD_FAILURE() << "association refused: " << ap_->AuthLog().lastAssocStatus;
            return false;
        }
        const uint8_t wlan = MlmeSyncMacTabRoleTypeToWlanIdx(port_, GetWlanRoleType(port_));
        if (wlan >= MAX_LEN_OF_MAC_TABLE) {
            ADD_FAILURE() << "no peer entry for the AP";
            return false;
        }
        const bool recorded = WaitFor([&] {
            const auto tables = slot_->Fw().Tables();
            const auto it = tables.staRecs.find(wlan);
            // The record link up sends, with the peer's HT class.
            if (it == tables.staRecs.end() || it->second.values.count("phy") == 0 ||
                (it->second.values.at("phy") & 0x10) == 0) {
                return false;
            }
            *rec = it->second;
            return true;
        });
        if (!recorded) ADD_FAILURE() << "no station record with HT for wlan " << int(wlan);
        // Link up goes on after the record; the test's link down must not
        // run beside it.
        return recorded && WaitFor([&] {
            return MlmeQueueIsEmpty(&adapter_->Mlme) && adapter_->Mlme.HandlerRunning.load() == 0;
        });
    };

    sim::fw::CommandFields rec;
    ASSERT_TRUE(associate(&rec));
    EXPECT_EQ(rec.blobs.at("address"), std::vector<uint8_t>(kAp.begin(), kAp.end()));
    // OFDM rates, HT, VHT and HE.
    EXPECT_EQ(rec.values.at("phy") & 0x72, 0x72u);
    EXPECT_EQ(rec.values.at("w40"), le16(*htCap, 0));
    EXPECT_EQ(rec.values.at("d56"), le16(*vhtCap, 0) | (le16(*vhtCap, 2) << 16));
    EXPECT_EQ(rec.values.at("w60"), le16(*vhtCap, 4));  // receive map
    EXPECT_EQ(rec.values.at("w64"), le16(*vhtCap, 8));  // transmit map
    ASSERT_EQ(rec.blobs.count("he mac"), 1u);
    EXPECT_EQ(rec.blobs.at("he mac"), std::vector<uint8_t>(heCap->begin(), heCap->begin() + 6));
    EXPECT_EQ(rec.blobs.at("he phy"),
              std::vector<uint8_t>(heCap->begin() + 6, heCap->begin() + 17));
    // The receive maps: up to 80 MHz with streams beyond two never taken
    // from the peer; none for 160 and 80+80 MHz, which the AP lacks.
    EXPECT_EQ(rec.values.at("m156"), le16(*heCap, 17) | 0xFFF0);
    EXPECT_EQ(rec.values.at("m160"), 0xFFFFu);
    EXPECT_EQ(rec.values.at("m164"), 0xFFFFu);
    // The AP offers MCS 0-15 and the port fixes none: the record's flags
    // (MCS 0-9) are all set.
    EXPECT_EQ(rec.blobs.at("ht mcs"), std::vector<uint8_t>(10, 1));

    MlmeCntLinkDown(adapter_, port_, 0);
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Tables().staRecs.empty(); }));
    ap_.reset();
    bss.vht = bss.he = false;
    ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
    port_->CntlMachine.CurrState = 0;
    ASSERT_TRUE(associate(&rec));
    const auto request = ap_->AuthLog().lastAssocRequest;
    ASSERT_GT(request.size(), 4u);
    const std::span<const uint8_t> asked(request.data() + 4, request.size() - 4);
    EXPECT_FALSE(sim::FindElement(asked, 255, 35).has_value());
    EXPECT_EQ(rec.values.at("phy") & 0x60, 0u);
    EXPECT_EQ(rec.values.at("w40"), le16(*htCap, 0));
    EXPECT_EQ(rec.blobs.count("he mac"), 0u);
}

// Shared key: the third frame is WEP-encrypted with the port's default key;
// the AP decrypts it and finds its challenge, and the fourth frame's status
// ends the exchange. With the wrong key the AP cannot read the third frame,
// and the exchange ends by the time-out.
TEST_P(AuthAssocE2e, SharedKeyAuthenticationChecksTheChallenge) {
    const std::vector<uint8_t> key = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    sim::ApAuthConfig config;
    config.wepKey = key;
    MakeAp(sim::ApSecurity::Open, config);
    JoinedTarget(AUTH_SHARED_KEY, CIPHER_WEP40, 0x0011);
    port_->DefaultKeyIndex = 0;
    std::memcpy(port_->GroupKeySlots[0].Key, key.data(), key.size());
    port_->GroupKeySlots[0].KeyLength = static_cast<uint8_t>(key.size());
    PostJoinResult();
    ASSERT_TRUE(WaitAssocAnswered());
    EXPECT_TRUE(ap_->AuthLog().challengeMatched);
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);

    const auto lines = tsharkcheck::Fields(air_, "sharedkey",
                                           {"wlan.fixed.auth_seq", "wlan.fc.protected"});
    if (lines.has_value()) {
        ASSERT_GE(lines->size(), 4u);
        EXPECT_EQ(Split((*lines)[2])[1], "1") << "third frame protected";
        EXPECT_EQ(Split((*lines)[2])[2], "");
        // tshark, given only the key, decrypts the third frame to the
        // challenge the AP sent.
        auto decrypted = tsharkcheck::OnCapture(
            air_, "sharedkey_wep",
            "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"0a0b0c0d0e\"'"
            " -Y 'wlan.fixed.auth_seq == 3' -T fields -e wlan.tag.challenge_text");
        ASSERT_TRUE(decrypted.has_value());
        std::string& out = *decrypted;
        std::string expected;
        for (uint8_t b : ap_->AuthLog().challenge) {
            char hex[3];
            std::snprintf(hex, sizeof(hex), "%02x", b);
            expected += hex;
        }
        out.erase(out.find_last_not_of("\n") + 1);
        for (char& ch : out) if (ch == ':') ch = '\0';
        out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
        EXPECT_EQ(out, expected);
    }

    // Wrong key: the AP drops the third frame; the machine reports 16 after
    // its 200 ms on the virtual clock, then tries once more (state 7). The
    // link the first exchange brought up goes down first.
    MlmeCntLinkDown(adapter_, port_, 0);
    ap_.reset();
    const std::vector<uint8_t> other = {1, 2, 3, 4, 5};
    config.wepKey = other;
    MakeAp(sim::ApSecurity::Open, config);
    JoinedTarget(AUTH_SHARED_KEY, CIPHER_WEP40, 0x0011);
    port_->CntlMachine.CurrState = 0;
    PostJoinResult();
    ASSERT_TRUE(WaitFor([&] { return ap_->AuthLog().dropped == 1; }));
    ASSERT_TRUE(WaitFor([&] { return port_->AuthMachine.CurrState == AuthStateWaitSeq4; }));
    os::Clock::AdvanceMs(AUTH_TIMEOUT_MS);
    ASSERT_TRUE(WaitFor([&] { return port_->CntlMachine.CurrState == CntlStateWaitAuth2; }));
    EXPECT_FALSE(ap_->AuthLog().challengeMatched);
}

// A WEP link, with open or shared-key authentication: the OS's default key
// goes into the firmware and the driver's records; the AP ends the link
// and the key is gone from the firmware, from the port's group slots and
// from every copy the adapter kept.
TEST_P(AuthAssocE2e, WepLinkDownRemovesItsKeysFromTheFirmwareAndTheDriver) {
    const std::vector<uint8_t> key = {0x3C, 0x71, 0x9E, 0x05, 0xD2, 0x48, 0xA7,
                                      0x6B, 0x13, 0xF0, 0x8D, 0x24, 0x59};
    // The port's own entries, as the OS's create-port makes them: group
    // keys go in under the first.
    ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] { MlmeSyncInitMacTab(adapter_, port_); }));
    for (const uint32_t auth : {AUTH_OPEN, AUTH_SHARED_KEY}) {
        SCOPED_TRACE(auth == AUTH_OPEN ? "open" : "shared key");
        sim::ApAuthConfig config;
        if (auth == AUTH_SHARED_KEY) config.wepKey = key;
        MakeAp(sim::ApSecurity::Open, config);
        JoinedTarget(auth, CIPHER_WEP104, 0x0011);
        port_->DefaultKeyIndex = 0;
        std::memcpy(port_->GroupKeySlots[0].Key, key.data(), key.size());
        port_->GroupKeySlots[0].KeyLength = static_cast<uint8_t>(key.size());
        PostJoinResult();
        ASSERT_TRUE(WaitAssocAnswered());
        ASSERT_TRUE(WaitFor([&] {
            return (port_->PortFlags.load() & PORT_FLAG_CONNECTED) != 0 &&
                   port_->CntlMachine.CurrState == CntlStateIdle;
        }));

        // The OS's default key, as its WEP profile installs it.
        os::wdi::WdiCipherKeyEntry e{};
        e.Presence = os::wdi::WDI_CIPHER_KEY_ADDRESS_PRESENT | os::wdi::WDI_CIPHER_KEY_WEP_PRESENT;
        e.CipherAlgorithm = OS_CIPHER_WEP;
        e.KeyType = 0;
        e.Direction = 1;
        std::memcpy(e.KeyAddress, sim::kBroadcastMac.data(), 6);
        e.WepKey = os::wdi::TlvArray{static_cast<uint32_t>(key.size()),
                                     const_cast<uint8_t*>(key.data())};
        os::wdi::WdiSetCipherKeysParameters p{};
        p.Keys = os::wdi::TlvArray{1, &e};
        WdiMessageHeader h{};
        ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ADD_CIPHER_KEYS, h,
                                    os::wdi::kWdiMsgSetAddCipherKeys, &p)
                      .Status,
                  STATUS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return !slot_->Fw().Tables().keys.empty(); }));
        ASSERT_EQ(adapter_->DefaultWep.Marker, WEP_COPY_VALID);

        ap_->Sae().SendDeauthentication(sta_, 1, false);
        ASSERT_TRUE(WaitFor([&] {
            return (port_->PortFlags.load() & PORT_FLAG_CONNECTED) == 0 &&
                   port_->CntlMachine.CurrState == CntlStateIdle;
        }));
        EXPECT_TRUE(WaitFor([&] { return slot_->Fw().Tables().keys.empty(); }))
            << slot_->Fw().Tables().keys.size() << " keys left in the firmware";
        ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] {
            auto holds = [&](const void* region, size_t size) {
                const auto* b = static_cast<const uint8_t*>(region);
                return std::search(b, b + size, key.begin(), key.end()) != b + size;
            };
            EXPECT_FALSE(holds(&adapter_->DefaultWep, sizeof(adapter_->DefaultWep)));
            EXPECT_FALSE(holds(&adapter_->LastKeys, sizeof(adapter_->LastKeys)));
            EXPECT_FALSE(holds(port_->GroupKeys, sizeof(port_->GroupKeys)));
            EXPECT_EQ(adapter_->DefaultWep.Marker, 0);
        }));
        ap_.reset();
    }
}

// Refusals: 17 moves on to the next candidate; 30 with a comeback time of
// 500 TU waits 512 ms on the virtual clock and then ends with a time-out;
// 53 on an SAE port with a PMKID asks the OS for a full SAE and keeps the
// candidate.
TEST_P(AuthAssocE2e, AssociationRefusalsTakeTheirRoads) {
    sim::ApAuthConfig config;
    config.assocStatus = 17;
    MakeAp(sim::ApSecurity::Open, config);
    JoinedTarget(AUTH_OPEN, CIPHER_NONE);
    PostJoinResult();
    ASSERT_TRUE(WaitAssocAnswered());
    ASSERT_TRUE(simtest::WaitMlmeIdle(
        adapter_, [&] { return adapter_->ConnectAttempt.CandidateIndex == 1; }));
    EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateWaitAssoc);

    ap_.reset();
    config.assocStatus = 30;
    config.comebackTu = 500;
    MakeAp(sim::ApSecurity::Open, config);
    JoinedTarget(AUTH_OPEN, CIPHER_NONE);
    ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] { adapter_->AssocRspTime = 0; }));
    PostJoinResult();
    ASSERT_TRUE(WaitFor([&] { return ap_->AuthLog().lastAssocStatus == 30; }));
    ASSERT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] { return adapter_->AssocRspTime != 0; }));
    os::Clock::AdvanceMs(511);
    EXPECT_EQ(port_->AssocStateMachine.CurrState, AssocStateWaitAssocRsp);
    os::Clock::AdvanceMs(1);
    ASSERT_TRUE(WaitFor([&] { return port_->AssocStateMachine.CurrState == AssocStateIdle; }));
    ASSERT_TRUE(simtest::WaitMlmeIdle(
        adapter_, [&] { return adapter_->ConnectAttempt.CandidateIndex == 1; }));

    ap_.reset();
    config.assocStatus = 53;
    config.comebackTu = 0;
    MakeAp(sim::ApSecurity::Wpa3Sae, config);
    JoinedTarget(AUTH_WPA3_SAE, CIPHER_CCMP);
    port_->TryPmkid = 1;
    port_->FullSae = 0;
    adapter_->PmkidCount = 1;
    std::memcpy(adapter_->PmkidTable[0].Bssid, kAp.data(), 6);
    adapter_->PmkidValid[0] = 1;
    PostJoinResult();
    ASSERT_TRUE(WaitFor([&] { return ap_->AuthLog().lastAssocStatus == 53; }));
    ASSERT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] { return port_->FullSae == 1; }));
    EXPECT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] {
        EXPECT_EQ(port_->TryPmkid, 0);
        EXPECT_EQ(adapter_->PmkidValid[0], 0);
        EXPECT_EQ(adapter_->ConnectAttempt.CandidateIndex, 0u);
        return true;
    }));
}

// Status 30 with a comeback time of a quarter of an hour holds the connect
// no longer than an authentication comeback (1,034 ms), then the attempt
// moves on.
TEST_P(AuthAssocE2e, AssociationComebackTimeIsCapped) {
    sim::ApAuthConfig config;
    config.assocStatus = 30;
    config.comebackTu = 900'000;
    MakeAp(sim::ApSecurity::Open, config);
    JoinedTarget(AUTH_OPEN, CIPHER_NONE);
    ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] { adapter_->AssocRspTime = 0; }));
    PostJoinResult();
    ASSERT_TRUE(WaitFor([&] { return ap_->AuthLog().lastAssocStatus == 30; }));
    ASSERT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] { return adapter_->AssocRspTime != 0; }));
    os::Clock::AdvanceMs(1033);
    EXPECT_EQ(port_->AssocStateMachine.CurrState, AssocStateWaitAssocRsp);
    os::Clock::AdvanceMs(1);
    ASSERT_TRUE(WaitFor([&] { return port_->AssocStateMachine.CurrState == AssocStateIdle; }));
    ASSERT_TRUE(simtest::WaitMlmeIdle(
        adapter_, [&] { return adapter_->ConnectAttempt.CandidateIndex == 1; }));
}

// Frames shorter than their fixed fields, challenges with a wrong element
// id or length, and answers from another sender change nothing.
TEST_P(AuthAssocE2e, ShortMalformedAndForeignAnswersAreDropped) {
    MakeAp(sim::ApSecurity::Open, {});
    JoinedTarget(AUTH_SHARED_KEY, CIPHER_WEP40);
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, kAp.data(), 6);
    adapter_->ConnectAttempt.AuthAlgorithm = AUTH_ALG_SHARED_KEY;
    port_->AuthMachine.CurrState = AuthStateWaitSeq2;
    port_->AssocStateMachine.CurrState = AssocStateWaitAssocRsp;
    port_->CntlMachine.CurrState = CntlStateWaitStart;  // takes no result

    auto send = [&](const sim::Mac& from, uint8_t subtype, std::vector<uint8_t> body) {
        std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4), 0, 0, 0};
        f.reserve(24 + body.size());  // one allocation: the optimiser's bounds check takes it
        f.insert(f.end(), sta_.begin(), sta_.end());
        f.insert(f.end(), from.begin(), from.end());
        f.insert(f.end(), from.begin(), from.end());
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), body.begin(), body.end());
        sim::AirFrame a;
        a.channel = channel_;
        a.rate = sim::ManagementRate(channel_.band);
        a.mpdu = std::move(f);
        air_.Send(std::move(a), &air_);
    };
    std::vector<uint8_t> challenge = {1, 0, 2, 0, 0, 0, 16, 128};
    challenge.resize(8 + 128, 0x5A);
    std::vector<uint8_t> wrongId = challenge;
    wrongId[6] = 17;
    std::vector<uint8_t> wrongLength = challenge;
    wrongLength[7] = 127;
    send(kAp, 11, {1, 0, 2});                  // shorter than the fixed fields
    send(kAp, 11, wrongId);                    // not a challenge element
    send(kAp, 11, wrongLength);                // challenge of the wrong length
    send(kAp, 11, std::vector<uint8_t>(challenge.begin(), challenge.end() - 1));  // cut short
    send(kOther, 11, challenge);               // another sender
    send(kAp, 1, {1, 0, 17});                  // association response cut short
    send(kOther, 1, {1, 0, 17, 0, 0, 0});      // from another sender
    // Markers the machines act on, sent last: a refused second frame and a
    // refused association response from the target. Had any frame before
    // them been taken, the machines would have left their states first and
    // dropped the markers.
    send(kAp, 11, {1, 0, 2, 0, 12, 0});
    send(kAp, 1, {1, 0, 17, 0, 0, 0});
    ASSERT_TRUE(WaitFor([&] { return port_->AuthMachine.CurrState == AuthStateIdle; }));
    ASSERT_TRUE(WaitFor([&] { return port_->AssocStateMachine.CurrState == AssocStateIdle; }));
    EXPECT_EQ(adapter_->LastAssocRspLen, 30);
    EXPECT_EQ(adapter_->LastAssocRsp[26], 17);
    EXPECT_EQ(ap_->AuthLog().authFrames, 0u) << "no third frame went out";
    port_->AuthMachine.CurrState = AuthStateIdle;
    port_->AssocStateMachine.CurrState = AssocStateIdle;
    port_->CntlMachine.CurrState = 0;
}

// A successful answer at sequence 2 for another algorithm than the one
// asked for (shared key or fast transition for open, open for a fast
// transition) does not end the exchange; the answer for the algorithm
// asked for does.
TEST_P(AuthAssocE2e, SequenceTwoAnswerForAnotherAlgorithmIsDropped) {
    MakeAp(sim::ApSecurity::Open, {});
    JoinedTarget(AUTH_OPEN, CIPHER_NONE);
    port_->CntlMachine.CurrState = CntlStateWaitStart;  // takes no result
    auto send = [&](std::vector<uint8_t> body) {
        std::vector<uint8_t> f = {0xB0, 0, 0, 0};
        f.reserve(24 + body.size());
        f.insert(f.end(), sta_.begin(), sta_.end());
        f.insert(f.end(), kAp.begin(), kAp.end());
        f.insert(f.end(), kAp.begin(), kAp.end());
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), body.begin(), body.end());
        sim::AirFrame a;
        a.channel = channel_;
        a.rate = sim::ManagementRate(channel_.band);
        a.mpdu = std::move(f);
        air_.Send(std::move(a), &air_);
    };
    struct Case {
        uint16_t asked, answered;
    };
    for (const Case c : {Case{AUTH_ALG_OPEN, AUTH_ALG_SHARED_KEY}, Case{AUTH_ALG_OPEN, AUTH_ALG_FT},
                         Case{AUTH_ALG_FT, AUTH_ALG_OPEN}}) {
        SCOPED_TRACE(c.answered);
        ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] {
            adapter_->ConnectAttempt.AuthAlgorithm = c.asked;
            port_->AuthMachine.CurrState = AuthStateWaitSeq2;
            PlatformArmTimer(port_, &port_->AuthTimer, 60'000);
        }));
        send({static_cast<uint8_t>(c.answered), 0, 2, 0, 0, 0});
        // A marker the machine takes in its state: an answer with a
        // refusal for the algorithm asked for ends the exchange.
        send({static_cast<uint8_t>(c.asked), 0, 2, 0, 1, 0});
        ASSERT_TRUE(WaitFor([&] { return port_->AuthMachine.CurrState == AuthStateIdle; }));
        EXPECT_EQ(port_->FtAuthenticated, 0);
        EXPECT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] {
            EXPECT_EQ(adapter_->FailBssTab.Entries[0].AuthFailCount, 1u)
                << "the refusal, not the other algorithm's success, ended it";
            adapter_->FailBssTab = FailBssTable{};
        }));
    }
    PlatformCancelTimer(&port_->AuthTimer, nullptr);
    port_->CntlMachine.CurrState = 0;
}

// Fast transition: the OS's association parameters for the target give the
// mobility domain and fast-transition elements and the PMK-R0 name; the
// first frame carries the RSN element with that name, then both elements;
// the AP's answer is kept for the reassociation and the machine waits for
// the OS's parameters. Without the mobility domain element nothing goes out.
TEST_P(AuthAssocE2e, FastTransitionKeepsBothBodies) {
    sim::ApAuthConfig config;
    config.fastTransition = true;
    MakeAp(sim::ApSecurity::Wpa2Psk, config);
    JoinedTarget(AUTH_RSNA_PSK, CIPHER_CCMP, 0x0011);
    port_->CntlMachine.CurrState = CntlStateWaitStart;  // takes no result

    const uint8_t prefix[FT_RSN_PREFIX_LEN] = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F,
                                               0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 0, 0, 0, 0};
    std::memcpy(port_->FtRsnPrefix, prefix, sizeof(prefix));
    uint8_t mdie[] = {54, 3, 0x34, 0x12, 0x01};
    uint8_t fte[] = {55, 2, 0, 0};
    os::wdi::WdiBssidEntryParameters entry{};
    std::copy(kAp.begin(), kAp.end(), entry.Bssid);
    entry.Presence = os::wdi::WDI_BSSID_ENTRY_FT_REASSOC_PRESENT;
    entry.FtReassoc.Presence = os::wdi::WDI_FT_REASSOC_MDE_PRESENT |
                               os::wdi::WDI_FT_REASSOC_FTE_PRESENT |
                               os::wdi::WDI_FT_REASSOC_PMKR0NAME_PRESENT;
    entry.FtReassoc.Mde = {sizeof(mdie), mdie};
    entry.FtReassoc.Fte = {sizeof(fte), fte};
    std::fill(std::begin(entry.FtReassoc.PmkR0Name), std::end(entry.FtReassoc.PmkR0Name), 0x42);
    os::wdi::WdiAssociationParameters params{};
    params.Presence = 1;
    params.BssidEntries = {1, &entry};
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ASSOCIATION_PARAMETERS, WdiMessageHeader{},
                                os::wdi::kWdiMsgSetAssociationParameters, &params)
                  .Status,
              STATUS_SUCCESS);
    port_->FtInUse = 1;
    AuthReqBody req{};
    std::memcpy(req.Addr, kAp.data(), 6);
    req.Alg = AUTH_ALG_FT;
    req.Timeout = AUTH_TIMEOUT_MS;
    ASSERT_TRUE(MlmeEnqueue(adapter_, port_, AUTH_STATE_MACHINE, AuthMsgRequest, sizeof(req), 0, &req));
    ASSERT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] { return port_->FtAuthenticated == 1; }));
    EXPECT_EQ(port_->AuthMachine.CurrState, AuthStateWaitSeq2);
    // Request body: fixed fields, RSN of length 38 with the OS's PMK-R0
    // name, then the OS's MDE and FTE.
    ASSERT_EQ(port_->FtSavedAuthReq.Length, 6u + 40u + sizeof(mdie) + sizeof(fte));
    const uint8_t* body = port_->FtSavedAuthReq.Data;
    EXPECT_EQ(body[6], 48);
    EXPECT_EQ(body[7], 38);
    EXPECT_EQ(body[6 + 2 + 20], 1);  // PMKID count
    EXPECT_EQ(std::vector<uint8_t>(body + 6 + 24, body + 6 + 40), std::vector<uint8_t>(16, 0x42));
    EXPECT_EQ(std::vector<uint8_t>(body + 46, body + 46 + sizeof(mdie)),
              std::vector<uint8_t>(mdie, mdie + sizeof(mdie)));
    EXPECT_EQ(std::vector<uint8_t>(body + 46 + sizeof(mdie), body + 46 + sizeof(mdie) + sizeof(fte)),
              std::vector<uint8_t>(fte, fte + sizeof(fte)));
    EXPECT_GE(port_->FtSavedAuthRsp.Length, 6u + 40u);
    EXPECT_EQ(ap_->AuthLog().lastAuthStatus, 0);
    MlmeFreeBlob(&port_->FtMdie);
    MlmeFreeBlob(&port_->FtIe);

    // No mobility domain element: refused before any frame.
    const uint32_t framesBefore = ap_->AuthLog().authFrames;
    os::Clock::AdvanceMs(AUTH_TIMEOUT_MS);
    ASSERT_TRUE(WaitFor([&] { return port_->AuthMachine.CurrState == AuthStateIdle; }));
    ASSERT_TRUE(MlmeEnqueue(adapter_, port_, AUTH_STATE_MACHINE, AuthMsgRequest, sizeof(req), 0, &req));
    ASSERT_TRUE(WaitFor([&] { return MlmeQueueIsEmpty(&adapter_->Mlme) &&
                                     adapter_->Mlme.HandlerRunning.load() == 0; }));
    EXPECT_EQ(port_->AuthMachine.CurrState, AuthStateIdle);
    EXPECT_EQ(ap_->AuthLog().authFrames, framesBefore);
    port_->CntlMachine.CurrState = 0;
}

// SAE over the air: connection control, with a full SAE to run, asks the OS
// for a commit; the OS's commit and confirm reach the access point through
// the SAE machine, the access point's commit and confirm come back to the
// OS through the device's receive path, and the OS's verdict lets the
// association follow, which the access point accepts with the SAE AKM.
TEST_P(AuthAssocE2e, SaeAuthenticationOverTheAirLeadsToTheAssociation) {
    MakeAp(sim::ApSecurity::Wpa3Sae);
    JoinedTarget(AUTH_WPA3_SAE, CIPHER_CCMP, 0x0011);
    port_->SaeAuth.store(1);  // what the connect task leaves for an SAE network
    port_->FullSae = 1;
    port_->TryPmkid = 0;
    host_.ClearIndications();
    air_.ClearCapture();

    struct Sae {
        uint32_t type = 0xFF;
        std::vector<uint8_t> commit, confirm;
        bool peerIsAp = false;
    };
    auto next = [&](Sae* out) {
        return WaitFor([&] {
            auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED);
            if (!ind.has_value()) return false;
            os::wdi::WdiSaeIndication rec{};
            EXPECT_EQ(os::wdi::TlvParse(os::wdi::kWdiMsgSaeIndication, ind->Payload, nullptr, &rec,
                                        sizeof(rec)),
                      STATUS_SUCCESS);
            auto bytes = [](const os::wdi::TlvArray& a) {
                const auto* b = static_cast<const uint8_t*>(a.Elements);
                return b == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(b, b + a.Count);
            };
            out->type = rec.IndicationType;
            out->commit = bytes(rec.CommitResponse);
            out->confirm = bytes(rec.ConfirmResponse);
            out->peerIsAp = std::memcmp(rec.PeerAddress, kAp.data(), 6) == 0;
            os::wdi::TlvCleanup(os::wdi::kWdiMsgSaeIndication, &rec);
            return true;
        });
    };
    auto send = [&](const os::wdi::WdiSaeParameters& p) {
        WdiMessageHeader header{};
        return host_.SendMessage(OID_WDI_SET_SAE_AUTH_PARAMS, header,
                                 os::wdi::kWdiMsgSetSaeParameters, &p)
            .Status;
    };
    os::wdi::WdiSaeParameters p{};
    std::copy(kAp.begin(), kAp.end(), p.PeerAddress);

    PostJoinResult();
    Sae ind;
    ASSERT_TRUE(next(&ind));
    EXPECT_EQ(ind.type, WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED);
    EXPECT_TRUE(ind.peerIsAp);

    std::vector<uint8_t> scalar(32, 0x5C), element(64, 0xE1), confirm(32, 0xCF);
    p.RequestType = SAE_REQUEST_COMMIT;
    p.FiniteCyclicGroup = 19;
    p.Scalar = {static_cast<uint32_t>(scalar.size()), scalar.data()};
    p.Element = {static_cast<uint32_t>(element.size()), element.data()};
    p.Presence = os::wdi::WDI_SAE_GROUP_PRESENT | os::wdi::WDI_SAE_SCALAR_PRESENT |
                 os::wdi::WDI_SAE_ELEMENT_PRESENT;
    ASSERT_EQ(send(p), STATUS_SUCCESS);
    ASSERT_TRUE(next(&ind));
    EXPECT_EQ(ind.type, WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE);
    ASSERT_EQ(ind.commit.size(), 8u + 32 + 64);
    EXPECT_EQ(ind.commit[8], 0xA1);  // the access point's own scalar
    sim::ApSaeLog log = ap_->Sae().Log();
    EXPECT_EQ(log.commits, 1u);
    EXPECT_TRUE(log.framingErrors.empty()) << log.framingErrors.front();
    EXPECT_EQ(log.lastScalar, scalar);

    p = {};
    std::copy(kAp.begin(), kAp.end(), p.PeerAddress);
    p.RequestType = SAE_REQUEST_CONFIRM;
    p.SendConfirm = 1;
    p.Confirm = {static_cast<uint32_t>(confirm.size()), confirm.data()};
    p.Presence = os::wdi::WDI_SAE_SEND_CONFIRM_PRESENT | os::wdi::WDI_SAE_CONFIRM_PRESENT;
    ASSERT_EQ(send(p), STATUS_SUCCESS);
    ASSERT_TRUE(next(&ind));
    EXPECT_EQ(ind.type, WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE);
    EXPECT_EQ(ind.confirm.size(), 8u + 32);
    EXPECT_EQ(ap_->Sae().Log().lastConfirm, confirm);

    // The OS found the access point's confirm good: association follows.
    p = {};
    std::copy(kAp.begin(), kAp.end(), p.PeerAddress);
    p.RequestType = SAE_REQUEST_FAILURE;
    p.Status = 0;
    p.Presence = os::wdi::WDI_SAE_STATUS_PRESENT;
    ASSERT_EQ(send(p), STATUS_SUCCESS);
    ASSERT_TRUE(WaitAssocAnswered());
    ASSERT_TRUE(WaitFor([&] { return port_->CntlMachine.CurrState == 0; }));
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);
    EXPECT_EQ(ap_->AuthLog().authFrames, 0u);  // no open authentication on the way
    EXPECT_NE(port_->PortFlags.load() & PORT_FLAG_AP_ASSOC_ACCEPTED, 0u);
    EXPECT_EQ(port_->SaeMachine.CurrState, SaeStateIdle);

    const auto lines = tsharkcheck::Fields(
        air_, "saeconnect", {"wlan.fc.type_subtype", "wlan.fixed.auth.alg", "wlan.fixed.auth_seq",
                             "wlan.rsn.akms.type"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    ASSERT_EQ(lines->size(), 6u);  // commit, commit, confirm, confirm, request, response
    for (size_t i = 0; i < 4; ++i) {
        const auto f = Split((*lines)[i]);
        ASSERT_EQ(f.size(), 5u) << (*lines)[i];
        EXPECT_EQ(std::stoi(f[0], nullptr, 0), 11) << (*lines)[i];
        EXPECT_EQ(f[1], "3") << (*lines)[i];
        EXPECT_EQ(std::stoi(f[2], nullptr, 0), i < 2 ? 1 : 2) << (*lines)[i];
        EXPECT_EQ(f[4], "") << "malformed: " << (*lines)[i];
    }
    const auto request = Split((*lines)[4]);
    EXPECT_EQ(std::stoi(request[0], nullptr, 0), 0);
    EXPECT_EQ(request[3], "8");
    EXPECT_EQ(request[4], "") << "malformed: " << (*lines)[4];
}

namespace {

// One line per frame that passes the display filter, its fields separated
// by tabs and repeated values by ';' (none when tshark is absent).
std::optional<std::vector<std::vector<std::string>>> Dissect(const sim::Air& air,
                                                             const std::string& tag,
                                                             const std::string& filter,
                                                             const std::vector<std::string>& fields) {
    std::string options = "-Y '" + filter + "' -T fields -E separator=/t -E aggregator=';'";
    for (const auto& f : fields) options += " -e " + f;
    const auto captured = tsharkcheck::OnCapture(air, tag, options);
    if (!captured.has_value()) return std::nullopt;
    const std::string& out = *captured;
    std::vector<std::vector<std::string>> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> f;
        size_t at = start;
        for (size_t i = start; i <= end; ++i) {
            if (i == end || out[i] == '\t') {
                f.push_back(out.substr(at, i - at));
                at = i + 1;
            }
        }
        lines.push_back(std::move(f));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Every security mode the station connects with gives an association
// request that the access point's own parser takes (it answers with the
// refusal it was told to give only after its SSID, rate and RSN checks
// passed) and that tshark dissects without a malformed frame, warning or
// error, with the suites, PMKID count and group management suite of the
// mode.
TEST_P(AuthAssocE2e, EverySecurityModeBuildsARequestThatDissectsClean) {
    static constexpr uint16_t kApBusy = 17;
    static const uint8_t kPmkid[16] = {0x50, 0x4D, 0x4B, 0x49, 0x44, 1, 2, 3,
                                       4,    5,    6,    7,    8,    9, 10, 11};
    uint8_t mdie[] = {54, 3, 0x34, 0x12, 0x01};
    std::vector<uint8_t> oweDh = {255, 35, 32, 19, 0};
    oweDh.resize(2 + 35, 0x0E);
    struct Mode {
        const char* name;
        sim::ApSecurity ap;
        uint32_t auth, pairwise, group;
        uint16_t capability;
        bool pmkid, pmf, sha256, ft, owe;
        // Expected, as tshark prints them ("" for absent).
        const char* privacy;
        const char* wpa;  // WPA element: multicast, unicast, AKM
        const char* rsn;  // RSN element: group, pairwise, AKM, PMKID count, group management
    };
    const Mode modes[] = {
        {"open", sim::ApSecurity::Open, AUTH_OPEN, CIPHER_NONE, CIPHER_NONE, 0x0001,
         false, false, false, false, false, "0", "//", "////"},
        {"wep", sim::ApSecurity::Open, AUTH_OPEN, CIPHER_WEP40, CIPHER_WEP40, 0x0011,
         false, false, false, false, false, "1", "//", "////"},
        {"wpa-psk", sim::ApSecurity::Open, AUTH_WPA_PSK, CIPHER_TKIP, CIPHER_TKIP, 0x0011,
         false, false, false, false, false, "1", "2/2/2", "////"},
        {"wpa2-psk", sim::ApSecurity::Wpa2Psk, AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, 0x0011,
         false, false, false, false, false, "1", "//", "4/4/2/0/"},
        {"wpa2-psk-pmkid", sim::ApSecurity::Wpa2Psk, AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP,
         0x0011, true, false, false, false, false, "1", "//", "4/4/2/1/"},
        {"psk-pmf-bip", sim::ApSecurity::Wpa2Psk, AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, 0x0011,
         false, true, true, false, false, "1", "//", "4/4/6/0/6"},
        {"sae", sim::ApSecurity::Wpa3Sae, AUTH_WPA3_SAE, CIPHER_CCMP, CIPHER_CCMP, 0x0011,
         false, true, false, false, false, "1", "//", "4/4/8/0/6"},
        {"owe", sim::ApSecurity::Open, AUTH_OWE, CIPHER_CCMP, CIPHER_CCMP, 0x0011,
         false, true, false, false, true, "1", "//", "4/4/18/0/6"},
        {"suite-b-192", sim::ApSecurity::Open, AUTH_WPA3_192, CIPHER_GCMP256, CIPHER_GCMP256,
         0x0011, false, true, false, false, false, "1", "//", "9/9/12/0/12"},
        {"ft-psk", sim::ApSecurity::Wpa2Psk, AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, 0x0011,
         false, false, false, true, false, "1", "//", "4/4/4/0/"},
    };
    port_->CntlMachine.CurrState = CntlStateWaitStart;  // takes no result
    air_.ClearCapture();
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        sim::ApAuthConfig config;
        config.assocStatus = kApBusy;
        config.fastTransition = m.ft;
        MakeAp(m.ap, config);
        JoinedTarget(m.auth, m.pairwise, m.capability);
        port_->GroupCipher = m.group;
        port_->OwnRsnCapabilities = m.pmf ? 0x0080 : 0;
        port_->ApRsnCapabilities = m.pmf ? 0x0080 : 0;
        port_->ApSha256Akm = m.sha256 ? 1 : 0;
        adapter_->PmkidCount = m.pmkid ? 1 : 0;
        std::memcpy(adapter_->PmkidTable[0].Bssid, kAp.data(), 6);
        std::memcpy(adapter_->PmkidTable[0].Pmkid, kPmkid, 16);
        adapter_->PmkidValid[0] = m.pmkid ? 1 : 0;
        port_->FtInUse = m.ft ? 1 : 0;
        port_->FtMdie = m.ft ? MlmeBlob{mdie, sizeof(mdie)} : MlmeBlob{};
        port_->OweDhIe = m.owe ? oweDh.data() : nullptr;
        port_->OweDhIeLen = m.owe ? static_cast<uint32_t>(oweDh.size()) : 0;

        adapter_->LastAssocRspLen = 0;
        AssocReqBody req{};
        std::memcpy(req.Addr, kAp.data(), 6);
        req.CapabilityInfo = m.capability;
        req.ListenInterval = 10;
        req.Timeout = 250;
        ASSERT_TRUE(MlmeEnqueue(adapter_, port_, ASSOC_STATE_MACHINE, AssocMsgRequest, sizeof(req),
                                0, &req));
        // The machine has taken the answer before the next request comes.
        EXPECT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] {
            return adapter_->LastAssocRspLen != 0 &&
                   port_->AssocStateMachine.CurrState == AssocStateIdle;
        }));
        EXPECT_EQ(ap_->AuthLog().lastAssocStatus, kApBusy) << "the AP's parser refused it";
        EXPECT_LE(adapter_->LastAssocReqLen, MAX_MLME_MSG_LEN);
        port_->FtMdie = {};
        port_->FtInUse = 0;
        port_->OweDhIe = nullptr;
        port_->OweDhIeLen = 0;
        ap_.reset();
    }
    adapter_->PmkidCount = 0;
    port_->CntlMachine.CurrState = 0;

    const auto requests = Dissect(
        air_, "secmodes", "wlan.fc.type_subtype == 0",
        {"wlan.fixed.capabilities.privacy", "wlan.wfa.ie.wpa.mcs.type", "wlan.wfa.ie.wpa.ucs.type",
         "wlan.wfa.ie.wpa.type" /* the WPA AKM type, so named by tshark */, "wlan.rsn.gcs.type", "wlan.rsn.pcs.type",
         "wlan.rsn.akms.type", "wlan.rsn.pmkid.count", "wlan.rsn.gmcs.type"});
    if (!requests.has_value()) GTEST_SKIP() << "tshark not installed";
    ASSERT_EQ(requests->size(), std::size(modes));
    for (size_t i = 0; i < std::size(modes); ++i) {
        const Mode& m = modes[i];
        const auto& f = (*requests)[i];
        ASSERT_EQ(f.size(), 9u) << m.name;
        EXPECT_EQ(f[0] == "1" || f[0] == "True" ? "1" : "0", std::string(m.privacy)) << m.name;
        EXPECT_EQ(f[1] + "/" + f[2] + "/" + f[3], m.wpa) << m.name;
        EXPECT_EQ(f[4] + "/" + f[5] + "/" + f[6] + "/" + f[7] + "/" + f[8], m.rsn) << m.name;
    }
    const auto dirty = Dissect(air_, "secmodes_clean",
                               "wlan.fc.type_subtype == 0 && (_ws.malformed || "
                               "_ws.expert.severity >= \"warning\")",
                               {"frame.number", "_ws.expert.message"});
    ASSERT_TRUE(dirty.has_value());
    for (const auto& f : *dirty) ADD_FAILURE() << "request not clean: frame " << f[0] << ": " << f[1];
}

// The older generation in the legacy format, Kestrel in the unified one.
INSTANTIATE_TEST_SUITE_P(, AuthAssocE2e, ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return info.param == 0x3A45 ? "Kestrel" : "Wren"; });
