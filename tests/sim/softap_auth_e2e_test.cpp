// Simulated client stations authenticate with the adapter's access point
// over the air: open system (status 0 on the air, an entry and a firmware
// station record), shared key with the challenge (its WEP-encrypted third
// frame decrypts in tshark with the key; a wrong key gets status 15 and
// leaves no entry), and challenges that are not predictable.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "driver/Common/ap/apmain.h"
#include "sim/air/station.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::SoftApWorld;

const std::vector<uint8_t> kWepKey = {0x0B, 0xAD, 0xC0, 0xFF, 0xEE};

class SoftApAuthTest : public SoftApWorld<uint16_t> {
  protected:
    void DropAccessPoints() override { stations_.clear(); }

    sim::AirChannel ApChannel() const { return sim::MakeChannel(sim::AirBand::Band2G4, 6); }

    void StartOn6(uint32_t auth, uint32_t cipher) {
        os::wdi::ApStartSettings s;
        s.ssid = "qvo-auth";
        s.channel = 6;
        s.band = 1;
        s.auth = auth;
        s.unicastCipher = s.multicastCipher = cipher;
        ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
    }
    sim::Station& NewStation(uint8_t last) {
        const sim::Mac address = {0x02, 0x5C, 0x00, 0x00, 0x00, last};
        stations_.push_back(std::make_unique<sim::Station>(air_, address, ApChannel()));
        return *stations_.back();
    }
    // Runs the clock until the station's exchange ended.
    void AwaitAuth(sim::Station& sta) {
        EXPECT_TRUE(AdvanceUntil(
            [&] { return sta.AuthState() != sim::Station::State::Authenticating; }, 500))
            << "no authentication answer";
    }
    const MacTableEntry* EntryOf(const sim::Station& sta) {
        return MacTableLookup(adapter_, go_, sta.Address().data());
    }
    bool FirmwareKnows(const sim::Station& sta) {
        for (const auto& [wlan, rec] : slot_->Fw().Tables().staRecs) {
            const auto it = rec.blobs.find("address");
            if (it != rec.blobs.end() &&
                std::equal(it->second.begin(), it->second.end(), sta.Address().begin())) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::unique_ptr<sim::Station>> stations_;
};

TEST_P(SoftApAuthTest, ScanFindsTheApAndOpenSystemAuthenticates) {
    StartOn6(os::wdi::WDI_AUTH_OPEN, os::wdi::WDI_CIPHER_NONE);
    sim::Station& sta = NewStation(1);
    sta.Scan();
    AdvanceUntil([&] { return !sta.ScanResults().empty(); }, 400);
    const auto found = sta.ScanResults();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].bssid, bssid_);
    EXPECT_EQ(found[0].ssid, "qvo-auth");

    sta.Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
    AwaitAuth(sta);
    EXPECT_EQ(sta.AuthState(), sim::Station::State::Authenticated);
    EXPECT_EQ(sta.AuthStatus(), 0);
    Settle();
    const MacTableEntry* e = EntryOf(sta);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->PeerState, 2u);
    EXPECT_EQ(e->AuthProgress, 1u);
    EXPECT_TRUE(FirmwareKnows(sta));

    // A shared-key request to an open access point is refused (13).
    sim::Station& other = NewStation(2);
    other.Authenticate(bssid_, sim::Station::AuthAlgorithm::SharedKey, kWepKey);
    AwaitAuth(other);
    EXPECT_EQ(other.AuthStatus(), 13);
    EXPECT_EQ(EntryOf(other), nullptr);

    // Stop AP takes the client out of the driver and the firmware.
    ASSERT_EQ(StopAp(), STATUS_SUCCESS);
    EXPECT_EQ(EntryOf(sta), nullptr);
    EXPECT_FALSE(FirmwareKnows(sta));
}

