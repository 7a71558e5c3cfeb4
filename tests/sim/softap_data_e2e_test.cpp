// The access point's data path end to end. Receive: data frames that associated
// clients send reach the OS on the access point's port with their header
// stripped to 24 bytes (QoS control and HT control gone, the QoS subtype
// turned plain), EAPOL included; frames that may not pass (a client that
// only authenticated, one never heard of, frames not to the distribution
// system, null data, frames too short for their header) never do.
// WPA2: a client with its own supplicant runs the 4-way handshake with the
// OS's authenticator through the access point's receive and transmit paths;
// the keys the OS installs go into the device, and data both ways is
// encrypted on the air (tshark decrypts it with the passphrase).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/air/station.h"
#include "tests/support/chip_name.h"
#include "tests/support/os_ap_eapol_side.h"
#include "tests/support/softap_assoc_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::AssocWorld;
using simtest::Caps;

constexpr uint16_t kEtherTypeTest = 0x88B5;
constexpr uint16_t kEtherTypeEapol = 0x888E;
const sim::Mac kServer = {0x02, 0x5C, 0x00, 0x00, 0x09, 0x01};

struct Shape {
    const char* name;
    bool qos;
    uint8_t tid;
    bool htControl;
    uint16_t etherType;
};

// A data frame from a client as the air carries it: ToDS, address 1 the
// BSSID, 2 the client, 3 the destination; QoS control and HT control when
// asked; LLC/SNAP and the payload.
std::vector<uint8_t> ClientFrame(const sim::Mac& bssid, const sim::Mac& client, const sim::Mac& to,
                                 uint16_t sequence, const Shape& s,
                                 const std::vector<uint8_t>& payload, uint8_t fc0 = 0,
                                 uint8_t fc1 = 0x01) {
    std::vector<uint8_t> f = {fc0 != 0 ? fc0 : static_cast<uint8_t>(s.qos ? 0x88 : 0x08),
                              static_cast<uint8_t>(fc1 | (s.htControl ? 0x80 : 0)), 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), client.begin(), client.end());
    f.insert(f.end(), to.begin(), to.end());
    f.push_back(static_cast<uint8_t>(sequence << 4));
    f.push_back(static_cast<uint8_t>(sequence >> 4));
    if (s.qos) f.insert(f.end(), {s.tid, 0});
    if (s.htControl) f.insert(f.end(), {0, 0, 0, 0});
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(s.etherType >> 8),
                       static_cast<uint8_t>(s.etherType)});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::vector<uint8_t> Payload(uint8_t mark, size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(mark + i * 7);
    return p;
}

// A client's frame cut into fragments of the given body sizes (the last
// takes the rest): one sequence number, fragment numbers 0, 1, ..., More
// Fragments on all but the last.
std::vector<std::vector<uint8_t>> Fragments(const sim::Mac& bssid, const sim::Mac& client,
                                            const sim::Mac& to, uint16_t sequence,
                                            const std::vector<uint8_t>& payload,
                                            const std::vector<size_t>& sizes) {
    std::vector<uint8_t> body = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5};
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    for (size_t i = 0; i <= sizes.size(); ++i) {
        const bool last = i == sizes.size();
        const size_t n = last ? body.size() - at : sizes[i];
        std::vector<uint8_t> f = {0x08, static_cast<uint8_t>(0x01 | (last ? 0 : 0x04)), 0, 0};
        f.insert(f.end(), bssid.begin(), bssid.end());
        f.insert(f.end(), client.begin(), client.end());
        f.insert(f.end(), to.begin(), to.end());
        const uint16_t seqCtl = static_cast<uint16_t>(sequence << 4 | i);
        f.push_back(static_cast<uint8_t>(seqCtl));
        f.push_back(static_cast<uint8_t>(seqCtl >> 8));
        f.insert(f.end(), body.begin() + at, body.begin() + at + n);
        at += n;
        out.push_back(std::move(f));
    }
    return out;
}

