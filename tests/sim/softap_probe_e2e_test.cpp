// Simulated clients probe the adapter's access point over the air: a
// wildcard and a directed probe request are answered with the full SSID;
// on a hidden-SSID access point only the directed one is; a probe for
// another SSID is not; tshark reads every probe response clean. The
// access point is a driver-run group: its answers carry its WSC element,
// and its P2P element to a requester that sent one (tshark's WPS and P2P
// dissectors read them).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "sim/air/mgmt_frames.h"
#include "sim/air/station.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::SoftApWorld;

struct ProbeCase {
    uint16_t chip;
    // 1 selects 2.4 GHz; the tests take other values as 5 GHz. The channel must belong to the
    // band.
    uint32_t band;
    uint8_t channel;
    bool hidden;
    // Serves as the test name's suffix, so it must be unique and hold only letters, digits and
    // underscores. It also names the tshark check.
    const char* name;
};

// The station is made by each test after the access point has started, since band and channel come
// from the case. Probe and ResponsesSince need it to exist.
class SoftApProbeTest : public SoftApWorld<ProbeCase> {
  protected:
    void DropAccessPoints() override { sta_.reset(); }

    // The probe responses the client heard from the access point since
    // `from` entries of its log; the SSID of each.
    std::vector<std::string> ResponsesSince(size_t from) const {
        std::vector<std::string> out;
        const auto log = sta_->Log();
        for (size_t i = from; i < log.size(); ++i) {
            const auto& e = log[i];
            if (e.sent || e.subtype != sim::kSubtypeProbeRsp || e.peer != bssid_) continue;
            const auto m = sim::ReadMgmt(e.mpdu);
            // The body opens with 12 fixed bytes, so the first element's ID is at 12 and its
            // length at 13. Answers that do not start with an SSID element (ID 0) are skipped.
            if (!m.has_value() || m->body.size() < 14 || m->body[12] != 0) continue;
            // Cuts the stated length to what is there: a 20-byte body claiming 9 SSID bytes yields
            // 6 rather than a read past the end.
            const size_t n = std::min<size_t>(m->body[13], m->body.size() - 14);
            out.emplace_back(m->body.begin() + 14, m->body.begin() + 14 + static_cast<long>(n));
        }
        return out;
    }
    std::vector<std::string> Probe(const std::string& ssid) {
        // Marks the end of the log before the scan, so answers to earlier probes are not counted
        // again.
        const size_t from = sta_->Log().size();
        sta_->Scan(ssid);
        // Runs the full span even after an answer has come, so a second, unwanted answer would be
        // seen too.
        AdvanceUntil([] { return false; }, 60, 2);
        return ResponsesSince(from);
    }

    static constexpr const char* kSsid = "qvo-probe";
    std::unique_ptr<sim::Station> sta_;
};

TEST_P(SoftApProbeTest, WildcardDirectedAndHiddenAnsweredAsAsked) {
    const ProbeCase& c = GetParam();
    os::wdi::ApStartSettings s;
    s.ssid = kSsid;
    s.channel = c.channel;
    s.band = c.band;
    s.hidden = c.hidden;
    ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
    const auto band = c.band == 1 ? sim::AirBand::Band2G4 : sim::AirBand::Band5G;
    sta_ = std::make_unique<sim::Station>(air_, sim::Mac{0x02, 0x5C, 0, 0, 2, 1},
                                          sim::MakeChannel(band, c.channel));
    // The tshark check counts responses in the capture, so it must hold only what follows from
    // here.
    air_.ClearCapture();

    const auto wildcard = Probe("");
    if (c.hidden) {
        EXPECT_TRUE(wildcard.empty()) << "a hidden access point answered a wildcard probe";
    } else {
        ASSERT_EQ(wildcard.size(), 1u);
        EXPECT_EQ(wildcard[0], kSsid);
    }
    const auto directed = Probe(kSsid);
    ASSERT_EQ(directed.size(), 1u) << "no answer to a directed probe";
    EXPECT_EQ(directed[0], kSsid) << "the answer carries the full SSID";
    EXPECT_TRUE(Probe("someone-else").empty());

    // Beacons of a hidden access point name no SSID.
    for (const auto& b : Beacons()) {
        const auto m = sim::ReadMgmt(b.mpdu);
        ASSERT_TRUE(m.has_value() && m->body.size() >= 14);
        // Checks both directions: a hidden network must have length 0, and a visible one must not.
        EXPECT_EQ(m->body[13] == 0, c.hidden);
    }

    const auto lines = tsharkcheck::Fields(air_, std::string("softap-probe-") + c.name,
                                           {"wlan.fc.type_subtype", "wlan.ta", "wlan.ssid"});
    if (lines.has_value()) {
        size_t responses = 0;
        for (const auto& line : *lines) {
            const auto f = tsharkcheck::Split(line);
            ASSERT_EQ(f.size(), 4u) << line;
            EXPECT_EQ(f[3], "") << "malformed: " << line;
            // tshark may print the subtype in decimal or in hexadecimal, so both forms are
            // accepted.
            if (f[0] == "5" || f[0] == "0x0005") {
                ++responses;
                // The SSID comes as hex bytes; these nine spell "qvo-probe".
                EXPECT_EQ(f[2], "71766f2d70726f6265") << line;
            }
        }
        // A hidden access point answers only the directed probe; a visible one answers the
        // wildcard as well. The probe for another SSID adds none.
        EXPECT_EQ(responses, c.hidden ? 1u : 2u);
    }
}

