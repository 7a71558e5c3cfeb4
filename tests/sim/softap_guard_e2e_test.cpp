// The adapter's access point against what a station on the air may try:
// data of a sender that is not associated (four-address frames included)
// never reaches the OS; a client's pairwise key leaves the device and every
// driver copy whichever way the client leaves, so that its old key opens
// nothing for the next holder of its WLAN index, and the OS's later delete
// of that key succeeds; clients that authenticate and never associate are
// let go after five seconds, and a full table answers status 17; RSN
// elements that do not hold together (or come twice) are refused with
// status 72; a stranger's class-2 and class-3 frames get one
// deauthentication per second; and a WPA2 access point carries three
// clients' traffic through a flood of authentications and association
// requests, its capture decrypting with the passphrase.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_auth.h"
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/ap/apmain.h"
#include "os/wdi/cipher_keys.h"
#include "sim/air/station.h"
#include "sim/device/link_keys.h"
#include "tests/support/chip_name.h"
#include "tests/support/os_ap_eapol_side.h"
#include "tests/support/softap_assoc_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::AssocWorld;
using simtest::Caps;

constexpr const char* kPassphrase = "guarded access point";
constexpr uint16_t kEtherTypeTest = 0x88B5;
constexpr uint8_t kSubDisassoc = 10;
constexpr uint8_t kSubDeauth = 12;
const sim::Mac kServer = {0x02, 0x5C, 0x00, 0x00, 0x09, 0x01};

std::vector<uint8_t> Payload(uint8_t mark, size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(mark + i * 5);
    return p;
}

