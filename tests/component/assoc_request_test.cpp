// The association request for every security mode the station offers:
// built within its MLME block, with the RSN suites the mode asks for, and
// dissected by tshark without a malformed or expert error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeassoc_frame.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlmeconnect_steps.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "os/wdi/tlv.h"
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

using tsharkcheck::Split;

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
        adapter_->PmkidCount = 1;
        std::memcpy(adapter_->PmkidTable[0].Bssid, kAp, 6);
        std::memset(adapter_->PmkidTable[0].Pmkid, 0xA5, 16);
        adapter_->PmkidValid[0] = 1;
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
        // Fast transition names the FT AKM of the network's own key
        // management: FT-PSK for PSK, FT-802.1X otherwise.
        Mode{"FastTransition", AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, false, false, true, false,
             "4", "4", "4", "0", ""},
        Mode{"FastTransition8021X", AUTH_RSNA, CIPHER_CCMP, CIPHER_CCMP, false, false, true, false,
             "3", "4", "4", "0", ""},
        Mode{"Wpa2PskWithPmkid", AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, false, true, false,
             false, "2", "4", "4", "1", ""}),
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

// What the OS's connect request carries reaches the request: its extra
// elements, its OWE element on an OWE network and, for a candidate whose
// beacon names the mobility domain the OS gave, the OS's mobility domain
// element (taken over at the join) with the fast-transition AKM.
TEST_F(AssocRequestOsElements, ConnectRequestElementsReachTheRequest) {
    struct Case {
        const char* name;
        uint32_t auth;
        bool ft;
        bool owe;
    };
    const uint8_t extra[] = {221, 4, 0x00, 0x11, 0x22, 0x07};
    uint8_t mde[] = {54, 3, 0x34, 0x12, 0x01};
    adapter_->Registry.FastTransition = 1;
    for (const Case& c : {Case{"FastTransition", AUTH_RSNA, true, false},
                          Case{"Owe", AUTH_OWE, false, true}}) {
        SCOPED_TRACE(c.name);
        uint32_t auth = c.auth, cipher = CIPHER_CCMP;
        std::string ssid = "modes";
        os::wdi::WdiConnectParameters p{};
        p.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
        p.AuthAlgorithms = {1, &auth};
        p.UnicastCiphers = {1, &cipher};
        p.MulticastCiphers = {1, &cipher};
        p.Presence = os::wdi::WDI_CONNECT_EXTRA_IES_PRESENT | os::wdi::WDI_CONNECT_BSS_LIST_PRESENT;
        p.ExtraAssocIes = {sizeof(extra), const_cast<uint8_t*>(extra)};
        os::wdi::WdiConnectBssEntry candidate{};
        std::memcpy(candidate.Bssid, kAp, 6);
        if (c.ft) {
            candidate.Presence |= os::wdi::WDI_CONNECT_BSS_FT_INITIAL_PRESENT;
            candidate.FtInitial.Mde = {sizeof(mde), mde};
        }
        p.BssEntries = {1, &candidate};
        if (c.owe) {
            p.Presence |= os::wdi::WDI_CONNECT_OWE_DH_PRESENT;
            p.OweDhIe = {sizeof(oweDh_), oweDh_};
        }
        WdiConnectStoreRequest(adapter_, port_, &p);
        EXPECT_EQ(port_->OweAuth, c.owe ? 1 : 0);

        // The join's candidate, as its beacon described it.
        ConnectAttempt& a = adapter_->ConnectAttempt;
        a.CandidateIndex = 0;
        a.CandidateTab.Count = 1;
        BssEntry& target = a.CandidateTab.Entries[0];
        target = BssEntry{};
        std::memcpy(target.Bssid, kAp, 6);
        target.AuthAlgorithm = c.auth;
        if (c.ft) {
            const uint8_t domain[4] = {1, 0x34, 0x12, 0x01};
            std::memcpy(target.MobilityDomain, domain, 4);
        }
        MlmeCntlFTCheckMdId(adapter_, port_);
        EXPECT_EQ(port_->FtInUse, c.ft ? 1 : 0);
        port_->Cipher.AuthAlgorithm = c.auth;
        port_->PairwiseCipher = CIPHER_CCMP;
        port_->GroupCipher = CIPHER_CCMP;

        std::vector<uint8_t> block(MAX_MLME_MSG_LEN);
        uint32_t length = 0;
        ASSERT_GT(MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0011, kAp, 1, block, &length),
                  0u);
        const std::span<const uint8_t> elements(block.data() + 28, length - 28);
        const auto rsn = sim::FindElement(elements, 48);
        ASSERT_TRUE(rsn.has_value());
        ASSERT_GE(rsn->size(), 18u);
        EXPECT_EQ((*rsn)[17], c.ft ? 3 : 18);  // the AKM suite type
        const auto md = sim::FindElement(elements, 54);
        ASSERT_EQ(md.has_value(), c.ft);
        if (c.ft) {
            EXPECT_EQ(std::vector<uint8_t>(md->begin(), md->end()),
                      std::vector<uint8_t>(mde + 2, mde + 5));
        }
        const auto owe = sim::FindElement(elements, 255, 32);
        ASSERT_EQ(owe.has_value(), c.owe);
        // The OS's own elements close the request.
        ASSERT_GT(length, sizeof(extra));
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + length - sizeof(extra), block.begin() + length),
                  std::vector<uint8_t>(extra, extra + sizeof(extra)));
        WdiConnectFreePortElements(port_);
        MlmeFreeBlob(&port_->FtMdie);
        port_->FtInUse = 0;
    }
}

