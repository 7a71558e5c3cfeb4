// The association request for every security mode the station offers:
// built within its MLME block, with the RSN suites the mode asks for, and
// dissected by tshark without a malformed or expert error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeassoc_frame.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

constexpr uint8_t kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kExpertError = 0x00800000;

struct Mode {
    const char* name;
    uint32_t auth;
    uint32_t pairwise;
    uint32_t group;
    bool pmf = false;
    bool pmkid = false;
    bool ft = false;
    bool owe = false;
    // What tshark reads of the RSN element ("" when there is none).
    std::string akm = "", pcs = "", gcs = "", pmkidCount = "", gmcs = "";
};

class AssocRequestBase : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        port_ = CreatePort0();
        port_->MacAddress[0] = 0x02;
        port_->MacAddress[5] = 0x01;
        ConnectAttempt& a = adapter_->ConnectAttempt;
        std::memcpy(a.TargetBssid, kAp, 6);
        std::memcpy(a.DesiredSsid, "modes", 5);
        a.DesiredSsidLen = 5;
        a.TargetChannel = 36;
        a.TargetBand = BAND_5G;
        static constexpr uint8_t kRates[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        std::memcpy(adapter_->TargetBssCaps.SupRate, kRates, sizeof(kRates));
        adapter_->TargetBssCaps.SupRateLen = sizeof(kRates);
    }
    void TearDown() override {
        port_->FtMdie = {};  // test-owned bytes
        AdapterFixture::TearDown();
    }
    PortContext* port_ = nullptr;
    uint8_t mdie_[5] = {54, 3, 0x34, 0x12, 0x01};
    uint8_t oweDh_[37] = {255, 35, 32, 19, 0};
};

class AssocRequest : public AssocRequestBase, public ::testing::WithParamInterface<Mode> {};
class AssocRequestOsElements : public AssocRequestBase {};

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

}  // namespace

TEST_P(AssocRequest, BuiltWithinItsBlockAndDissectedClean) {
    const Mode& m = GetParam();
    port_->Cipher.AuthAlgorithm = m.auth;
    port_->Cipher.UnicastCipher = m.pairwise;
    port_->PairwiseCipher = m.pairwise;
    port_->GroupCipher = m.group;
    if (m.pmf) {
        port_->OwnRsnCapabilities = 0x80;
        port_->ApRsnCapabilities = 0x80;
        port_->ApSha256Akm = 1;
    }
    if (m.pmkid) {
        port_->AssocParamsPmkidCount = 1;
        std::memcpy(port_->AssocParamsPmkids[0].Bssid, kAp, 6);
        std::memset(port_->AssocParamsPmkids[0].Pmkid, 0xA5, 16);
        port_->AssocParamsPmkids[0].Used = 1;
    }
    if (m.ft) {
        port_->FtInUse = 1;
        port_->FtMdie = {mdie_, sizeof(mdie_)};
    }
    if (m.owe) {
        port_->OweDhIe = oweDh_;
        port_->OweDhIeLen = sizeof(oweDh_);
    }
    std::vector<uint8_t> block(MAX_MLME_MSG_LEN);
    uint32_t length = 0;
    ASSERT_GT(MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0011, kAp, 1, block, &length), 0u);
    ASSERT_LE(length, MAX_MLME_MSG_LEN);
    EXPECT_EQ(adapter_->LastAssocReqLen, length);
    block.resize(length);

    sim::Air air;
    sim::AirFrame f;
    f.channel = sim::MakeChannel(sim::AirBand::Band5G, 36);
    f.rate = sim::ManagementRate(sim::AirBand::Band5G);
    f.mpdu = block;
    air.Send(std::move(f));
    const auto lines = tsharkcheck::Fields(
        air, std::string("assocreq_") + m.name,
        {"wlan.rsn.akms.type", "wlan.rsn.pcs.type", "wlan.rsn.gcs.type", "wlan.rsn.pmkid.count",
         "wlan.rsn.gmcs.type", "_ws.expert.severity"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    ASSERT_EQ(lines->size(), 1u);
    const auto fields = Split((*lines)[0]);
    ASSERT_EQ(fields.size(), 7u) << (*lines)[0];
    EXPECT_EQ(fields[0], m.akm);
    EXPECT_EQ(fields[1], m.pcs);
    EXPECT_EQ(fields[2], m.gcs);
    EXPECT_EQ(fields[3], m.pmkidCount);
    EXPECT_EQ(fields[4], m.gmcs);
    EXPECT_EQ(fields[5].find(std::to_string(kExpertError)), std::string::npos) << (*lines)[0];
    EXPECT_EQ(fields[6], "") << "malformed";
}

INSTANTIATE_TEST_SUITE_P(
    , AssocRequest,
    ::testing::Values(
        Mode{"Open", AUTH_OPEN, CIPHER_NONE, CIPHER_NONE, false, false, false, false, "", "", "", "", ""},
        Mode{"Wep", AUTH_SHARED_KEY, CIPHER_WEP40, CIPHER_WEP40, false, false, false, false, "", "", "", "", ""},
        Mode{"WpaPsk", AUTH_WPA_PSK, CIPHER_TKIP, CIPHER_TKIP, false, false, false, false, "", "", "", "", ""},
        Mode{"Wpa2Psk", AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, false, false, false, false, "2",
             "4", "4", "0", ""},
        Mode{"Wpa2WithPmkid", AUTH_RSNA, CIPHER_CCMP, CIPHER_CCMP, false, true, false, false, "1",
             "4", "4", "1", ""},
        Mode{"PskPmfBip", AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, true, false, false, false, "6",
             "4", "4", "0", "6"},
        Mode{"Sae", AUTH_WPA3_SAE, CIPHER_CCMP, CIPHER_CCMP, true, false, false, false, "8", "4",
             "4", "0", "6"},
        Mode{"Owe", AUTH_OWE, CIPHER_CCMP, CIPHER_CCMP, false, false, false, true, "18", "4", "4",
             "0", ""},
        Mode{"Suite192", AUTH_WPA3_192, CIPHER_GCMP256, CIPHER_GCMP256, false, false, false, false,
             "12", "9", "9", "0", "12"},
        Mode{"FastTransition", AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, false, false, true, false,
             "3", "4", "4", "0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Elements the OS hands over go in whole or not at all: a set that would
// not fit behind the built elements is left out and the frame stays within
// its block; one that fits is carried as it is.
TEST_F(AssocRequestOsElements, ThoseThatDoNotFitAreLeftOut) {
    port_->Cipher.AuthAlgorithm = AUTH_OPEN;
    std::vector<uint8_t> big(MAX_MLME_MSG_LEN - 40, 0);
    big[0] = 221;
    big[1] = 255;
    port_->ExtraAssocIes = big.data();
    port_->ExtraAssocIesLen = static_cast<uint32_t>(big.size());
    std::vector<uint8_t> block(MAX_MLME_MSG_LEN);
    uint32_t length = 0;
    MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0001, kAp, 1, block, &length);
    ASSERT_GT(length, 0u);
    EXPECT_LT(length, 200u);

    const uint8_t small[] = {221, 4, 0x00, 0x11, 0x22, 0x01};
    port_->ExtraAssocIes = const_cast<uint8_t*>(small);
    port_->ExtraAssocIesLen = sizeof(small);
    uint32_t withSmall = 0;
    MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0001, kAp, 1, block, &withSmall);
    EXPECT_EQ(withSmall, length + sizeof(small));
    EXPECT_EQ(0, std::memcmp(block.data() + length, small, sizeof(small)));
    port_->ExtraAssocIes = nullptr;
    port_->ExtraAssocIesLen = 0;
}