class SoftApDataTest : public AssocWorld<uint16_t> {
  protected:
    void StartOpen() {
        Start(1, 6);
        this->rx_.Restart(simtest::kGoPort);
    }
    // What the OS received on the access point's port.
    std::vector<os::wdi::ReceivedFrame> ApFrames() {
        std::vector<os::wdi::ReceivedFrame> out;
        for (auto& f : this->rx_.Frames()) {
            if (f.ExtendedTid == simtest::kGoPort) out.push_back(std::move(f));
        }
        return out;
    }
    bool AwaitApFrames(size_t n) {
        return this->AdvanceUntil([&] { return ApFrames().size() >= n; }, 500);
    }
};

TEST_P(SoftApDataTest, AssociatedClientsDataReachesTheOsWithItsHeaderStripped) {
    StartOpen();
    sim::Station& sta = NewStation(1);
    ASSERT_EQ(Associate(sta, Caps(true, false, false)).status, 0);
    const Shape shapes[] = {
        {"plain", false, 0, false, kEtherTypeTest},
        {"qos", true, 5, false, kEtherTypeTest},
        {"qos-htc", true, 3, true, kEtherTypeTest},
        {"eapol", true, 7, false, kEtherTypeEapol},
    };
    uint16_t sequence = 10;
    for (const Shape& s : shapes) {
        ++sequence;
        // EAPOL is for the access point itself.
        const sim::Mac& to = s.etherType == kEtherTypeEapol ? bssid_ : kServer;
        sta.SendRaw(ClientFrame(bssid_, sta.Address(), to, sequence, s,
                                Payload(static_cast<uint8_t>(sequence), 100 + sequence)));
    }
    ASSERT_TRUE(AwaitApFrames(std::size(shapes))) << ApFrames().size() << " frames";
    const auto frames = ApFrames();
    ASSERT_EQ(frames.size(), std::size(shapes));
    sequence = 10;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(shapes[i].name);
        ++sequence;
        const std::vector<uint8_t>& b = frames[i].Bytes;
        ASSERT_GE(b.size(), 32u);
        EXPECT_EQ(b[0], 0x08) << "QoS subtype turned plain";
        EXPECT_EQ(b[1] & 0x03, 0x01) << "still to the DS";
        EXPECT_TRUE(std::equal(sta.Address().begin(), sta.Address().end(), b.begin() + 10));
        const sim::Mac& to = shapes[i].etherType == kEtherTypeEapol ? bssid_ : kServer;
        EXPECT_TRUE(std::equal(to.begin(), to.end(), b.begin() + 16));
        EXPECT_EQ(b[30] << 8 | b[31], shapes[i].etherType);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.end()),
                  Payload(static_cast<uint8_t>(sequence), 100 + sequence));
        if (shapes[i].qos) {
            EXPECT_EQ(frames[i].UserPriority, shapes[i].tid);
        }
    }
    // The EAPOL frame (sent last) left its sequence number with the port.
    const auto log = sta.Log();
    const auto last = std::find_if(log.rbegin(), log.rend(), [](const auto& e) {
        return e.sent && e.mpdu.size() >= 24 && (e.mpdu[0] & 0x0C) == 0x08;
    });
    ASSERT_NE(last, log.rend());
    EXPECT_EQ(go_->ApEapolSequence.load(), (last->mpdu[22] | last->mpdu[23] << 8) >> 4);
}

