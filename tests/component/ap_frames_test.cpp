// What clients send an access point: every management subtype lands on its
// access-point machine and message (or on none), and the access point's
// parsers take well-formed frames and refuse short, overlong and lying ones.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/Common/ap/ap_sanity.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "tests/support/adapter_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
constexpr uint8_t kClient[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A management frame of the subtype from the client to the BSS, with body.
Bytes Mgmt(uint8_t subtype, const Bytes& body, const uint8_t* to = kBssid, uint8_t flags = 0) {
    Bytes f = {static_cast<uint8_t>(subtype << 4), flags, 0, 0};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kClient, kClient + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
Bytes Element(uint8_t id, const Bytes& body) {
    Bytes e = {id, static_cast<uint8_t>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Auth(uint16_t alg, uint16_t seq, const Bytes& extra = {}, uint8_t flags = 0) {
    Bytes body = {static_cast<uint8_t>(alg), 0, static_cast<uint8_t>(seq), 0, 0, 0};
    body.insert(body.end(), extra.begin(), extra.end());
    return Mgmt(11, body, kBssid, flags);
}
Bytes Cut(const Bytes& f, size_t n) { return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes Challenge() { return Element(16, Bytes(128, 0x5A)); }
const Bytes kSsid = Element(0, {'q', 'v', 'o'});
const Bytes kRates = Element(1, {0x82, 0x84, 0x8B, 0x96});
Bytes AssocBody() { return Cat({{0x01, 0x00, 0x0A, 0x00}, kSsid, kRates}); }
Bytes ReassocBody() { return Cat({{0x01, 0x00, 0x0A, 0x00}, Bytes(kBssid, kBssid + 6), kSsid, kRates}); }
Bytes Action(uint8_t category, const Bytes& rest = {0, 0}) {
    Bytes body = {category};
    body.insert(body.end(), rest.begin(), rest.end());
    return Mgmt(13, body);
}
Bytes EapolData(uint8_t eapolType) {
    Bytes f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), kClient, kClient + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.push_back(0);
    f.push_back(0);
    const Bytes llc = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E, 0x02, eapolType, 0, 0};
    f.insert(f.end(), llc.begin(), llc.end());
    return f;
}

class ApFrames : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->PortType = PORT_TYPE_P2P_GO;
        port0_->PortSubState = 3;
        port0_->InUse = 1;
        port0_->PhyMode = 9;  // an HT mode
        std::memcpy(port0_->MacAddress, kBssid, 6);
        MlmeSyncInitMacTabPool(adapter_);
    }
    std::optional<std::pair<MlmeMachineId, uint32_t>> Classify(const Bytes& f) {
        MlmeMachineId machine = 0;
        uint32_t msg = 0;
        if (!ApMsgTypeSubst(adapter_, port0_, f, &machine, &msg)) return std::nullopt;
        return std::pair{machine, msg};
    }
};

struct ClassCase {
    std::string name;
    Bytes frame;
    std::optional<std::pair<MlmeMachineId, uint32_t>> expected;
};

TEST_F(ApFrames, EverySubtypeLandsOnItsMachineAndMessage) {
    using P = std::pair<MlmeMachineId, uint32_t>;
    Bytes p2pAction = {0x7F, 0x50, 0x6F, 0x9A, 0x09, 2, 0};  // category, OUI and type, subtype
    Bytes p2pAction4 = p2pAction;
    p2pAction4[5] = 4;
    const ClassCase cases[] = {
        {"AssocRequest", Mgmt(0, AssocBody()), P{AP_ASSOC_STATE_MACHINE, 2}},
        {"ReassocRequest", Mgmt(2, ReassocBody()), P{AP_ASSOC_STATE_MACHINE, 3}},
        {"ProbeRequest", Mgmt(4, kSsid), P{AP_SYNC_STATE_MACHINE, 0}},
        {"ProbeResponse", Mgmt(5, Bytes(12, 0)), P{AP_SYNC_STATE_MACHINE, 2}},
        {"Beacon", Mgmt(8, Bytes(12, 0)), P{AP_SYNC_STATE_MACHINE, 1}},
        {"Disassociation", Mgmt(10, {8, 0}), P{AP_ASSOC_STATE_MACHINE, 1}},
        {"AuthSeq1", Auth(0, 1), P{AP_AUTH_STATE_MACHINE, 1}},
        {"AuthSeq3", Auth(1, 3, Challenge()), P{AP_AUTH_STATE_MACHINE, 1}},
        {"AuthSeq2NotTaken", Auth(0, 2), std::nullopt},
        {"AuthSeq4NotTaken", Auth(1, 4), std::nullopt},
        {"AuthWithoutSequence", Cut(Auth(0, 1), 26), std::nullopt},
        {"ProtectedAuth_DepartureReadAfterDecryption", Auth(0x3412, 0x7856, {}, 0x40),
         P{AP_AUTH_STATE_MACHINE, 1}},
        {"Deauthentication", Mgmt(12, {3, 0}), P{AP_AUTH_STATE_MACHINE, 2}},
        {"ActionBlockAck", Action(3), P{ACTION_STATE_MACHINE, 3}},
        {"ActionCategory30", Action(30), P{ACTION_STATE_MACHINE, 13}},
        {"ActionErrorBitCleared", Action(0x83), P{ACTION_STATE_MACHINE, 3}},
        {"ActionWithoutCategory", Mgmt(13, {}), std::nullopt},
        {"P2pActionToGroupOwner", Mgmt(13, p2pAction), P{P2P_ACTION_STATE_MACHINE, 2}},
        {"P2pActionSubtype4", Mgmt(13, p2pAction4), std::nullopt},
        {"OtherVendorAction", Mgmt(13, {0x7F, 0x00, 0x50, 0xF2, 0x01, 0, 0}), std::nullopt},
        {"EapolKey", EapolData(3), P{AP_WPA_STATE_MACHINE, 3}},
        {"EapolOtherType", EapolData(7), std::nullopt},
        {"DataTooShortForEapolType", Cut(EapolData(3), 33),
         std::nullopt},
        {"Control", Bytes{0xB4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0},
         std::nullopt},
        {"ShorterThanHeader", Cut(Mgmt(0, {}), 23), std::nullopt},
        {"AtimSubtype9", Mgmt(9, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Classify(c.frame), c.expected) << c.name;
    }
    // A port that is no HT port takes no action frames.
    port0_->PhyMode = 4;
    EXPECT_EQ(Classify(Action(3)), std::nullopt);
    EXPECT_EQ(Classify(Mgmt(0, AssocBody())), (P{AP_ASSOC_STATE_MACHINE, 2}));
}

struct ParseCase {
    std::string name;
    enum Kind { Assoc, Reassoc, AuthFrame, Deauth, Probe, Beacon } kind;
    Bytes frame;
    bool usable;
};

class ApParsers : public ApFrames {
  protected:
    bool Parse(ParseCase::Kind kind, const Bytes& f) {
        switch (kind) {
            case ParseCase::Assoc: return ApSanityPeerAssocReqSanity(adapter_, port0_, f, &assoc_);
            case ParseCase::Reassoc: return ApSanityPeerReassocReqSanity(adapter_, port0_, f, &assoc_);
            case ParseCase::AuthFrame: return ApSanityPeerAuthSanity(adapter_, f, &auth_);
            case ParseCase::Deauth: {
                uint8_t a[6];
                uint16_t reason = 0;
                return ApSanityPeerDeauthSanity(adapter_, f, a, &reason);
            }
            case ParseCase::Probe: return ApSanityPeerProbeReqSanity(adapter_, port0_, f, &probe_);
            case ParseCase::Beacon:
                return ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(adapter_, port0_, f, &beacon_);
        }
        return false;
    }
    ApAssocReqInfo assoc_;
    ApAuthInfo auth_;
    ApProbeReqInfo probe_;
    ApPeerBeaconInfo beacon_;
};

Bytes BeaconBody(const Bytes& elements) {
    Bytes b(8, 0);
    b.insert(b.end(), {0x64, 0x00, 0x01, 0x00});
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}
// The frame with its last byte's element claiming one byte more than is there.
Bytes Lying(Bytes f, size_t elementAt) {
    f[elementAt + 1] = static_cast<uint8_t>(f.size() - elementAt - 2 + 1);
    return f;
}

TEST_F(ApParsers, TakeWellFormedFramesAndRefuseShortOverlongAndLyingOnes) {
    const Bytes overlongPad(MAX_MLME_MSG_LEN, 0);
    const Bytes vendorPad = Element(221, Bytes(200, 0x11));
    Bytes overlongAssoc = Mgmt(0, AssocBody());
    while (overlongAssoc.size() <= MAX_MLME_MSG_LEN) {
        overlongAssoc.insert(overlongAssoc.end(), vendorPad.begin(), vendorPad.end());
    }
    const ParseCase cases[] = {
        {"AssocWellFormed", ParseCase::Assoc, Mgmt(0, AssocBody()), true},
        {"AssocFixedFieldsOnly", ParseCase::Assoc, Mgmt(0, {1, 0, 10, 0}), false},
        {"AssocShorterThanFixed", ParseCase::Assoc, Mgmt(0, {1, 0, 10}), false},
        {"AssocOverlong", ParseCase::Assoc, overlongAssoc, false},
        {"AssocLyingElement", ParseCase::Assoc,
         Lying(Mgmt(0, Cat({AssocBody(), Element(221, {0, 0x50, 0xF2, 4, 1})})), 24 + 4 + 5 + 6),
         false},
        {"AssocSsid33", ParseCase::Assoc,
         Mgmt(0, Cat({{1, 0, 10, 0}, Element(0, Bytes(33, 'a')), kRates})), false},
        {"AssocNoRates", ParseCase::Assoc, Mgmt(0, Cat({{1, 0, 10, 0}, kSsid})), false},
        {"ReassocWellFormed", ParseCase::Reassoc, Mgmt(2, ReassocBody()), true},
        {"ReassocShorterThanCurrentAp", ParseCase::Reassoc, Mgmt(2, {1, 0, 10, 0, 1, 2, 3}),
         false},
        {"Reassoc13Rates", ParseCase::Reassoc,
         Mgmt(2, Cat({{1, 0, 10, 0}, Bytes(kBssid, kBssid + 6), kSsid, Element(1, Bytes(13, 0x0C))})),
         false},
        {"OpenSeq1", ParseCase::AuthFrame, Auth(0, 1), true},
        {"OpenSeq3", ParseCase::AuthFrame, Auth(0, 3), false},
        {"SharedSeq3WithChallenge", ParseCase::AuthFrame, Auth(1, 3, Challenge()), true},
        {"SharedSeq5", ParseCase::AuthFrame, Auth(1, 5), false},
        {"UnknownAlgorithm", ParseCase::AuthFrame, Auth(2, 1), false},
        {"AuthShorterThanStatus_Departure", ParseCase::AuthFrame,
         Cut(Auth(0, 1), 29), false},
        {"SharedSeq3ChallengeCut_Departure", ParseCase::AuthFrame,
         Cut(Auth(1, 3, Challenge()), 24 + 6 + 130 - 1), false},
        {"SharedSeq3ChallengeWrongId_Departure", ParseCase::AuthFrame,
         Auth(1, 3, Element(17, Bytes(128, 0))), false},
        {"SharedSeq3ChallengeLengthLies_Departure", ParseCase::AuthFrame,
         Auth(1, 3, Cat({{16, 200}, Bytes(128, 0)})), false},
        {"AuthOverlong", ParseCase::AuthFrame, Auth(0, 1, overlongPad), false},
        {"Deauth", ParseCase::Deauth, Mgmt(12, {3, 0}), true},
        {"DeauthToBroadcast", ParseCase::Deauth,
         Mgmt(12, {3, 0}, std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}.data()), false},
        {"Deauth25Bytes", ParseCase::Deauth, Mgmt(12, {3}), false},
        {"ProbeWildcard", ParseCase::Probe, Mgmt(4, Cat({Element(0, {}), kRates})), true},
        {"ProbeFirstNotSsid", ParseCase::Probe, Mgmt(4, Cat({kRates, kSsid})), false},
        {"ProbeSsidLies", ParseCase::Probe, Mgmt(4, {0, 5, 'q', 'v'}), false},
        {"ProbeLaterElementLies", ParseCase::Probe, Lying(Mgmt(4, Cat({kSsid, kRates})), 29), false},
        {"BeaconWithDs", ParseCase::Beacon, Mgmt(8, BeaconBody(Cat({kSsid, kRates, Element(3, {6})}))),
         true},
        {"BeaconDsOfTwoBytes", ParseCase::Beacon,
         Mgmt(8, BeaconBody(Cat({kSsid, kRates, Element(3, {6, 6})}))), false},
        {"BeaconShorterThanFixed", ParseCase::Beacon, Mgmt(8, Bytes(11, 0)), false},
        {"BeaconLyingElement", ParseCase::Beacon,
         Lying(Mgmt(8, BeaconBody(Cat({kSsid, kRates, Element(3, {6})}))), 36 + 5 + 6), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.kind, c.frame), c.usable) << c.name;
    }
}