TEST_P(SoftApAuthTest, SharedKeyChallengeDecryptsInTsharkAndAWrongKeyIsRefused) {
    ASSERT_EQ(os::wdi::SendApWepDefaultKey(host_, simtest::kGoPort, 0, kWepKey), STATUS_SUCCESS);
    StartOn6(os::wdi::WDI_AUTH_SHARED_KEY, os::wdi::WDI_CIPHER_WEP);
    air_.ClearCapture();

    sim::Station& good = NewStation(1);
    good.Authenticate(bssid_, sim::Station::AuthAlgorithm::SharedKey, kWepKey);
    AwaitAuth(good);
    EXPECT_EQ(good.AuthStatus(), 0);
    Settle();
    const MacTableEntry* e = EntryOf(good);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->AuthProgress, 2u);
    EXPECT_TRUE(FirmwareKnows(good));

    sim::Station& bad = NewStation(2);
    bad.Authenticate(bssid_, sim::Station::AuthAlgorithm::SharedKey, {1, 2, 3, 4, 5});
    AwaitAuth(bad);
    EXPECT_EQ(bad.AuthStatus(), 15);
    Settle();
    EXPECT_EQ(EntryOf(bad), nullptr);
    EXPECT_FALSE(FirmwareKnows(bad));

    // An open-system request to a shared-key access point is refused (13).
    sim::Station& open = NewStation(3);
    open.Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
    AwaitAuth(open);
    EXPECT_EQ(open.AuthStatus(), 13);

    // tshark, given the WEP key, decrypts the good station's third frame
    // with a correct ICV and reads the challenge the access point sent.
    const auto lines = tsharkcheck::OnCapture(
        air_, "softap-wep",
        "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"0badc0ffee\"' "
        "-Y 'wlan.fc.type_subtype == 0x000b' -T fields -E separator=, -e wlan.sa "
        "-e wlan.fixed.auth_seq -e wlan.fixed.status_code -e wlan.tag.challenge_text "
        "-e _ws.malformed");
    if (lines.has_value()) {
        std::string sent, echoed;
        std::istringstream in(*lines);
        std::string line;
        const std::string goodSa = "02:5c:00:00:00:01";
        while (std::getline(in, line)) {
            const auto f = tsharkcheck::Split(line);
            ASSERT_EQ(f.size(), 5u) << line;
            EXPECT_EQ(f[4], "") << "malformed: " << line;
            if (f[1] == "0x0002" && sent.empty()) sent = f[3];
            // Read at all only when the key decrypted it with a good ICV.
            if (f[0] == goodSa && f[1] == "0x0003") echoed = f[3];
            // The wrong key's third frame stays unreadable; its answer is 15.
            if (f[0] == "02:5c:00:00:00:02" && f[1] != "0x0001") {
                EXPECT_EQ(f[1], "") << line;
            }
        }
        sent.erase(std::remove(sent.begin(), sent.end(), ':'), sent.end());
        echoed.erase(std::remove(echoed.begin(), echoed.end(), ':'), echoed.end());
        EXPECT_EQ(sent.size(), 256u) << "challenge text of 128 bytes";
        EXPECT_EQ(echoed, sent);
    }
}

TEST_P(SoftApAuthTest, EachChallengeIsFreshFromTheRandomSource) {
    ASSERT_EQ(os::wdi::SendApWepDefaultKey(host_, simtest::kGoPort, 0, kWepKey), STATUS_SUCCESS);
    StartOn6(os::wdi::WDI_AUTH_SHARED_KEY, os::wdi::WDI_CIPHER_WEP);
    std::vector<std::vector<uint8_t>> challenges;
    for (uint8_t i = 1; i <= 3; ++i) {
        sim::Station& sta = NewStation(i);
        sta.Authenticate(bssid_, sim::Station::AuthAlgorithm::SharedKey, kWepKey);
        AwaitAuth(sta);
        EXPECT_EQ(sta.AuthStatus(), 0);
        for (const auto& e : sta.Log()) {
            if (!e.sent && e.subtype == 11 && e.mpdu.size() >= 24 + 6 + 130) {
                challenges.emplace_back(e.mpdu.begin() + 32, e.mpdu.begin() + 160);
            }
        }
    }
    ASSERT_EQ(challenges.size(), 3u);
    EXPECT_NE(challenges[0], challenges[1]);
    EXPECT_NE(challenges[1], challenges[2]);
    EXPECT_NE(challenges[0], std::vector<uint8_t>(128, 0));
}

INSTANTIATE_TEST_SUITE_P(Chips, SoftApAuthTest, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