TEST_P(SoftApDataTest, FramesThatMayNotPassNeverReachTheOs) {
    StartOpen();
    sim::Station& member = NewStation(1);
    sim::Station& authenticated = NewStation(2);
    sim::Station& stranger = NewStation(3);
    ASSERT_EQ(Associate(member, Caps(true, false, false)).status, 0);
    Authenticate(authenticated);
    const Shape plain{"plain", false, 0, false, kEtherTypeTest};
    const Shape qos{"qos", true, 1, false, kEtherTypeTest};
    const std::vector<uint8_t> p = Payload(1, 64);
    const sim::Mac bssid = bssid_;
    // Only authenticated, never heard of: not associated.
    authenticated.SendRaw(ClientFrame(bssid, authenticated.Address(), kServer, 1, plain, p));
    stranger.SendRaw(ClientFrame(bssid, stranger.Address(), kServer, 1, plain, p));
    // Not to the DS; null data and QoS null; a QoS frame that ends inside
    // its QoS control; one whose LLC/SNAP header is cut.
    member.SendRaw(ClientFrame(bssid, member.Address(), kServer, 2, plain, p, 0, 0x00));
    member.SendRaw(ClientFrame(bssid, member.Address(), kServer, 3, plain, {}, 0x48));
    member.SendRaw(ClientFrame(bssid, member.Address(), kServer, 4, qos, {}, 0xC8));
    std::vector<uint8_t> cut = ClientFrame(bssid, member.Address(), kServer, 5, qos, p);
    cut.resize(25);
    member.SendRaw(cut);
    cut = ClientFrame(bssid, member.Address(), kServer, 6, qos, p);
    cut.resize(30);
    member.SendRaw(cut);
    // The one frame that passes, last.
    member.SendRaw(ClientFrame(bssid, member.Address(), kServer, 7, plain, Payload(9, 40)));
    ASSERT_TRUE(AwaitApFrames(1));
    AdvanceUntil([] { return false; }, 50);
    const auto frames = ApFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(frames[0].Bytes.begin() + 32, frames[0].Bytes.end()),
              Payload(9, 40));
}

// Two clients fragment a frame each under the same sequence number and
// interleave the fragments (the fragment-injection case): each frame
// reaches the OS whole and unmixed, byte for byte.
TEST_P(SoftApDataTest, FragmentsOfTwoClientsWithOneSequenceNumberNeverMix) {
    StartOpen();
    sim::Station& a = NewStation(1);
    sim::Station& b = NewStation(2);
    ASSERT_EQ(Associate(a, Caps(true, false, false)).status, 0);
    ASSERT_EQ(Associate(b, Caps(true, false, false)).status, 0);
    const std::vector<uint8_t> pa = Payload(0x10, 700);
    const std::vector<uint8_t> pb = Payload(0x80, 500);
    const auto fa = Fragments(bssid_, a.Address(), kServer, 20, pa, {300, 250});
    const auto fb = Fragments(bssid_, b.Address(), kServer, 20, pb, {260});
    ASSERT_EQ(fa.size(), 3u);
    ASSERT_EQ(fb.size(), 2u);
    a.SendRawKeepSequence(fa[0]);
    b.SendRawKeepSequence(fb[0]);
    a.SendRawKeepSequence(fa[1]);
    b.SendRawKeepSequence(fb[1]);
    a.SendRawKeepSequence(fa[2]);
    ASSERT_TRUE(AwaitApFrames(2)) << ApFrames().size() << " frames";
    AdvanceUntil([] { return false; }, 50);
    const auto frames = ApFrames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        ASSERT_GE(f.Bytes.size(), 32u);
        const bool fromA = std::equal(a.Address().begin(), a.Address().end(), f.Bytes.begin() + 10);
        EXPECT_EQ(std::vector<uint8_t>(f.Bytes.begin() + 32, f.Bytes.end()), fromA ? pa : pb)
            << (fromA ? "a" : "b");
        // One whole MSDU: no fragment marks left in its header.
        EXPECT_EQ(f.Bytes[1] & 0x04, 0);
        EXPECT_EQ(f.Bytes[22] & 0x0F, 0);
    }
    EXPECT_FALSE(std::equal(frames[0].Bytes.begin() + 10, frames[0].Bytes.begin() + 16,
                            frames[1].Bytes.begin() + 10))
        << "both frames from one client";
}