// The vendor elements of a probe response body (after the 12 fixed bytes),
// by their OUI and type.
bool HasVendor(std::span<const uint8_t> body, std::initializer_list<uint8_t> ouiType) {
    const std::vector<uint8_t> want(ouiType);
    // Steps from element to element by two header bytes plus the length: one of length 9 at offset
    // 12 leads to 23. An element running past the end stops the search with false.
    for (size_t at = 12; at + 2 <= body.size(); at += 2 + body[at + 1]) {
        const size_t n = body[at + 1];
        if (at + 2 + n > body.size()) return false;
        // 221 is the vendor-specific element ID. The four bytes required here cover the three OUI
        // bytes and the type that callers pass.
        if (body[at] == 221 && n >= 4 && std::equal(want.begin(), want.end(), body.begin() + at + 2)) {
            return true;
        }
    }
    return false;
}

TEST_P(SoftApProbeTest, GroupAnswersWithWscAndToWifiDirectRequestersWithP2p) {
    const ProbeCase& c = GetParam();
    if (c.hidden) GTEST_SKIP() << "the wildcard request is not answered";
    os::wdi::ApStartSettings s;
    s.ssid = kSsid;
    s.channel = c.channel;
    s.band = c.band;
    ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
    const auto band = c.band == 1 ? sim::AirBand::Band2G4 : sim::AirBand::Band5G;
    sta_ = std::make_unique<sim::Station>(air_, sim::Mac{0x02, 0x5C, 0, 0, 2, 2},
                                          sim::MakeChannel(band, c.channel));
    air_.ClearCapture();
    // Builds the request by hand, because the two requests must differ only in the P2P element. It
    // returns whole bodies, since the vendor elements have to be searched for.
    const auto request = [&](bool p2p) {
        std::vector<uint8_t> f = {0x40, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        f.insert(f.end(), sta_->Address().begin(), sta_->Address().end());
        // Broadcast BSSID, sequence control, then an SSID element of length 0, which makes this a
        // wildcard request.
        f.insert(f.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x00, 0, 0});
        // Supported rates in units of 500 kb/s, with the top bit marking basic ones: 0x82 is 1
        // Mb/s and 0x8C is 6 Mb/s. The 5 GHz list starts at 6, as the lower DSSS rates do not
        // exist there.
        if (c.band == 1) {
            f.insert(f.end(), {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
        } else {
            f.insert(f.end(), {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
        }
        // Length 9 is four bytes of OUI and type plus one attribute: ID 2, little-endian length 2
        // and two zero bytes.
        if (p2p) f.insert(f.end(), {221, 9, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x00, 0x00});
        const size_t from = sta_->Log().size();
        sta_->SendRaw(f);
        AdvanceUntil([] { return false; }, 40, 2);
        std::vector<std::vector<uint8_t>> bodies;
        const auto log = sta_->Log();
        for (size_t i = from; i < log.size(); ++i) {
            if (log[i].sent || log[i].subtype != sim::kSubtypeProbeRsp || log[i].peer != bssid_) {
                continue;
            }
            const auto m = sim::ReadMgmt(log[i].mpdu);
            if (m.has_value()) bodies.emplace_back(m->body.begin(), m->body.end());
        }
        return bodies;
    };
    const auto plain = request(false);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(HasVendor(plain[0], {0x00, 0x50, 0xF2, 0x04})) << "no WSC element";
    EXPECT_FALSE(HasVendor(plain[0], {0x50, 0x6F, 0x9A, 0x09})) << "P2P to a plain requester";
    // Same station, same access point: only the request changed, so the P2P element must be chosen
    // per request.
    const auto direct = request(true);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_TRUE(HasVendor(direct[0], {0x00, 0x50, 0xF2, 0x04})) << "no WSC element";
    EXPECT_TRUE(HasVendor(direct[0], {0x50, 0x6F, 0x9A, 0x09})) << "no P2P element";

    const auto lines = tsharkcheck::Fields(air_, std::string("softap-probe-wsc-") + c.name,
                                           {"wlan.fc.type_subtype", "wps.version"});
    if (!lines.has_value()) return;
    size_t responses = 0;
    for (const auto& line : *lines) {
        const auto f = tsharkcheck::Split(line);
        ASSERT_EQ(f.size(), 3u) << line;
        EXPECT_EQ(f[2], "") << "malformed: " << line;
        if (f[0] != "5" && f[0] != "0x0005") continue;
        ++responses;
        EXPECT_FALSE(f[1].empty()) << "tshark found no WSC version: " << line;
    }
    // One response for each of the two requests, both with a WSC version that tshark could read.
    EXPECT_EQ(responses, 2u);
}

// Covers both bands, each with a visible and a hidden network. The hidden cases skip the vendor
// element test.
INSTANTIATE_TEST_SUITE_P(Kinds, SoftApProbeTest,
                         ::testing::Values(ProbeCase{0x3A41, 1, 6, false, "Osprey24"},
                                           ProbeCase{0x3A41, 1, 11, true, "Osprey24Hidden"},
                                           ProbeCase{0x3A42, 2, 36, false, "Heron5"},
                                           ProbeCase{0x3A45, 2, 149, true, "Kestrel5Hidden"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
