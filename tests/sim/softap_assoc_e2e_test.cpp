// Simulated clients associate with the adapter's access point over the
// air: the request reaches the OS, which answers with its association
// response task; the response carries the AID, rates and the HT/VHT/HE/WMM
// elements (tshark reads them clean); the firmware gets the station record.
// A wrong security element is refused with the reason of the check that
// failed, without a word to the OS; an 11b client turns ERP protection on
// once; a plain access-point port takes the OS's answer too; bent requests
// and the OS's oversized elements are refused or bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/apmain.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "os/kernel/io.h"
#include "os/wdi/oids.h"
#include "sim/air/station.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_assoc_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::AssocWorld;
using simtest::Caps;
using simtest::Rsn;

struct BandCase {
    uint16_t chip;
    uint32_t band;  // 1 2.4 GHz, 2 5 GHz, 3 6 GHz
    uint8_t channel;
    sim::StationCapabilities caps;
    std::vector<uint8_t> wantedIds;  // element ids the response must carry (255: extension)
    const char* name;
};

std::vector<uint8_t> Ids(const std::vector<uint8_t>& elements) {
    std::vector<uint8_t> ids;
    for (size_t at = 0; at + 2 <= elements.size(); at += 2 + elements[at + 1]) {
        ids.push_back(elements[at]);
    }
    return ids;
}