// A management frame to the BSS from `from`: header and body.
std::vector<uint8_t> Mgmt(uint8_t subtype, const sim::Mac& bssid, const sim::Mac& from,
                          const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4), 0, 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A data frame to the BSS: three-address (ToDS) or four-address (ToDS and
// FromDS, address 4 the source), LLC/SNAP and the payload.
std::vector<uint8_t> Data(const sim::Mac& bssid, const sim::Mac& from, bool fourAddress,
                          const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {0x08, static_cast<uint8_t>(fourAddress ? 0x03 : 0x01), 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), kServer.begin(), kServer.end());
    f.insert(f.end(), {0, 0});
    if (fourAddress) f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The reasons of the frames of the subtype the station heard from the BSS.
std::vector<uint16_t> Heard(const sim::Station& sta, uint8_t subtype) {
    std::vector<uint16_t> out;
    for (const auto& e : sta.Log()) {
        if (!e.sent && e.subtype == subtype && e.mpdu.size() >= 26) {
            out.push_back(static_cast<uint16_t>(e.mpdu[24] | e.mpdu[25] << 8));
        }
    }
    return out;
}

class SoftApGuardTest : public AssocWorld<uint16_t> {
  protected:
    // Free MAC-table entries, counted under the table's lock: the MLME
    // thread frees entries as they age out.
    uint32_t FreeEntries() {
        LOCK_STATE_EX state{};
        NdisAcquireRWLockRead(&adapter_->MacTabLock, &state);
        const uint32_t n = adapter_->MacTab.FreeCount;
        NdisReleaseRWLock(&adapter_->MacTabLock, &state);
        return n;
    }
    void StartWpa2() {
        Start(1, 6, os::wdi::WDI_AUTH_RSNA_PSK, os::wdi::WDI_CIPHER_CCMP);
        rx_.Restart(simtest::kGoPort);
        std::vector<uint8_t> apRsn = {48, go_->ApRsnFirstLength};
        apRsn.insert(apRsn.end(), go_->ApRsnFirst, go_->ApRsnFirst + go_->ApRsnFirstLength);
        os_ = std::make_unique<simtest::OsApEapolSide>(host_, *tx_, simtest::kGoPort, bssid_, kSsid,
                                                       kPassphrase, apRsn);
        served_ = 0;
    }
    void StartOpen() {
        Start(1, 6);
        rx_.Restart(simtest::kGoPort);
    }
    // What the OS received on the access point's port, all of it so far.
    std::vector<os::wdi::ReceivedFrame> ApFrames() {
        std::vector<os::wdi::ReceivedFrame> out;
        for (auto& f : rx_.Frames()) {
            if (f.ExtendedTid == simtest::kGoPort) out.push_back(std::move(f));
        }
        return out;
    }
    // The OS's authenticator reads the EAPOL frames that came up.
    void Serve() {
        const auto frames = ApFrames();
        for (; served_ < frames.size(); ++served_) os_->OnFrame(frames[served_].Bytes);
    }
    // Association and the 4-way handshake with the OS's authenticator.
    void JoinWpa2(sim::Station& sta) {
        sta.EnableRsn(kPassphrase);
        sim::StationCapabilities caps = Caps(true, false, false);
        caps.securityElement = simtest::Rsn(4, 4, 2);
        ASSERT_EQ(Associate(sta, caps).status, 0);
        const size_t keysBefore = os_->KeysInstalled();
        ASSERT_TRUE(os_->Start(sta.Address(), caps.securityElement));
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                Serve();
                return sta.HandshakeDone() && os_->PairwiseDone(sta.Address()) &&
                       os_->KeysInstalled() >= keysBefore + 2;
            },
            2'000))
            << "handshake of " << int(sta.Address()[5]);
        const MacTableEntry* e = EntryOf(sta);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(slot_->Dev().LinkKeys().PairwiseKey(e->WlanIndex),
                  std::optional(os_->TemporalKey(sta.Address())));
    }
    // Every place a departed client's pairwise key could still be.
    void ExpectKeyGone(const sim::Station& sta, uint8_t wlanIndex, const std::string& way) {
        SCOPED_TRACE(way);
        EXPECT_FALSE(slot_->Dev().LinkKeys().HasPairwise(wlanIndex)) << "in the device";
        EXPECT_FALSE(slot_->Fw().Tables().Key(wlanIndex, 0).has_value()) << "in the firmware";
        for (const GroupKeySlot& s : go_->GroupKeys) {
            EXPECT_FALSE(s.KeyType == KEY_TYPE_PAIRWISE && s.Cipher != CIPHER_ID_NONE &&
                         std::equal(sta.Address().begin(), sta.Address().end(), s.Address))
                << "in the port's key slot";
        }
        EXPECT_FALSE(std::equal(sta.Address().begin(), sta.Address().end(),
                                adapter_->LastKeys.PairwiseRecord))
            << "in the last-installed copy";
        for (const MacTableEntry& e : adapter_->MacTab.Entries) {
            EXPECT_FALSE(e.KeyLength != 0 && std::equal(sta.Address().begin(),
                                                        sta.Address().end(), e.Addr))
                << "in a table entry";
        }
    }
    // The OS deletes the client's pairwise key, as it does once it heard the
    // client left.
    NDIS_STATUS OsDeletesPairwiseKey(const sim::Station& sta) {
        os::wdi::SuppliedKey key;
        key.kind = os::wdi::SuppliedKeyKind::Pairwise;
        std::copy(sta.Address().begin(), sta.Address().end(), key.peer.begin());
        os::wdi::KeyCipherInstaller installer(host_, simtest::kGoPort);
        return installer.Delete(key);
    }
    void OsDisassociate(const sim::Mac& peer) {
        os::wdi::WdiDisconnectParameters p{};
        std::copy(peer.begin(), peer.end(), p.PeerMacAddress);
        p.ReasonCode = 1;
        os::wdi::WdiMessageHeader h{};
        h.PortId = simtest::kGoPort;
        h.TransactionId = 0x62;
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DISCONNECT, h, os::wdi::kWdiMsgTaskDisconnect, &p)
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        AdvanceUntil([] { return false; }, 100, 2);
        Settle();
    }
    void FireAgeout(uint8_t staRec) {
        sim::fw::Answer a;
        a.form = sim::fw::Answer::Form::Legacy;
        a.id = 0x19;
        a.body = {staRec, 0, 0, 0};
        slot_->Fw().Send(a);
        AdvanceUntil([] { return false; }, 4, 1);
        Settle();
    }
    void Wait(int64_t ms) { AdvanceUntil([] { return false; }, ms, 5); }
    // The test frames (not EAPOL) the OS received from the sender.
    size_t FromOs(const sim::Mac& sender) {
        size_t n = 0;
        for (const auto& f : ApFrames()) {
            n += f.Bytes.size() >= 32 &&
                 std::equal(sender.begin(), sender.end(), f.Bytes.begin() + 10) &&
                 (f.Bytes[30] << 8 | f.Bytes[31]) == kEtherTypeTest;
        }
        return n;
    }

    std::unique_ptr<simtest::OsApEapolSide> os_;
    size_t served_ = 0;
};