// A driver-run group on a plain access-point port forwards between its
// clients: a group frame to the other clients and to the OS, a frame for
// another client to that client only, a frame for the distribution system
// to the OS only.
TEST_P(SoftApDataTest, DriverRunGroupForwardsBetweenClients) {
    StartOpen();
    sim::Station& a = NewStation(1);
    sim::Station& b = NewStation(2);
    ASSERT_EQ(Associate(a, Caps(true, false, false)).status, 0);
    ASSERT_EQ(Associate(b, Caps(true, false, false)).status, 0);
    const uint32_t type = go_->PortType;
    const uint32_t subState = go_->PortSubState;
    go_->PortType = PORT_TYPE_AP;
    go_->PortSubState = 3;
    const Shape plain{"plain", false, 0, false, kEtherTypeTest};
    const sim::Mac group = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    a.SendRaw(ClientFrame(bssid_, a.Address(), group, 1, plain, Payload(1, 50)));
    a.SendRaw(ClientFrame(bssid_, a.Address(), b.Address(), 2, plain, Payload(2, 60)));
    a.SendRaw(ClientFrame(bssid_, a.Address(), kServer, 3, plain, Payload(3, 70)));
    const bool done = AdvanceUntil(
        [&] { return ApFrames().size() >= 2 && b.ReceivedData().size() >= 2; }, 500);
    AdvanceUntil([] { return false; }, 50);
    go_->PortType = type;
    go_->PortSubState = subState;
    ASSERT_TRUE(done) << "OS " << ApFrames().size() << ", client " << b.ReceivedData().size();
    const auto os = ApFrames();
    ASSERT_EQ(os.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(os[0].Bytes.begin() + 32, os[0].Bytes.end()), Payload(1, 50));
    EXPECT_EQ(std::vector<uint8_t>(os[1].Bytes.begin() + 32, os[1].Bytes.end()), Payload(3, 70));
    const auto heard = b.ReceivedData();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].group);
    EXPECT_EQ(heard[0].source, a.Address());
    EXPECT_EQ(heard[0].payload, Payload(1, 50));
    EXPECT_FALSE(heard[1].group);
    EXPECT_EQ(heard[1].source, a.Address());
    EXPECT_EQ(heard[1].payload, Payload(2, 60));
    EXPECT_EQ(adapter_->ApRxBridged.load(), 2u);
}

TEST_P(SoftApDataTest, Wpa2ClientHandshakesWithTheOsAndDataFlowsEncryptedBothWays) {
    constexpr const char* kPassphrase = "soft access point";
    Start(1, 6, os::wdi::WDI_AUTH_RSNA_PSK, os::wdi::WDI_CIPHER_CCMP);
    this->rx_.Restart(simtest::kGoPort);
    ASSERT_GT(go_->ApRsnFirstLength, 0);
    std::vector<uint8_t> apRsn = {48, go_->ApRsnFirstLength};
    apRsn.insert(apRsn.end(), go_->ApRsnFirst, go_->ApRsnFirst + go_->ApRsnFirstLength);
    simtest::OsApEapolSide os(host_, *this->tx_, simtest::kGoPort, bssid_, kSsid, kPassphrase,
                              apRsn);
    sim::Station& sta = NewStation(1);
    sta.EnableRsn(kPassphrase);
    sim::StationCapabilities caps = Caps(true, false, false);
    caps.securityElement = simtest::Rsn(4, 4, 2);
    ASSERT_EQ(Associate(sta, caps).status, 0);
    ASSERT_TRUE(os.Start(sta.Address(), caps.securityElement)) << "message 1 not sent";
    size_t served = 0;
    const auto serve = [&] {
        const auto frames = ApFrames();
        for (; served < frames.size(); ++served) os.OnFrame(frames[served].Bytes);
    };
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            serve();
            return sta.HandshakeDone() && os.PairwiseDone(sta.Address()) && os.KeysInstalled() >= 2;
        },
        2'000))
        << "client done " << sta.HandshakeDone() << ", OS done " << os.PairwiseDone(sta.Address())
        << ", EAPOL frames at the OS " << os.EapolFrames() << ", refused by the client "
        << sta.RefusedEapol() << ", key installation 0x" << std::hex << os.LastInstall();
    EXPECT_EQ(sta.TemporalKey(), os.TemporalKey(sta.Address()));
    EXPECT_EQ(sta.GroupKey(), os.GroupKey());
    // The device holds the client's TK under its WLAN index.
    const MacTableEntry* e = EntryOf(sta);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(slot_->Dev().LinkKeys().PairwiseKey(e->WlanIndex),
              std::optional(os.TemporalKey(sta.Address())));

    constexpr uint8_t kEach = 20;
    const size_t before = ApFrames().size();
    for (uint8_t i = 0; i < kEach; ++i) {
        sta.SendData(kServer, kEtherTypeTest, Payload(i, 60 + i * 13), static_cast<uint8_t>(i % 8));
    }
    ASSERT_TRUE(AwaitApFrames(before + kEach)) << ApFrames().size() - before << " of " << int(kEach);
    const auto up = ApFrames();
    for (uint8_t i = 0; i < kEach; ++i) {
        const auto& b = up[before + i].Bytes;
        ASSERT_GE(b.size(), 32u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.end()), Payload(i, 60 + i * 13));
    }
    for (uint8_t i = 0; i < kEach; ++i) {
        ASSERT_TRUE(os.SendData(sta.Address(), kServer, kEtherTypeTest, Payload(100 + i, 70 + i)));
    }
    ASSERT_TRUE(AdvanceUntil([&] { return sta.ReceivedData().size() >= kEach; }, 500))
        << sta.ReceivedData().size() << " of " << int(kEach);
    const auto down = sta.ReceivedData();
    for (uint8_t i = 0; i < kEach; ++i) {
        EXPECT_TRUE(down[i].wasProtected);
        EXPECT_EQ(down[i].payload, Payload(100 + i, 70 + i));
    }
    EXPECT_EQ(sta.DroppedData(), 0u);

    const auto r = tsharkcheck::Decrypt(air_, "softap-wpa2", "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kSsid);
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->malformed, 0u);
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->eapol, 4u);
    EXPECT_EQ(r->decrypted, 2u * kEach);
}