// The certification set-up's counter runs on every connect to its SSID,
// but the OWE element the request carries is always the OS's, unchanged.
TEST_F(AssocRequestOsElements, CertificationSsidNeverChangesTheOweElement) {
    adapter_->Registry.CertReg |= 0x2;
    uint32_t auth = AUTH_OWE, cipher = CIPHER_CCMP;
    std::string ssid = "Wi-Fi-5.2.5";
    os::wdi::WdiConnectParameters p{};
    p.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
    p.AuthAlgorithms = {1, &auth};
    p.UnicastCiphers = {1, &cipher};
    p.MulticastCiphers = {1, &cipher};
    p.Presence = os::wdi::WDI_CONNECT_OWE_DH_PRESENT;
    p.OweDhIe = {sizeof(oweDh_), oweDh_};
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        WdiConnectStoreRequest(adapter_, port_, &p);
        port_->PairwiseCipher = CIPHER_CCMP;
        port_->GroupCipher = CIPHER_CCMP;
        std::vector<uint8_t> block(MAX_MLME_MSG_LEN);
        uint32_t length = 0;
        ASSERT_GT(MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0011, kAp, 1, block, &length),
                  0u);
        const auto owe =
            sim::FindElement(std::span<const uint8_t>(block.data() + 28, length - 28), 255, 32);
        ASSERT_TRUE(owe.has_value());
        EXPECT_EQ(std::vector<uint8_t>(owe->begin(), owe->end()),
                  std::vector<uint8_t>(oweDh_ + 3, oweDh_ + sizeof(oweDh_)));
    }
    WdiConnectFreePortElements(port_);
}

// The Hotspot 2.0 indication goes last, only on an interworking port: its
// configuration byte is the OS's, and the two bytes after it come along
// only when the configuration announces them (bit 1 or 2). An OS element
// that is not a well-formed indication gives configuration 0.
TEST_F(AssocRequestOsElements, HotspotIndicationFollowsTheOsConfiguration) {
    struct Case {
        const char* name;
        uint8_t interworking;
        std::vector<uint8_t> os;        // the OS's indication element
        std::vector<uint8_t> expected;  // at the end of the request; empty: none
    };
    const Case cases[] = {
        {"off", 0, {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0x00}, {}},
        {"plain", 1, {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0x00}, {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0x00}},
        {"pps-mo", 1, {221, 7, 0x50, 0x6F, 0x9A, 0x10, 0x02, 0x34, 0x12},
         {221, 7, 0x50, 0x6F, 0x9A, 0x10, 0x02, 0x34, 0x12}},
        {"anqp-domain", 1, {221, 7, 0x50, 0x6F, 0x9A, 0x10, 0x04, 0x01, 0x00},
         {221, 7, 0x50, 0x6F, 0x9A, 0x10, 0x04, 0x01, 0x00}},
        {"bits-without-bytes", 1, {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0x02},
         {221, 7, 0x50, 0x6F, 0x9A, 0x10, 0x02, 0x00, 0x00}},
        {"length-beyond-buffer", 1, {221, 9, 0x50, 0x6F, 0x9A, 0x10, 0x02, 0x34, 0x12},
         {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0x00}},
        {"other-oui", 1, {221, 5, 0x00, 0x50, 0xF2, 0x10, 0x02},
         {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0x00}},
    };
    port_->Cipher.AuthAlgorithm = AUTH_OPEN;
    std::vector<uint8_t> block(MAX_MLME_MSG_LEN);
    port_->InterworkingEnable = 0;
    uint32_t bare = 0;
    MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0001, kAp, 1, block, &bare);
    ASSERT_GT(bare, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_->InterworkingEnable = c.interworking;
        port_->HotspotIePresent = 1;
        std::memcpy(port_->HotspotIe, c.os.data(), c.os.size());
        port_->HotspotIeLength = static_cast<uint8_t>(c.os.size());
        uint32_t length = 0;
        MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0001, kAp, 1, block, &length);
        ASSERT_EQ(length, bare + c.expected.size());
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + bare, block.begin() + length), c.expected);
        EXPECT_EQ(adapter_->LastAssocReqLen, length);
    }
    port_->InterworkingEnable = 0;
}