// Data is for associated stations only: neither a station that only
// authenticated nor a stranger gets its data to the OS, in three- or
// four-address form, and each gets its class-2/3 answer.
TEST_P(SoftApGuardTest, DataOfAnUnassociatedSenderNeverReachesTheOsInEitherForm) {
    StartOpen();
    sim::Station& member = NewStation(1);
    sim::Station& authenticated = NewStation(2);
    sim::Station& stranger = NewStation(3);
    ASSERT_EQ(Associate(member, Caps(true, false, false)).status, 0);
    Authenticate(authenticated);
    authenticated.SendRaw(Data(bssid_, authenticated.Address(), true, Payload(1, 50)));
    stranger.SendRaw(Data(bssid_, stranger.Address(), true, Payload(2, 50)));
    member.SendRaw(Data(bssid_, member.Address(), true, Payload(3, 50)));
    member.SendRaw(Data(bssid_, member.Address(), false, Payload(4, 50)));
    ASSERT_TRUE(AdvanceUntil([&] { return FromOs(member.Address()) == 2; }, 300));
    Wait(50);
    EXPECT_EQ(FromOs(authenticated.Address()), 0u);
    EXPECT_EQ(FromOs(stranger.Address()), 0u);
    EXPECT_EQ(Heard(authenticated, kSubDeauth), std::vector<uint16_t>{7});
    EXPECT_EQ(Heard(stranger, kSubDeauth), std::vector<uint16_t>{6});
    EXPECT_EQ(EntryOf(authenticated), nullptr);
}

// Each way a client leaves takes its pairwise key out of the firmware and
// the device and wipes the driver's copies; the OS's delete of the key
// afterwards finds nothing left and succeeds.
TEST_P(SoftApGuardTest, DepartedClientsKeyLeavesTheDeviceAndEveryCopyWhicheverWayItLeaves) {
    StartWpa2();
    const char* ways[] = {"deauthentication", "disassociation", "OS disassociates it",
                          "age-out",          "table reset",    "stop AP"};
    uint8_t last = 1;
    for (const std::string way : ways) {
        SCOPED_TRACE(way);
        sim::Station& sta = NewStation(last++);
        JoinWpa2(sta);
        if (HasFatalFailure()) return;
        const MacTableEntry* e = EntryOf(sta);
        const uint8_t wlan = e->WlanIndex;
        if (way == "deauthentication" || way == "disassociation") {
            sta.SendRaw(Mgmt(way == "deauthentication" ? kSubDeauth : kSubDisassoc, bssid_,
                             sta.Address(), {3, 0}));
            ASSERT_TRUE(AdvanceUntil([&] { return EntryOf(sta) == nullptr; }, 300));
        } else if (way == "OS disassociates it") {
            OsDisassociate(sta.Address());
        } else if (way == "age-out") {
            const uint8_t staRec = e->StaRecIndex;
            for (uint32_t i = 0; i <= adapter_->Registry.P2PAgeout; ++i) FireAgeout(staRec);
        } else if (way == "table reset") {
            OsDisassociate(sim::kBroadcastMac);
        } else {
            ASSERT_EQ(StopAp(), STATUS_SUCCESS);
        }
        Settle();
        ASSERT_EQ(EntryOf(sta), nullptr);
        ExpectKeyGone(sta, wlan, way);
        EXPECT_EQ(OsDeletesPairwiseKey(sta), static_cast<NDIS_STATUS>(STATUS_SUCCESS));
    }
}