bool HasWmmParameters(const std::vector<uint8_t>& elements) {
    for (size_t at = 0; at + 2 <= elements.size(); at += 2 + elements[at + 1]) {
        const uint8_t wmm[5] = {0x00, 0x50, 0xF2, 0x02, 0x01};
        if (elements[at] == 221 && elements[at + 1] == 24 && at + 7 <= elements.size() &&
            std::equal(wmm, wmm + 5, elements.begin() + static_cast<long>(at) + 2)) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- bands and PHYs

class SoftApAssocBandTest : public AssocWorld<BandCase> {};

TEST_P(SoftApAssocBandTest, OsDecidesAndTheResponseCarriesAidRatesAndElements) {
    const BandCase& c = GetParam();
    Start(c.band, c.channel);
    sim::Station& sta = NewStation(1);
    const sim::AssociationAnswer a = Associate(sta, c.caps);
    EXPECT_EQ(a.subtype, 1);
    EXPECT_EQ(a.status, 0);
    const MacTableEntry* e = EntryOf(sta);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(a.aid, 0);
    EXPECT_EQ(a.aid, e->TxWlanIndex);
    EXPECT_EQ(e->AssocState, 2u);
    EXPECT_EQ(e->PeerState, 3u);
    EXPECT_TRUE(FirmwareKnows(sta));
    EXPECT_FALSE(slot_->Fw().Tables().bssInfo.empty());
    const std::vector<uint8_t> ids = Ids(a.elements);
    for (uint8_t want : c.wantedIds) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), want), ids.end()) << "element " << int(want);
    }
    EXPECT_TRUE(HasWmmParameters(a.elements)) << "WMM parameters for a WMM client";

    // tshark reads the response: status, AID and the elements, none malformed.
    const auto lines = tsharkcheck::Fields(
        air_, "softap-assoc-" + std::string(c.name),
        {"wlan.fc.type_subtype", "wlan.fixed.status_code", "wlan.fixed.aid"});
    if (lines.has_value()) {
        bool seen = false;
        for (const auto& line : *lines) {
            const auto f = tsharkcheck::Split(line);
            ASSERT_EQ(f.size(), 4u) << line;
            EXPECT_EQ(f[3], "") << "malformed: " << line;
            if (f[0] != "0x0001") continue;
            seen = true;
            EXPECT_EQ(f[1], "0x0000");
            EXPECT_EQ(std::stoul(f[2], nullptr, 16) & 0x3FFF, a.aid) << line;
        }
        EXPECT_TRUE(seen) << "no association response in the capture";
    }
    // An HE client's response: tshark reads HE capabilities and operation
    // among its extension elements (the tags come comma-joined).
    if (std::find(c.wantedIds.begin(), c.wantedIds.end(), 255) == c.wantedIds.end()) return;
    const auto ext = tsharkcheck::Fields(air_, "softap-assoc-he-" + std::string(c.name),
                                         {"wlan.fc.type_subtype", "wlan.ext_tag.number"});
    if (ext.has_value()) {
        bool seen = false;
        for (const auto& line : *ext) {
            const auto f = tsharkcheck::Split(line);
            if (f.size() < 2 || f[0] != "0x0001") continue;
            seen = true;
            EXPECT_EQ(f.back(), "") << "malformed: " << line;
            EXPECT_NE(std::find(f.begin() + 1, f.end() - 1, "35"), f.end() - 1) << line;
            EXPECT_NE(std::find(f.begin() + 1, f.end() - 1, "36"), f.end() - 1) << line;
        }
        EXPECT_TRUE(seen) << "no association response in the capture";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, SoftApAssocBandTest,
    ::testing::Values(BandCase{0x3A41, 1, 6, Caps(true, false, false), {1, 50, 45, 61}, "Osprey24Ht"},
                      BandCase{0x3A45, 1, 1, Caps(true, false, false), {1, 50, 45, 61}, "Kestrel24Ht"},
                      BandCase{0x3A42, 2, 36, Caps(true, true, false), {1, 45, 61, 191, 192},
                               "Heron5Vht"},
                      BandCase{0x3A42, 3, 37, Caps(false, false, true), {1, 255}, "Heron6He"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the OS's decision, security

class SoftApAssocTest : public AssocWorld<uint16_t> {};

TEST_P(SoftApAssocTest, OsRefusalAnswers17AndLeavesNothing) {
    Start(1, 6);
    sim::Station& sta = NewStation(1);
    Authenticate(sta);
    sta.Associate(bssid_, kSsid, Caps(true, false, false));
    auto r = AwaitRequest();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->peer, sta.Address());
    EXPECT_FALSE(r->reassociation);
    std::vector<uint8_t> sent;
    for (const auto& e : sta.Log()) {
        if (e.sent && e.subtype == 0) sent.assign(e.mpdu.begin() + 24, e.mpdu.end());
    }
    EXPECT_EQ(r->requestBody, sent);
    const auto c = Answer(*r, false, 0);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->peer, sta.Address());
    EXPECT_FALSE(c->responseBody.empty());
    ASSERT_TRUE(AwaitAnswer(sta));
    EXPECT_EQ(sta.Answer()->status, AP_STATUS_NOT_AUTHENTICATED);
    Settle();
    EXPECT_EQ(EntryOf(sta), nullptr);
    EXPECT_FALSE(FirmwareKnows(sta));
}

TEST_P(SoftApAssocTest, WrongSecurityElementIsRefusedWithItsReasonAndTheOsHearsNothing) {
    Start(1, 6, os::wdi::WDI_AUTH_RSNA_PSK, os::wdi::WDI_CIPHER_CCMP);
    struct Bad {
        std::vector<uint8_t> element;
        uint16_t reason;
    };
    const Bad cases[] = {
        {Rsn(2, 4, 2), 18},  // TKIP group
        {Rsn(4, 2, 2), 19},  // TKIP pairwise
        {Rsn(4, 4, 1), 13},  // 802.1X AKM
    };
    uint8_t last = 1;
    for (const Bad& b : cases) {
        sim::Station& sta = NewStation(last++);
        Authenticate(sta);
        sim::StationCapabilities caps = Caps(true, false, false);
        caps.securityElement = b.element;
        sta.Associate(bssid_, kSsid, caps);
        ASSERT_TRUE(AdvanceUntil([&] { return sta.DropReason().has_value(); }, 300))
            << "no refusal for reason " << b.reason;
        EXPECT_EQ(sta.DropReason(), b.reason);
        EXPECT_FALSE(sta.Answer().has_value());
        Settle();
        EXPECT_EQ(EntryOf(sta), nullptr);
        EXPECT_FALSE(FirmwareKnows(sta));
    }
    // No security element at all: answered at once with status 12.
    sim::Station& bare = NewStation(last++);
    Authenticate(bare);
    bare.Associate(bssid_, kSsid, Caps(true, false, false));
    ASSERT_TRUE(AwaitAnswer(bare));
    EXPECT_EQ(bare.Answer()->status, AP_STATUS_OUTSIDE_SCOPE);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED), 0u);
    // The right element goes to the OS.
    sim::Station& good = NewStation(last++);
    Authenticate(good);
    sim::StationCapabilities caps = Caps(true, false, false);
    caps.securityElement = Rsn(4, 4, 2);
    good.Associate(bssid_, kSsid, caps);
    ASSERT_TRUE(AwaitRequest().has_value());

    // tshark reads the refusals' reasons.
    const auto lines = tsharkcheck::Fields(air_, "softap-assoc-rsn",
                                           {"wlan.fc.type_subtype", "wlan.fixed.reason_code"});
    if (lines.has_value()) {
        std::vector<std::string> reasons;
        for (const auto& line : *lines) {
            const auto f = tsharkcheck::Split(line);
            ASSERT_EQ(f.size(), 3u) << line;
            EXPECT_EQ(f[2], "") << "malformed: " << line;
            if (f[0] == "0x000a") reasons.push_back(f[1]);
        }
        EXPECT_EQ(reasons, (std::vector<std::string>{"0x0012", "0x0013", "0x000d"}));
    }
}