// The adapter's own vendor element goes with every request but one on
// channel 14 under the port's channel-14 rule; the WMM information carries
// the U-APSD categories and the maximum service period (bits 5-6) only
// when both sides use U-APSD.
TEST_F(AssocRequestOsElements, VendorAndWmmInformationElements) {
    static const std::vector<uint8_t> kVendor = {221, 7, 0x02, 0x5A, 0x11, 0, 0, 0, 0};
    auto has = [](const std::vector<uint8_t>& frame, const std::vector<uint8_t>& element) {
        return std::search(frame.begin() + 28, frame.end(), element.begin(), element.end()) !=
               frame.end();
    };
    auto build = [&] {
        std::vector<uint8_t> block(MAX_MLME_MSG_LEN);
        uint32_t length = 0;
        MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0001, kAp, 1, block, &length);
        block.resize(length);
        return block;
    };
    port_->Cipher.AuthAlgorithm = AUTH_OPEN;
    EXPECT_TRUE(has(build(), kVendor));
    port_->Channel14Rule = 1;
    adapter_->ConnectAttempt.TargetChannel = 14;
    EXPECT_FALSE(has(build(), kVendor));
    port_->Channel14Rule = 0;
    EXPECT_TRUE(has(build(), kVendor));
    adapter_->ConnectAttempt.TargetChannel = 36;

    struct Case {
        const char* name;
        uint8_t staUapsd, apUapsd;
        uint8_t qos;
    };
    port_->Cfg.WmmEnable = 1;
    adapter_->TargetBssCaps.Edca.Valid = 1;
    port_->Cfg.APSDAC[0] = 1;  // BE
    port_->Cfg.APSDAC[3] = 1;  // VO
    port_->UapsdMaxSp = 2;
    for (const Case& c : {Case{"both", 1, 1, 0x49}, Case{"station only", 1, 0, 0x00},
                          Case{"access point only", 0, 1, 0x00}}) {
        SCOPED_TRACE(c.name);
        port_->Cfg.APSDCapable = c.staUapsd;
        adapter_->TargetBssCaps.Edca.UApsd = c.apUapsd;
        EXPECT_TRUE(has(build(), {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, c.qos}));
    }
}

// A VHT request without HE marks bits 63 and 64 of the port's extended
// capabilities (1 and 0) for the requests after it, unless the HLK
// option's bit 12 keeps them; an HE target leaves them alone.
TEST_F(AssocRequestOsElements, VhtWithoutHeMarksTheAmsduCountForLaterRequests) {
    struct Case {
        const char* name;
        uint8_t he;
        uint32_t hlk;
        bool marked;
    };
    port_->Cipher.AuthAlgorithm = AUTH_OPEN;
    port_->VhtEnable = 1;
    port_->PhyMode = PHY_11VHT;
    adapter_->TargetBssCaps.VhtPresent = 1;
    for (const Case& c : {Case{"vht", 0, 2111, true}, Case{"he", 1, 2111, false},
                          Case{"hlk bit 12", 0, 2111 | (1u << 12), false}}) {
        SCOPED_TRACE(c.name);
        port_->ExtCapabilities[7] = 0;
        port_->ExtCapabilities[8] = 0x01;
        adapter_->TargetBssCaps.HePresent = c.he;
        adapter_->Registry.Hlk_feature_optional = c.hlk;
        std::vector<uint8_t> block(MAX_MLME_MSG_LEN);
        uint32_t length = 0;
        MgntPktConstructAsscReqFrame(adapter_, port_, 0, 0x0001, kAp, 1, block, &length);
        ASSERT_GT(length, 0u);
        EXPECT_EQ(adapter_->VhtSent, 1);
        EXPECT_EQ(port_->ExtCapabilities[7], c.marked ? 0x80 : 0x00);
        EXPECT_EQ(port_->ExtCapabilities[8], c.marked ? 0x00 : 0x01);
    }
}