// The attack the removal stops: a departed client sends under its old key
// as the station that now holds its WLAN index (associated, no key yet).
// The frame finds no key in the device and never reaches the OS.
TEST_P(SoftApGuardTest, DepartedClientsOldKeyDoesNotPassAsTheNextHolderOfItsIndex) {
    StartWpa2();
    sim::Station& departed = NewStation(1);
    JoinWpa2(departed);
    if (HasFatalFailure()) return;
    const uint8_t wlan = EntryOf(departed)->WlanIndex;
    const std::vector<uint8_t> oldKey = os_->TemporalKey(departed.Address());
    departed.SendRaw(Mgmt(kSubDeauth, bssid_, departed.Address(), {3, 0}));
    ASSERT_TRUE(AdvanceUntil([&] { return EntryOf(departed) == nullptr; }, 300));
    Settle();
    // Stations authenticate until the pool gives the index out next; then
    // the newcomer associates and holds it.
    uint8_t last = 10;
    while (adapter_->MacTab.FreeHead != nullptr && adapter_->MacTab.FreeHead->WlanIndex != wlan) {
        Authenticate(NewStation(last++));
        ASSERT_LT(last, 10 + MAX_LEN_OF_MAC_TABLE);
    }
    sim::Station& newcomer = NewStation(last++);
    sim::StationCapabilities caps = Caps(true, false, false);
    caps.securityElement = simtest::Rsn(4, 4, 2);
    ASSERT_EQ(Associate(newcomer, caps).status, 0);
    ASSERT_EQ(EntryOf(newcomer)->WlanIndex, wlan);

    sim::LinkKeyTable forger;
    ASSERT_TRUE(forger.SetPairwise(0, sim::LinkCipher::Ccmp128, oldKey));
    for (uint8_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> plain = Data(bssid_, newcomer.Address(), false, Payload(i, 60));
        plain[1] |= 0x40;
        plain[22] = static_cast<uint8_t>((i + 1) << 4);
        const auto forged = forger.Protect(0, plain);
        ASSERT_TRUE(forged.has_value());
        departed.SendRawKeepSequence(*forged);
    }
    Wait(100);
    EXPECT_EQ(FromOs(newcomer.Address()), 0u) << "the old key's frames passed as the newcomer's";
}

// A station that authenticates and never associates holds its entry five
// seconds. A flood fills the table; a newcomer is then told status 17 (to
// its authentication and to an association request), and once the flood's
// entries are let go a real client joins.
TEST_P(SoftApGuardTest, UnassociatedEntriesGoAfterFiveSecondsAndAFullTableAnswers17) {
    StartOpen();
    const uint32_t freeAtStart = FreeEntries();
    sim::Station& lone = NewStation(1);
    Authenticate(lone);
    ASSERT_NE(EntryOf(lone), nullptr);
    ASSERT_TRUE(FirmwareKnows(lone));
    Wait(4'500);
    EXPECT_NE(EntryOf(lone), nullptr) << "let go before its time";
    ASSERT_TRUE(AdvanceUntil([&] { return EntryOf(lone) == nullptr; }, 1'000, 5));
    Settle();
    EXPECT_FALSE(FirmwareKnows(lone));
    EXPECT_EQ(FreeEntries(), freeAtStart);

    uint8_t last = 20;
    while (FreeEntries() != 0) {
        Authenticate(NewStation(last++));
        ASSERT_LT(last, 20 + MAX_LEN_OF_MAC_TABLE);
    }
    sim::Station& late = NewStation(100);
    late.Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
    ASSERT_TRUE(AdvanceUntil([&] { return late.AuthStatus().has_value(); }, 300));
    EXPECT_EQ(late.AuthStatus(), AP_AUTH_STATUS_NO_ROOM);
    sim::Station& bold = NewStation(101);
    bold.Associate(bssid_, kSsid, Caps(true, false, false));
    ASSERT_TRUE(AwaitAnswer(bold));
    EXPECT_EQ(bold.Answer()->status, AP_STATUS_NO_ROOM);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED), 0u);

    ASSERT_TRUE(AdvanceUntil([&] { return FreeEntries() == freeAtStart; }, 6'000, 5));
    sim::Station& real = NewStation(102);
    EXPECT_EQ(Associate(real, Caps(true, false, false)).status, 0);
}

// RSN elements that do not hold together, or a second one, are refused
// with status 72 before the OS hears of the request; one good element
// goes to the OS.
TEST_P(SoftApGuardTest, RsnElementsThatDoNotHoldTogetherOrComeTwiceAreRefusedWith72) {
    StartWpa2();
    const std::vector<uint8_t> good = simtest::Rsn(4, 4, 2);
    std::vector<uint8_t> refusedThenGood = simtest::Rsn(2, 2, 1);
    refusedThenGood.insert(refusedThenGood.end(), good.begin(), good.end());
    std::vector<uint8_t> pairwisePast = good;
    pairwisePast[8] = 5;  // five pairwise suites in room for two
    std::vector<uint8_t> akmPast = good;
    akmPast[14] = 3;
    std::vector<uint8_t> zeroPairwise = good;
    zeroPairwise[8] = 0;  // no pairwise suite, yet suite bytes follow
    std::vector<uint8_t> version2 = good;
    version2[2] = 2;
    struct Case {
        const char* name;
        std::vector<uint8_t> element;
    };
    const Case cases[] = {{"refused then good", refusedThenGood},
                          {"pairwise count past the end", pairwisePast},
                          {"AKM count past the end", akmPast},
                          {"zero pairwise suites", zeroPairwise},
                          {"version 2", version2}};
    uint8_t last = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Station& sta = NewStation(last++);
        Authenticate(sta);
        sim::StationCapabilities caps = Caps(true, false, false);
        caps.securityElement = c.element;
        sta.Associate(bssid_, kSsid, caps);
        ASSERT_TRUE(AwaitAnswer(sta));
        EXPECT_EQ(sta.Answer()->status, AP_STATUS_INVALID_RSN);
        Settle();
        EXPECT_EQ(EntryOf(sta), nullptr);
    }
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED), 0u);
    sim::Station& sta = NewStation(last++);
    Authenticate(sta);
    sim::StationCapabilities caps = Caps(true, false, false);
    caps.securityElement = good;
    sta.Associate(bssid_, kSsid, caps);
    EXPECT_TRUE(AwaitRequest().has_value());
}