TEST_P(SoftApAssocTest, ClientThatDidNotAuthenticateIsNotAssociated) {
    Start(1, 6);
    sim::Station& sta = NewStation(1);
    sta.Associate(bssid_, kSsid, Caps(true, false, false));
    EXPECT_FALSE(AwaitRequest(200).has_value());
    EXPECT_FALSE(sta.Answer().has_value());
    EXPECT_EQ(EntryOf(sta), nullptr);
}

TEST_P(SoftApAssocTest, ThreeClientsGetTheirOwnAidAndRecordAndAnBOnlyOneTurnsProtectionOnOnce) {
    Start(1, 6);
    sim::Station& b = NewStation(1);
    sim::Station& g = NewStation(2);
    sim::Station& n = NewStation(3);
    const auto ab = Associate(b, Caps(false, false, false, true));
    const auto ag = Associate(g, Caps(false, false, false));
    const auto an = Associate(n, Caps(true, false, false));
    for (const auto* a : {&ab, &ag, &an}) EXPECT_EQ(a->status, 0);
    EXPECT_NE(ab.aid, ag.aid);
    EXPECT_NE(ag.aid, an.aid);
    EXPECT_NE(ab.aid, an.aid);
    for (const sim::Station* s : {&b, &g, &n}) {
        EXPECT_NE(EntryOf(*s), nullptr);
        EXPECT_TRUE(FirmwareKnows(*s));
    }
    EXPECT_EQ(go_->ErpInfo, 0x07);
    EXPECT_EQ(go_->ProtectionUpdates, 1u);
    EXPECT_EQ(go_->ApShortSlot, 0);
    EXPECT_EQ(go_->ApHtProtection & 0x3, 3) << "non-HT clients on an HT BSS";
    // The beacon the firmware sends from now on says so.
    const auto& beacons = slot_->Fw().Tables().beacons;
    ASSERT_FALSE(beacons.empty());
    const std::vector<uint8_t>& t = beacons.begin()->second;
    bool erp = false;
    for (size_t at = 36; at + 2 <= t.size(); at += 2 + t[at + 1]) {
        if (t[at] == 42 && at + 2 < t.size()) erp = t[at + 2] == 0x07;
    }
    EXPECT_TRUE(erp) << "beacon template without use-protection";
}

// A tool asks the running owner for its Wi-Fi Direct status through the
// control device: the group's block, then one block per associated client
// in the peer list's order, with its association id and address.
TEST_P(SoftApAssocTest, ToolReadsTheWifiDirectStatusOfAnOwnerWithTwoClients) {
    Start(2, 36);
    sim::Station& first = NewStation(0x1A);
    sim::Station& second = NewStation(0x2B);
    const auto a1 = Associate(first, Caps(true, false, false));
    const auto a2 = Associate(second, Caps(true, false, false));
    ASSERT_EQ(a1.status, 0);
    ASSERT_EQ(a2.status, 0);

    std::unique_ptr<os::io::Handle> tool;
    ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool),
              STATUS_SUCCESS);
    auto ask = [&](size_t bytes) {
        std::vector<uint8_t> buffer(bytes, 0xEE);
        std::vector<uint8_t> code(4);
        const uint32_t wfdInfo = 0xFFFCF102;
        std::memcpy(code.data(), &wfdInfo, 4);
        const os::io::Result r = tool->Control(IOCTL_QVO_PRIVATE, code, buffer);
        return std::make_pair(r, std::string(reinterpret_cast<const char*>(buffer.data()),
                                             strnlen(reinterpret_cast<const char*>(buffer.data()),
                                                     buffer.size())));
    };
    auto client = [](uint32_t n, uint16_t aid, const sim::Mac& m) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Connected STA/GC # %u\nAssoic ID \t:%u\nMAC Addr\t:%X:%X:%X:%X:%X:%X\n", n,
                      aid, m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string(text);
    };
    const std::string group =
        "\n----- GO Details------ \nGO Stauts\t:1\nPort Type \t:4[WFD_GO]\nGroupOpChannel \t:36\n"
        "GO SSID \t:qvo-assoc\nGO BandWidth\t:0[20 MHz]\n\n";
    const auto [result, text] = ask(2048);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(text, group + client(1, a1.aid, first.Address()) + client(2, a2.aid, second.Address()));
    EXPECT_EQ(result.Information, text.size());
    // Room for the group but not for a client (the space left holds the
    // notice): the notice at the buffer's start.
    const std::string notice = "\n STATUS_BUFFER_TOO_SMALL.. Increase the BufferSize \n";
    ASSERT_LT(notice.size() + 2, client(1, a1.aid, first.Address()).size());
    const auto [shortResult, shortText] = ask(group.size() + notice.size() + 2);
    EXPECT_EQ(shortResult.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortText.rfind(notice, 0), 0u);
}