TEST_F(ApParsers, ElementRulesOfAssociationAndReassociationDiffer) {
    // No rates, or thirteen: the association takes the built-in eight.
    for (const Bytes& rates : {Element(1, {}), Element(1, Bytes(13, 0x0C))}) {
        ASSERT_TRUE(Parse(ParseCase::Assoc, Mgmt(0, Cat({{1, 0, 10, 0}, kSsid, rates}))));
        EXPECT_EQ(assoc_.RatesLength, 8);
        EXPECT_EQ(assoc_.Rates[0], 0x82);
        EXPECT_EQ(assoc_.Rates[7], 0x6C);
    }
    ASSERT_TRUE(Parse(ParseCase::Reassoc, Mgmt(2, Cat({{1, 0, 10, 0}, Bytes(6, 1), kSsid,
                                                       Element(1, {})}))));
    EXPECT_EQ(assoc_.RatesLength, 0);
    // Extended rates fill up to twelve.
    ASSERT_TRUE(Parse(ParseCase::Assoc, Mgmt(0, Cat({AssocBody(), Element(50, Bytes(10, 0x30))}))));
    EXPECT_EQ(assoc_.RatesLength, 12);
    // Two Wi-Fi Direct elements: back to back in an association, the last
    // body alone in a reassociation.
    const Bytes p2pA = Element(221, {0x50, 0x6F, 0x9A, 0x09, 0xA1});
    const Bytes p2pB = Element(221, {0x50, 0x6F, 0x9A, 0x09, 0xB1, 0xB2});
    ASSERT_TRUE(Parse(ParseCase::Assoc, Mgmt(0, Cat({AssocBody(), p2pA, p2pB}))));
    EXPECT_EQ(Bytes(assoc_.P2pIe, assoc_.P2pIe + assoc_.P2pLength), Cat({p2pA, p2pB}));
    ASSERT_TRUE(Parse(ParseCase::Reassoc, Mgmt(2, Cat({ReassocBody(), p2pA, p2pB}))));
    EXPECT_EQ(Bytes(assoc_.P2pIe, assoc_.P2pIe + assoc_.P2pLength), Bytes(p2pB.begin() + 2, p2pB.end()));
    // The own vendor capability element with a zero flag byte.
    const Bytes own = Element(221, {0x02, 0x5A, 0x11, 0x00, 0, 0, 0});
    ASSERT_TRUE(Parse(ParseCase::Assoc, Mgmt(0, Cat({AssocBody(), own}))));
    EXPECT_EQ(assoc_.VendorCapability, 0u);
    ASSERT_TRUE(Parse(ParseCase::Reassoc, Mgmt(2, Cat({ReassocBody(), own}))));
    EXPECT_EQ(assoc_.VendorCapability, AP_VENDOR_CAP_ZERO_REASSOC);
    // Only the first SSID of an association counts, the last of a reassociation.
    const Bytes second = Element(0, {'z'});
    ASSERT_TRUE(Parse(ParseCase::Assoc, Mgmt(0, Cat({AssocBody(), second}))));
    EXPECT_EQ(std::string(assoc_.Ssid, assoc_.Ssid + assoc_.SsidLength), "qvo");
    ASSERT_TRUE(Parse(ParseCase::Reassoc, Mgmt(2, Cat({ReassocBody(), second}))));
    EXPECT_EQ(std::string(assoc_.Ssid, assoc_.Ssid + assoc_.SsidLength), "z");
    // The challenge text comes back whole.
    ASSERT_TRUE(Parse(ParseCase::AuthFrame, Auth(1, 3, Challenge())));
    EXPECT_TRUE(auth_.ChallengePresent);
    EXPECT_EQ(Bytes(auth_.Challenge, auth_.Challenge + 128), Bytes(128, 0x5A));
    // A beacon on channel 36 without a DS element takes the current channel.
    adapter_->CurrentChannel.store(36);
    ASSERT_TRUE(Parse(ParseCase::Beacon, Mgmt(8, BeaconBody(Cat({kSsid, kRates})))));
    EXPECT_EQ(beacon_.Channel, 36);
}

}  // namespace