// A stranger's class-2 and class-3 frames get the answer its data gets:
// one deauthentication (reason 6), at most one per port and second. A
// public action frame is anybody's and gets none.
TEST_P(SoftApGuardTest, StrangersClass2And3FramesGetOneDeauthenticationPerSecond) {
    StartOpen();
    sim::Station& probe = NewStation(200);
    const std::vector<uint8_t> reassoc =
        probe.AssociationRequest(bssid_, kSsid, Caps(true, false, false), true);
    struct Case {
        const char* name;
        std::vector<uint8_t> (*frame)(const sim::Mac& bssid, const sim::Mac& from,
                                      const std::vector<uint8_t>& reassoc);
    };
    const Case cases[] = {
        {"four-address data",
         [](const sim::Mac& b, const sim::Mac& s, const std::vector<uint8_t>&) {
             return Data(b, s, true, Payload(1, 30));
         }},
        {"PS-Poll",
         [](const sim::Mac& b, const sim::Mac& s, const std::vector<uint8_t>&) {
             std::vector<uint8_t> f = {0xA4, 0x10, 0x01, 0xC0};
             f.insert(f.end(), b.begin(), b.end());
             f.insert(f.end(), s.begin(), s.end());
             return f;
         }},
        {"block-ack request",
         [](const sim::Mac& b, const sim::Mac& s, const std::vector<uint8_t>&) {
             std::vector<uint8_t> f = {0x84, 0x00, 0, 0};
             f.insert(f.end(), b.begin(), b.end());
             f.insert(f.end(), s.begin(), s.end());
             f.insert(f.end(), {0x04, 0x00, 0x10, 0x00});
             return f;
         }},
        {"block-ack action",
         [](const sim::Mac& b, const sim::Mac& s, const std::vector<uint8_t>&) {
             return Mgmt(13, b, s, {3, 0, 1, 0x02, 0x10, 0x00, 0x00, 0x10, 0x00});
         }},
        {"reassociation",
         [](const sim::Mac& b, const sim::Mac& s, const std::vector<uint8_t>& r) {
             std::vector<uint8_t> f = r;
             std::copy(s.begin(), s.end(), f.begin() + 10);
             std::copy(b.begin(), b.end(), f.begin() + 4);
             return f;
         }},
        {"disassociation",
         [](const sim::Mac& b, const sim::Mac& s, const std::vector<uint8_t>&) {
             return Mgmt(kSubDisassoc, b, s, {8, 0});
         }},
    };
    uint8_t last = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Station& first = NewStation(last++);
        sim::Station& second = NewStation(last++);
        first.SendRaw(c.frame(bssid_, first.Address(), reassoc));
        first.SendRaw(c.frame(bssid_, first.Address(), reassoc));
        second.SendRaw(c.frame(bssid_, second.Address(), reassoc));
        Wait(100);
        EXPECT_EQ(Heard(first, kSubDeauth), std::vector<uint16_t>{6});
        EXPECT_TRUE(Heard(second, kSubDeauth).empty()) << "more than one answer in a second";
        EXPECT_EQ(EntryOf(first), nullptr);
        Wait(1'000);
    }
    sim::Station& publicSender = NewStation(last++);
    publicSender.SendRaw(Mgmt(13, bssid_, publicSender.Address(), {4, 10, 0, 0, 0, 0}));
    Wait(100);
    EXPECT_TRUE(Heard(publicSender, kSubDeauth).empty());
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED), 0u);
}