TEST_P(SoftApAssocTest, PlainAccessPointPortTakesTheOsAnswer_DepartureAcceptsApPorts) {
    Start(1, 6);
    // The same BSS run by a plain access-point port: its type, its
    // sub-state and its own started mark (the group sub-state would make it
    // a group the driver runs).
    go_->PortType = PORT_TYPE_AP;
    const uint32_t subState = go_->PortSubState;
    go_->PortSubState = 2;
    go_->GoStarted.store(0);
    go_->ApStarted.store(1);
    sim::Station& sta = NewStation(1);
    Authenticate(sta);
    sta.Associate(bssid_, kSsid, Caps(true, false, false));
    auto r = AwaitRequest();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(Answer(*r, true).has_value());
    ASSERT_TRUE(AwaitAnswer(sta));
    EXPECT_EQ(sta.Answer()->status, 0);
    go_->ApStarted.store(0);
    go_->GoStarted.store(1);
    go_->PortSubState = subState;
    go_->PortType = PORT_TYPE_P2P_GO;
}

TEST_P(SoftApAssocTest, BentRequestsAreRefusedAndOsElementsAreBounded_DepartureBoundsOsElements) {
    Start(1, 6);
    sim::Station& sta = NewStation(1);
    Authenticate(sta);
    const std::vector<uint8_t> good = sta.AssociationRequest(bssid_, kSsid, Caps(true, false, false));
    // An element that claims more than the frame holds, a truncated
    // element header, a frame longer than any message: no answer, no
    // indication, nothing changes.
    std::vector<uint8_t> lying = good;
    lying.insert(lying.end(), {221, 200, 0x00, 0x50});
    std::vector<uint8_t> truncated = good;
    truncated.push_back(45);
    std::vector<uint8_t> huge = good;
    for (int i = 0; i < 40; ++i) {
        huge.push_back(221);
        huge.push_back(250);
        huge.insert(huge.end(), 250, static_cast<uint8_t>(i));
    }
    std::vector<uint8_t> shortFixed(good.begin(), good.begin() + 26);
    for (auto* f : {&lying, &truncated, &huge, &shortFixed}) sta.SendRaw(*f);
    AdvanceUntil([] { return false; }, 100);
    Settle();
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED), 0u);
    EXPECT_FALSE(sta.Answer().has_value());
    ASSERT_NE(EntryOf(sta), nullptr);
    EXPECT_EQ(EntryOf(sta)->AssocState, 1u);

    // The OS's response elements: of 900 bytes only the whole elements
    // that fit the room are kept; the response goes out well formed.
    sta.Associate(bssid_, kSsid, Caps(true, false, false));
    auto r = AwaitRequest();
    ASSERT_TRUE(r.has_value());
    std::vector<uint8_t> many;
    for (int i = 0; i < 4; ++i) {
        many.push_back(221);
        many.push_back(223);
        many.insert(many.end(), {0x00, 0x11, 0x22});
        many.insert(many.end(), 220, 0xAB);
    }
    ASSERT_TRUE(Answer(*r, true, 0, many).has_value());
    ASSERT_TRUE(AwaitAnswer(sta));
    EXPECT_EQ(sta.Answer()->status, 0);
    EXPECT_LE(sta.Answer()->elements.size(), AP_ASSOC_RSP_MAX);
    EXPECT_LE(go_->ApAssocRspIesLength, AP_ASSOC_RSP_IE_MAX);
    const auto lines = tsharkcheck::Fields(air_, "softap-assoc-bounds", {"wlan.fc.type_subtype"});
    if (lines.has_value()) {
        for (const auto& line : *lines) {
            const auto f = tsharkcheck::Split(line);
            ASSERT_GE(f.size(), 2u) << line;
            if (f[0] == "0x0001") {
                EXPECT_EQ(f.back(), "") << "malformed response";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, SoftApAssocTest, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