// Until a client's own pairwise key is in the device, the OS's data for it
// is refused (it would leave in the clear) while the handshake's EAPOL
// frames go; another client's key does not open the gate.
TEST_P(SoftApDataTest, KeylessClientGetsOnlyEapol_DeparturePerClientGateRefusesData) {
    constexpr const char* kPassphrase = "soft access point";
    Start(1, 6, os::wdi::WDI_AUTH_RSNA_PSK, os::wdi::WDI_CIPHER_CCMP);
    this->rx_.Restart(simtest::kGoPort);
    std::vector<uint8_t> apRsn = {48, go_->ApRsnFirstLength};
    apRsn.insert(apRsn.end(), go_->ApRsnFirst, go_->ApRsnFirst + go_->ApRsnFirstLength);
    simtest::OsApEapolSide os(host_, *this->tx_, simtest::kGoPort, bssid_, kSsid, kPassphrase,
                              apRsn);
    sim::Station& keyed = NewStation(1);
    sim::Station& keyless = NewStation(2);
    sim::StationCapabilities caps = Caps(true, false, false);
    caps.securityElement = simtest::Rsn(4, 4, 2);
    ASSERT_EQ(Associate(keyed, caps).status, 0);
    ASSERT_EQ(Associate(keyless, caps).status, 0);
    // The first client's key is in place; the second's is not.
    auto* first = const_cast<MacTableEntry*>(EntryOf(keyed));
    ASSERT_NE(first, nullptr);
    first->Ba.PairwiseKeyInstalled = 1;

    EXPECT_FALSE(os.SendData(keyless.Address(), kServer, kEtherTypeTest, Payload(1, 40)))
        << "data for a client without its key was taken";
    ASSERT_TRUE(os.Start(keyless.Address(), caps.securityElement)) << "message 1 refused";
    const auto eapolHeard = [&] {
        for (const auto& e : keyless.Log()) {
            static constexpr uint8_t kLlcEapol[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E};
            if (!e.sent && (e.mpdu.size() >= 24 && (e.mpdu[0] & 0x0C) == 0x08) &&
                std::search(e.mpdu.begin() + 24, e.mpdu.end(), std::begin(kLlcEapol),
                            std::end(kLlcEapol)) != e.mpdu.end()) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(AdvanceUntil(eapolHeard, 200)) << "message 1 never reached the client";
    for (const auto& d : keyless.ReceivedData()) {
        EXPECT_NE(d.payload, Payload(1, 40)) << "refused data reached the air";
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, SoftApDataTest, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