// Three WPA2 clients carry traffic both ways while a fourth station floods
// authentications and association requests from random addresses; every
// frame arrives, and the capture decrypts with the SSID and passphrase.
TEST_P(SoftApGuardTest, Wpa2ClientsCarryTrafficThroughAFloodAndTheCaptureDecrypts) {
    StartWpa2();
    std::vector<sim::Station*> clients;
    for (uint8_t i = 1; i <= 3; ++i) {
        clients.push_back(&NewStation(i));
        JoinWpa2(*clients.back());
        if (HasFatalFailure()) return;
    }
    sim::Station& flooder = NewStation(99);
    const std::vector<uint8_t> request =
        flooder.AssociationRequest(bssid_, kSsid, Caps(true, false, false));
    uint32_t seed = 0x5EED0000u | GetParam();
    const auto randomAddress = [&] {
        sim::Mac a;
        for (auto& b : a) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        }
        a[0] = static_cast<uint8_t>((a[0] & 0xFC) | 0x02);  // local, individual
        return a;
    };
    constexpr uint8_t kRounds = 40;
    size_t upSent = 0;
    size_t downSent = 0;
    for (uint8_t round = 0; round < kRounds; ++round) {
        for (int burst = 0; burst < 3; ++burst) {
            flooder.SendRaw(Mgmt(11, bssid_, randomAddress(), {0, 0, 1, 0, 0, 0}));
            std::vector<uint8_t> r = request;
            const sim::Mac from = randomAddress();
            std::copy(from.begin(), from.end(), r.begin() + 10);
            flooder.SendRaw(r);
        }
        sim::Station& c = *clients[round % clients.size()];
        c.SendData(kServer, kEtherTypeTest, Payload(round, 80), round % 8);
        ++upSent;
        ASSERT_TRUE(os_->SendData(c.Address(), kServer, kEtherTypeTest, Payload(round + 100, 90)));
        ++downSent;
        Wait(150);  // the flood runs for six seconds: the table fills and empties
    }
    size_t up = 0;
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            up = 0;
            for (const sim::Station* c : clients) up += FromOs(c->Address());
            return up >= upSent;
        },
        2'000, 5))
        << up << " of " << upSent << " frames up";
    size_t down = 0;
    for (const sim::Station* c : clients) {
        for (const auto& d : c->ReceivedData()) down += d.wasProtected;
        EXPECT_EQ(c->DroppedData(), 0u);
        EXPECT_NE(EntryOf(*c), nullptr);
    }
    EXPECT_EQ(down, downSent);

    const auto r = tsharkcheck::Decrypt(air_, "softap-flood-" + ChipIdName(GetParam()), "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kSsid);
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->malformed, 0u);
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->eapol, 4u * clients.size());
    EXPECT_EQ(r->decrypted, upSent + downSent);
}

INSTANTIATE_TEST_SUITE_P(Chips, SoftApGuardTest, ::testing::Values(0x3A42, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
