// Sleep and wake end to end, on a WPA2 link of every chip model: the OS adds
// its wake patterns and protocol offloads, pauses the data path and sets D3
// with its wake settings; the firmware keeps watching the air (or, without
// wake on WLAN, loses its power); the OS sets D0 again and restarts the data
// path. Checked on the air, in the firmware's own record of what it was
// given, and in what the OS receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6txrx_types.h"
#include "os/crypto/eapol_key.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/kernel/verifier.h"
#include "os/wdi/oids.h"
#include "os/wdi/supplicant.h"
#include "os/wdi/tlv_format.h"
#include "os/wdi/tlv_nlo.h"
#include "os/wdi/tlv_power.h"
#include "sim/air/access_point.h"
#include "sim/air/ap_rsn.h"
#include "tests/support/chip_name.h"
#include "tests/support/protected_link_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::kEtherTypeTest;
using simtest::WaitFor;
using namespace os::wdi;

constexpr char kSsid[] = "sleeplab";
constexpr char kPassphrase[] = "lid closes often";
constexpr const sim::Mac& kServer = simtest::kLinkServer;
constexpr uint32_t kMagicId = 7;
constexpr uint32_t kBitmapId = 9;
constexpr uint32_t kArpId = 3;
constexpr uint8_t kHostIp[4] = {10, 0, 0, 2};
constexpr uint8_t kServerIp[4] = {10, 0, 0, 1};

std::vector<uint8_t> Payload(uint32_t i, size_t n) {
    return simtest::TestPayload(i, n);
}

// A bitmap pattern of the test's EtherType whose first payload bytes read
// "WAKE": destination (6), source (6), type (2) and four payload bytes.
std::vector<uint8_t> WakePatternBytes() {
    std::vector<uint8_t> p(18, 0);
    p[12] = kEtherTypeTest >> 8;
    p[13] = kEtherTypeTest & 0xFF;
    p[14] = 'W';
    p[15] = 'A';
    p[16] = 'K';
    p[17] = 'E';
    return p;
}
// Bytes 12 to 17 matter.
const std::vector<uint8_t> kWakeMask = {0x00, 0xF0, 0x03};

class WowE2e : public simtest::ProtectedLinkFixture {
  protected:
    void SetUp() override {
        ProtectedLinkFixture::SetUp();
        if (HasFatalFailure()) return;
        // The chip is powered only while the firmware has something to
        // watch for.
        slot_->Fw().SetPowerLossWithoutWow(true);
        ap_ = MakeWpa2Ap(Bss(kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
        os::wdi::SupplicantConfig config;
        config.pmk = *os::crypto::PassphraseToPmk(
            kPassphrase, std::span(reinterpret_cast<const uint8_t*>(kSsid), sizeof kSsid - 1));
        MakeSupplicant(std::move(config));
    }

    void Connect() {
        ConnectRetryingOnce(kSsid, 7);
        if (HasFatalFailure()) return;
        Handshake();
    }

    // Runs an OS request on its own thread while the clock and the device
    // move, until it returned.
    template <typename Fn>
    auto Drive(Fn work) {
        std::atomic<bool> done{false};
        decltype(work()) result{};
        std::thread worker([&] {
            result = work();
            done.store(true);
        });
        AdvanceUntil([&] { return done.load(); }, 60'000);
        worker.join();
        Settle();
        return result;
    }

    NDIS_STATUS SetPowerState(uint32_t state, const WdiPmParameters* pm) {
        WdiSetPowerStateParameters p{};
        p.PowerState = state;
        if (pm != nullptr) {
            p.Presence = WDI_POWER_PM_PARAMETERS_PRESENT;
            p.PmParameters = *pm;
        }
        WdiMessageHeader h{};
        h.TransactionId = ++transaction_;
        return Drive([&] {
            return host_.SendMessage(OID_WDI_SET_POWER_STATE, h, kWdiMsgSetPowerState, &p).Status;
        });
    }
    // The OS's way into a sleep and back out of it.
    void Sleep(const WdiPmParameters* pm) {
        ASSERT_EQ(Drive([&] { return host_.Pause(); }), STATUS_SUCCESS);
        asleep_ = true;
        ASSERT_EQ(SetPowerState(WDI_DEVICE_STATE_D3, pm), STATUS_SUCCESS);
    }
    void Wake() {
        asleep_ = false;
        ASSERT_EQ(SetPowerState(WDI_DEVICE_STATE_D0, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(host_.Restart(), STATUS_SUCCESS);
    }
    // A test that stopped while the host slept: the OS powers the device up
    // before it closes it, so the close's commands are answered.
    void BeforeClose() override {
        if (asleep_ && opened_) Wake();
        ProtectedLinkFixture::BeforeClose();
    }
    bool asleep_ = false;

    NDIS_STATUS AddPatterns(bool magic, bool bitmap) {
        WdiAddWolPatternParameters p{};
        WdiWolBitmapPattern pattern{};
        std::vector<uint8_t> bytes = WakePatternBytes();
        std::vector<uint8_t> mask = kWakeMask;
        if (magic) {
            p.Presence |= WDI_WOL_MAGIC_PRESENT;
            p.MagicPacketId = kMagicId;
        }
        if (bitmap) {
            pattern.Presence = WDI_WOL_PATTERN_BYTES_PRESENT | WDI_WOL_PATTERN_MASK_PRESENT;
            pattern.PatternId = kBitmapId;
            pattern.Pattern = {static_cast<uint32_t>(bytes.size()), bytes.data()};
            pattern.Mask = {static_cast<uint32_t>(mask.size()), mask.data()};
            p.Presence |= WDI_WOL_BITMAP_PRESENT;
            p.BitmapPatterns = {1, &pattern};
        }
        WdiMessageHeader h{};
        return host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &p)
            .Status;
    }
    // A group-key rekey offload with zero keys (what it holds is not looked at).
    NDIS_STATUS AddGtkOffload(uint32_t id) {
        const uint8_t key[16] = {};
        WdiAddPmOffloadParameters gtk{};
        gtk.Presence = WDI_PM_GTK_PRESENT;
        gtk.Gtk.OffloadId = id;
        gtk.Gtk.Kck = {16, const_cast<uint8_t*>(key)};
        gtk.Gtk.Kek = {16, const_cast<uint8_t*>(key)};
        WdiMessageHeader h{};
        return host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload,
                                 &gtk)
            .Status;
    }
    NDIS_STATUS AddArpOffload() {
        WdiAddPmOffloadParameters p{};
        p.Presence = WDI_PM_ARP_PRESENT;
        p.Arp.OffloadId = kArpId;
        std::memcpy(p.Arp.HostIpv4, kHostIp, 4);
        std::memcpy(p.Arp.MacAddress, sta_.data(), 6);
        WdiMessageHeader h{};
        return host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload, &p)
            .Status;
    }
    static WdiPmParameters WakeOn(uint32_t patterns, uint32_t offloads) {
        WdiPmParameters pm{};
        pm.EnabledWoLPacketPatterns = patterns;
        pm.EnabledProtocolOffloads = offloads;
        return pm;
    }

    // Frames both ways, each checked: the OS receives the n frames of the
    // round in order (a wake packet handed up meanwhile aside).
    void Traffic(uint32_t round, uint32_t n = 8) {
        const size_t before = TestPayloads().size();
        std::vector<std::vector<uint8_t>> sent;
        for (uint32_t i = 0; i < n; ++i) {
            sent.push_back(Payload(round * 100 + i, 200));
            ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, sent.back()));
        }
        auto received = [&] {
            const auto got = TestPayloads();
            std::vector<std::vector<uint8_t>> ours;
            for (size_t i = before; i < got.size(); ++i) {
                if (std::find(sent.begin(), sent.end(), got[i]) != sent.end()) ours.push_back(got[i]);
            }
            return ours;
        };
        ASSERT_TRUE(WaitFor([&] { return received().size() >= n; }))
            << "round " << round << ": " << received().size() << " of " << n << Diagnose();
        EXPECT_EQ(received(), sent) << "round " << round;
        const size_t upBefore = ap_->Rsn()->ReceivedData().size();
        std::vector<NET_BUFFER_LIST*> frames;
        for (uint32_t i = 0; i < n; ++i) {
            frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(round * 100 + 50 + i, 300)));
        }
        ASSERT_TRUE(Send(frames));
        ASSERT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() >= upBefore + n; }))
            << "round " << round << Diagnose();
    }

    // An ARP request for the host's address from the server behind the AP.
    std::vector<uint8_t> ArpRequest() const {
        std::vector<uint8_t> a = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
        a.insert(a.end(), kServer.begin(), kServer.end());
        a.insert(a.end(), kServerIp, kServerIp + 4);
        a.insert(a.end(), 6, 0);
        a.insert(a.end(), kHostIp, kHostIp + 4);
        return a;
    }
    std::vector<uint8_t> MagicPayload() const {
        std::vector<uint8_t> m(6, 0xFF);
        for (int i = 0; i < 16; ++i) m.insert(m.end(), sta_.begin(), sta_.end());
        return m;
    }

    // The one's complement sum of an ICMPv6 message with its pseudo-header
    // (0 when the message's checksum is right).
    static uint16_t Icmpv6Sum(std::span<const uint8_t> source, std::span<const uint8_t> destination,
                              std::span<const uint8_t> message) {
        uint32_t sum = 58 + static_cast<uint32_t>(message.size());
        auto add = [&sum](std::span<const uint8_t> b) {
            for (size_t i = 0; i < b.size(); i += 2) {
                sum += static_cast<uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
            }
        };
        add(source);
        add(destination);
        add(message);
        while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    }
    // A TCP connection request from the server to the host.
    static std::vector<uint8_t> TcpSyn(uint16_t sourcePort, uint16_t destinationPort) {
        std::vector<uint8_t> p = {0x45, 0, 0, 40, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0};
        p.insert(p.end(), kServerIp, kServerIp + 4);
        p.insert(p.end(), kHostIp, kHostIp + 4);
        const uint8_t tcp[20] = {static_cast<uint8_t>(sourcePort >> 8),
                                 static_cast<uint8_t>(sourcePort),
                                 static_cast<uint8_t>(destinationPort >> 8),
                                 static_cast<uint8_t>(destinationPort),
                                 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xFF, 0xFF};
        p.insert(p.end(), tcp, tcp + 20);
        return p;
    }

    // A neighbour solicitation for `target` from `asker`: IPv6 header, then
    // type 135 with the target and the asker's link-layer address.
    static std::vector<uint8_t> NeighbourSolicitation(std::span<const uint8_t, 16> target,
                                                      std::span<const uint8_t, 16> asker) {
        std::vector<uint8_t> solicit = {135, 0, 0, 0, 0, 0, 0, 0};
        solicit.insert(solicit.end(), target.begin(), target.end());
        solicit.insert(solicit.end(), {1, 1});
        solicit.insert(solicit.end(), kServer.begin(), kServer.end());
        const uint16_t sum = Icmpv6Sum(asker, target, solicit);
        solicit[2] = static_cast<uint8_t>(sum >> 8);
        solicit[3] = static_cast<uint8_t>(sum);
        std::vector<uint8_t> ip = {0x60, 0, 0, 0, 0, static_cast<uint8_t>(solicit.size()), 58, 255};
        ip.insert(ip.end(), asker.begin(), asker.end());
        ip.insert(ip.end(), target.begin(), target.end());
        ip.insert(ip.end(), solicit.begin(), solicit.end());
        return ip;
    }

    // A data frame from the distribution system to the host in the clear,
    // with `transmitter` as its sender and BSS.
    std::vector<uint8_t> ClearData(const sim::Mac& transmitter, uint16_t etherType,
                                   std::span<const uint8_t> payload) const {
        std::vector<uint8_t> m = {0x08, 0x02, 0, 0};
        m.insert(m.end(), sta_.begin(), sta_.end());
        m.insert(m.end(), transmitter.begin(), transmitter.end());
        m.insert(m.end(), kServer.begin(), kServer.end());
        m.insert(m.end(), {0x10, 0x00, 0xAA, 0xAA, 0x03, 0, 0, 0});
        m.push_back(static_cast<uint8_t>(etherType >> 8));
        m.push_back(static_cast<uint8_t>(etherType));
        m.insert(m.end(), payload.begin(), payload.end());
        return m;
    }
    void OnTheAir(std::vector<uint8_t> mpdu) {
        sim::AirFrame frame;
        frame.channel = channel_;
        frame.rate = sim::ManagementRate(channel_.band);
        frame.mpdu = std::move(mpdu);
        air_.Send(std::move(frame), nullptr);
    }

    // A bitmap pattern of the test's EtherType whose payload starts with
    // 'W', 'K' and `tag`.
    NDIS_STATUS AddTaggedBitmap(uint32_t id, uint8_t tag) {
        std::vector<uint8_t> bytes = WakePatternBytes();
        bytes[15] = 'K';
        bytes[16] = tag;
        bytes[17] = 0x5A;
        std::vector<uint8_t> mask = kWakeMask;
        WdiWolBitmapPattern pattern{};
        pattern.Presence = WDI_WOL_PATTERN_BYTES_PRESENT | WDI_WOL_PATTERN_MASK_PRESENT;
        pattern.PatternId = id;
        pattern.Pattern = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        pattern.Mask = {static_cast<uint32_t>(mask.size()), mask.data()};
        WdiAddWolPatternParameters p{};
        p.Presence = WDI_WOL_BITMAP_PRESENT;
        p.BitmapPatterns = {1, &pattern};
        WdiMessageHeader h{};
        return host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &p)
            .Status;
    }

    std::optional<WdiWakeReasonIndication> TakeWakeReason(std::vector<uint8_t>* packet) {
        const auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_WAKE_REASON);
        if (!ind.has_value()) return std::nullopt;
        WdiWakeReasonIndication r{};
        if (TlvParse(kWdiMsgWakeReason, ind->Payload, nullptr, &r, sizeof r) != STATUS_SUCCESS) {
            return std::nullopt;
        }
        const auto* bytes = static_cast<const uint8_t*>(r.Packet.Elements);
        if (bytes != nullptr) packet->assign(bytes, bytes + r.Packet.Count);
        TlvCleanup(kWdiMsgWakeReason, &r);
        return r;
    }

    // The OS's network list: one open network, "homenet", looked for on
    // 5 GHz channels 36 and 40 every second.
    static constexpr char kHome[] = "homenet";
    static constexpr uint32_t kWakeOnDiscovery = 0x1;  // the media-specific wake event
    NDIS_STATUS OffloadHomeNetwork(bool hidden = false) {
        WdiNloAlgorithmPair pair{1, 0};  // open, no cipher
        WdiNloNetwork network{};
        network.Ssid = {sizeof kHome - 1, reinterpret_cast<uint8_t*>(const_cast<char*>(kHome))};
        network.Hidden = hidden ? 1 : 0;
        network.Pairs = {1, &pair};
        uint32_t channels[] = {36, 40};
        WdiBandChannel band{};
        band.BandId = 2;
        band.Channels = {2, channels};
        WdiSetNetworkListOffloadParameters list{};
        list.Presence = WDI_NLO_LIST_PRESENT;
        list.List.Presence = WDI_NLO_CHANNELS_PRESENT;
        list.List.Values.FastScanPeriodSeconds = 1;
        list.List.Networks = {1, &network};
        list.List.Channels = {1, &band};
        WdiMessageHeader h{};
        return host_
            .SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, h, kWdiMsgSetNetworkListOffload, &list)
            .Status;
    }
    // The listed network's access point, on channel 40.
    std::unique_ptr<sim::AccessPoint> StartHomeNetwork(const sim::Mac& bssid, bool hidden = false) {
        sim::BssDescription bss = Bss(kHome, sim::ApSecurity::Open);
        bss.bssid = bssid;
        bss.hidden = hidden;
        bss.channel = sim::MakeChannel(sim::AirBand::Band5G, 40, 20);
        auto home = std::make_unique<sim::AccessPoint>(air_, bss);
        home->Start();
        return home;
    }

    uint32_t transaction_ = 0x100;
};

// The firmware stays awake through the sleep: ten cycles, traffic between
// them, no download, the link as it was.
TEST_P(WowE2e, TenSleepsWithWakeOnWlanKeepTheFirmwareAndTheLink) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    ASSERT_EQ(AddArpOffload(), STATUS_SUCCESS);
    const uint32_t starts = slot_->Fw().RamStarts();
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, WDI_PM_OFFLOAD_ARP);
    for (uint32_t cycle = 0; cycle < 10; ++cycle) {
        Traffic(cycle);
        if (HasFatalFailure()) return;
        Sleep(&pm);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(slot_->Fw().Asleep()) << cycle;
        EXPECT_EQ(adapter_->WowArmed.load(), 1) << cycle;
        os::Clock::AdvanceMs(50);  // asleep: nothing to settle
        Wake();
        if (HasFatalFailure()) return;
        EXPECT_FALSE(slot_->Fw().Asleep());
    }
    Traffic(10);
    EXPECT_EQ(slot_->Fw().RamStarts(), starts);
    EXPECT_EQ(slot_->Fw().PowerLosses(), 0u);
    EXPECT_EQ(adapter_->PowerResumeDownloads, 0u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
    EXPECT_EQ(ap_->Rsn()->DroppedData(), 0u);
}

// Without wake settings the chip loses its power in D3: the link is left
// on the way down, the firmware downloaded on the way up, and the OS
// connects again; ten times.
TEST_P(WowE2e, TenSleepsWithoutWakeOnWlanReloadTheFirmwareEachTime) {
    Connect();
    if (HasFatalFailure()) return;
    const uint32_t starts = slot_->Fw().RamStarts();
    for (uint32_t cycle = 0; cycle < 10; ++cycle) {
        Traffic(cycle);
        if (HasFatalFailure()) return;
        host_.ClearIndications();
        Sleep(nullptr);
        if (HasFatalFailure()) return;
        EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u) << cycle;
        EXPECT_FALSE(slot_->Fw().Asleep());
        Wake();
        if (HasFatalFailure()) return;
        EXPECT_EQ(slot_->Fw().RamStarts(), starts + cycle + 1) << cycle;
        Connect();
        if (HasFatalFailure()) return;
    }
    Traffic(10);
    EXPECT_EQ(slot_->Fw().PowerLosses(), 10u);
    EXPECT_EQ(adapter_->PowerResumeDownloads, 10u);
}

// The DMA engine stays busy through the way into the sleep: the suspend
// fails and the OS hears so, after the firmware took the suspend
// notification (and, without wake on WLAN, lost its power). The adapter
// comes back to D0 by itself: the firmware is woken, or downloaded again and
// the link made anew; the OS restarts its data path, the link carries
// traffic, and the close at the end finds every command answered.
TEST_P(WowE2e, AFailedSleepBringsTheAdapterBackToWork_Departure) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, 0);
    struct Case {
        const char* name;
        const WdiPmParameters* pm;
        uint32_t downloads;
    };
    const Case cases[] = {{"firmware kept", &pm, 0}, {"firmware let go", nullptr, 1}};
    uint32_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t starts = slot_->Fw().RamStarts();
        ASSERT_EQ(Drive([&] { return host_.Pause(); }), STATUS_SUCCESS);
        slot_->Dev().SetBusyStuck(true);
        const NDIS_STATUS status = SetPowerState(WDI_DEVICE_STATE_D3, c.pm);
        slot_->Dev().SetBusyStuck(false);
        EXPECT_EQ(static_cast<uint32_t>(status), 0x80000011u);
        EXPECT_EQ(adapter_->DevicePowerState.load(), DEVICE_STATE_D0);
        EXPECT_FALSE(slot_->Fw().Asleep());
        EXPECT_EQ(slot_->Fw().RamStarts(), starts + c.downloads);
        ASSERT_EQ(host_.Restart(), STATUS_SUCCESS);
        if (c.downloads != 0) {
            Connect();
            if (HasFatalFailure()) return;
        }
        Traffic(round++);
        if (HasFatalFailure()) return;
    }
}

// While the host sleeps the firmware answers the access point's ARP request
// for the host (tshark sees the reply), and a frame no pattern matches
// wakes nothing; a magic packet then wakes the host, which learns why after
// D0 and carries traffic on the same link.
TEST_P(WowE2e, AsleepTheFirmwareAnswersArpAndAMagicPacketWakesTheHost) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    ASSERT_EQ(AddArpOffload(), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, WDI_PM_OFFLOAD_ARP);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    const size_t heardBefore = rx_.FrameCount();

    const size_t upBefore = ap_->Rsn()->ReceivedData().size();
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, 0x0806, ArpRequest()));
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().ArpAnswers() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() > upBefore; }));
    const auto reply = ap_->Rsn()->ReceivedData().back();
    EXPECT_EQ(reply.etherType, 0x0806);
    EXPECT_TRUE(reply.wasProtected);
    ASSERT_EQ(reply.payload.size(), 28u);
    EXPECT_EQ(reply.payload[7], 2);  // a reply
    EXPECT_TRUE(std::equal(kHostIp, kHostIp + 4, reply.payload.begin() + 14));

    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(1, 100)));
    AdvanceUntil([] { return false; }, 20);
    EXPECT_EQ(slot_->Fw().Wakes(), 0u);

    std::vector<uint8_t> magic = MagicPayload();
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, magic));
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Wakes() == 1; }));
    EXPECT_EQ(rx_.FrameCount(), heardBefore);  // nothing reached the sleeping host
    Wake();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_WAKE_REASON) != 0; }));
    std::vector<uint8_t> packet;
    const auto why = TakeWakeReason(&packet);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->Reason, 1u);
    EXPECT_EQ(why->PatternId, kMagicId);
    ASSERT_FALSE(packet.empty());
    EXPECT_NE(std::search(packet.begin(), packet.end(), magic.begin(), magic.end()), packet.end());
    Traffic(1);

    const auto out =
        tsharkcheck::OnCapture(air_, "wowarp",
                               "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                                   std::string(kPassphrase) + ":" + kSsid +
                                   "\"' -Y arp.opcode==2 -T fields -e arp.src.proto_ipv4");
    if (!out.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(*out, "10.0.0.2\n");
}

// A frame a bitmap pattern matches wakes the host; the OS is told the
// pattern's id and given the frame.
TEST_P(WowE2e, AFrameMatchingABitmapPatternWakesTheHostWithItsPatternId) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(false, true), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_BITMAP, 0);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        ap_->Rsn()->SendData(sta_, kEtherTypeTest, std::vector<uint8_t>{'N', 'O', 'P', 'E'}));
    AdvanceUntil([] { return false; }, 20);
    EXPECT_EQ(slot_->Fw().Wakes(), 0u);
    const std::vector<uint8_t> wake = {'W', 'A', 'K', 'E', 1, 2, 3};
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, wake));
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Wakes() == 1; }));
    Wake();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_WAKE_REASON) != 0; }));
    std::vector<uint8_t> packet;
    const auto why = TakeWakeReason(&packet);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->Reason, 1u);
    EXPECT_EQ(why->PatternId, kBitmapId);
    EXPECT_NE(std::search(packet.begin(), packet.end(), wake.begin(), wake.end()), packet.end());
    Traffic(2);
}

// While the host sleeps the access point renews its group key: the firmware
// answers the handshake with the KCK, KEK and replay counter the OS
// offloaded (byte for byte what the firmware holds), the new key goes into
// the chip and nothing reaches the host. After D0 broadcast data under the
// new key reaches the OS; a replayed group message is refused; the next
// rekey, awake, is the OS's again.
TEST_P(WowE2e, AsleepTheFirmwareRenewsTheGroupKeyAndBroadcastsFollowItAfterTheWake) {
    Connect();
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> kck(supplicant_->Kck().begin(), supplicant_->Kck().end());
    const std::vector<uint8_t> kek(supplicant_->Kek().begin(), supplicant_->Kek().end());
    ASSERT_EQ(kck.size(), 16u);
    ASSERT_EQ(kek.size(), 16u);
    const uint64_t counter = supplicant_->ReplayCounter();
    WdiAddPmOffloadParameters p{};
    p.Presence = WDI_PM_GTK_PRESENT;
    p.Gtk.OffloadId = 5;
    for (uint32_t i = 0; i < 8; ++i) p.Gtk.ReplayCounter[i] = static_cast<uint8_t>(counter >> (8 * i));
    p.Gtk.Kck = {16, const_cast<uint8_t*>(kck.data())};
    p.Gtk.Kek = {16, const_cast<uint8_t*>(kek.data())};
    WdiMessageHeader h{};
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload, &p)
                  .Status,
              STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(0, WDI_PM_OFFLOAD_RSN_REKEY);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    ASSERT_EQ(adapter_->WowArmed.load(), 1);
    const sim::fw::WowConfig set = slot_->Fw().WowSetUp();
    ASSERT_TRUE(set.rekey.has_value());
    EXPECT_TRUE(std::equal(kck.begin(), kck.end(), set.rekey->kck.begin()));
    EXPECT_TRUE(std::equal(kek.begin(), kek.end(), set.rekey->kek.begin()));
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(set.rekey->replayCounter[i], static_cast<uint8_t>(counter >> (8 * (7 - i)))) << i;
    }

    const uint8_t before = ap_->Rsn()->GroupKeyId();
    const size_t heardBefore = rx_.FrameCount();
    const size_t capturedBefore = air_.CapturedCount();
    ap_->Rsn()->RekeyGroup();
    ASSERT_TRUE(WaitFor([&] {
        return slot_->Fw().GroupRekeys() == 1 && ap_->Rsn()->GroupAcknowledged(sta_);
    })) << "refused " << slot_->Fw().GroupRekeysRefused() << ", AP refused "
        << ap_->Rsn()->RefusedEapol();
    const uint8_t renewed = ap_->Rsn()->GroupKeyId();
    ASSERT_NE(renewed, before);
    EXPECT_EQ(slot_->Fw().LastRekeyKeyId(), renewed);
    EXPECT_TRUE(slot_->Dev().LinkKeys().GroupKey(renewed) == ap_->Rsn()->GroupKey());
    EXPECT_EQ(supplicant_->GroupRekeys(), 0u);
    EXPECT_EQ(slot_->Fw().Wakes(), 0u);
    EXPECT_EQ(rx_.FrameCount(), heardBefore);  // the host slept through it

    // The access point's group message heard again: an old counter.
    const auto recorded = air_.CapturedSince(capturedBefore);
    const auto message1 = std::find_if(recorded.begin(), recorded.end(), [&](const auto& f) {
        return f.mpdu.size() >= 24 && (f.mpdu[0] & 0x0C) == 0x08 &&
               std::equal(sta_.begin(), sta_.end(), f.mpdu.begin() + 4);
    });
    ASSERT_NE(message1, recorded.end());
    air_.Send(*message1, nullptr);
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().GroupRekeysRefused() == 1; }));
    EXPECT_EQ(slot_->Fw().GroupRekeys(), 1u);

    Wake();
    if (HasFatalFailure()) return;
    constexpr uint32_t kGroup = 6;
    const size_t got = TestPayloads().size();
    for (uint32_t i = 0; i < kGroup; ++i) {
        ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Payload(8000 + i, 250)));
    }
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= got + kGroup; }))
        << TestPayloads().size() - got << " of " << kGroup << Diagnose();
    const auto payloads = TestPayloads();
    for (uint32_t i = 0; i < kGroup; ++i) {
        EXPECT_EQ(payloads[got + i], Payload(8000 + i, 250)) << i;
    }
    Traffic(3);

    ap_->Rsn()->RekeyGroup();
    ASSERT_TRUE(WaitFor([&] {
        ServeEapol();
        return HasFatalFailure() ||
               (supplicant_->GroupRekeys() == 1 && ap_->Rsn()->GroupAcknowledged(sta_));
    }));
    ASSERT_EQ(ap_->Rsn()->GroupKeyId(), before);
    const size_t again = TestPayloads().size();
    ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Payload(8100, 250)));
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() > again; }));
    EXPECT_EQ(TestPayloads().back(), Payload(8100, 250));
}

// The access point vanishes while the host sleeps: the firmware, watching
// its beacons, wakes the host; after D0 the OS learns that the access point
// was lost (no packet) and only then of the disassociation. The firmware
// was kept: no download.
TEST_P(WowE2e, TheAccessPointVanishingWhileAsleepWakesTheHostAndTheLinkGoesDownAfterD0) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    const uint32_t starts = slot_->Fw().RamStarts();
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, 0);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    host_.ClearIndications();
    // Beacons heard while asleep keep the watch quiet.
    AdvanceUntil([] { return false; }, 3000, 10);
    EXPECT_EQ(slot_->Fw().Wakes(), 0u);
    ap_->Vanish();
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().ApLostWakes() == 1; }, 5000, 10));
    AdvanceUntil([] { return false; }, 3000, 10);
    EXPECT_EQ(slot_->Fw().ApLostWakes(), 1u);  // once per sleep
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_WAKE_REASON), 0u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
    Wake();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) != 0;
    }));
    std::vector<uint8_t> packet;
    const auto why = TakeWakeReason(&packet);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->Reason, 0x1001u);  // the access point's association lost
    EXPECT_EQ(why->PatternId, 0u);
    EXPECT_TRUE(packet.empty());
    const auto order = host_.Indications();
    auto first = [&](NDIS_STATUS code) {
        return std::find_if(order.begin(), order.end(),
                            [&](const auto& i) { return i.Code == code; }) -
               order.begin();
    };
    EXPECT_LT(first(NDIS_STATUS_WDI_INDICATION_WAKE_REASON),
              first(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION));
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_WAKE_REASON), 1u);
    EXPECT_FALSE(MlmeCntlPortConnected(port_));
    EXPECT_EQ(slot_->Fw().RamStarts(), starts);
    EXPECT_EQ(adapter_->PowerResumeDownloads, 0u);
}

// While the host sleeps the firmware answers the neighbour solicitation for
// the offloaded address with an advertisement (tshark reads it), a TCP SYN
// to another port wakes nothing, and one the OS's SYN pattern names wakes
// the host, which is given the pattern's id and the SYN after D0.
TEST_P(WowE2e, AsleepTheFirmwareAdvertisesTheHostsIpv6AddressAndATcpSynWakesTheHost) {
    Connect();
    if (HasFatalFailure()) return;
    constexpr uint32_t kSynId = 12;
    constexpr uint16_t kRemoteDesktop = 3389;
    WdiWolTcpSynV4 syn{};
    syn.PatternId = kSynId;
    std::memcpy(syn.Source, kServerIp, 4);
    std::memcpy(syn.Destination, kHostIp, 4);
    syn.DestinationPort = kRemoteDesktop;  // any source port
    WdiAddWolPatternParameters patterns{};
    patterns.Presence = WDI_WOL_IPV4_SYN_PRESENT;
    patterns.TcpSynV4 = {1, &syn};
    WdiMessageHeader h{};
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &patterns)
                  .Status,
              STATUS_SUCCESS);
    const uint8_t target[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22};
    const uint8_t asker[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    WdiAddPmOffloadParameters ns{};
    ns.Presence = WDI_PM_NS_PRESENT;
    ns.Ns.OffloadId = 4;
    std::memcpy(ns.Ns.TargetIpv6[0], target, 16);
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload, &ns)
                  .Status,
              STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_IPV4_TCP_SYN, WDI_PM_OFFLOAD_NS);
    Sleep(&pm);
    if (HasFatalFailure()) return;

    // A neighbour solicitation for the host's address.
    const std::vector<uint8_t> ip = NeighbourSolicitation(target, asker);
    const size_t upBefore = ap_->Rsn()->ReceivedData().size();
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, 0x86DD, ip));
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().NeighbourAdvertisements() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() > upBefore; }));
    const auto advert = ap_->Rsn()->ReceivedData().back();
    EXPECT_EQ(advert.etherType, 0x86DD);
    EXPECT_TRUE(advert.wasProtected);
    ASSERT_EQ(advert.payload.size(), 40u + 32u);
    EXPECT_EQ(advert.payload[40], 136);   // an advertisement
    EXPECT_EQ(advert.payload[44], 0x60);  // solicited, override
    EXPECT_TRUE(std::equal(target, target + 16, advert.payload.begin() + 48));
    EXPECT_TRUE(std::equal(asker, asker + 16, advert.payload.begin() + 24));
    EXPECT_EQ(Icmpv6Sum(target, asker, std::span(advert.payload).subspan(40)), 0u);

    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, 0x0800, TcpSyn(50000, 22)));
    AdvanceUntil([] { return false; }, 20);
    EXPECT_EQ(slot_->Fw().Wakes(), 0u);
    const std::vector<uint8_t> wakeSyn = TcpSyn(50001, kRemoteDesktop);
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, 0x0800, wakeSyn));
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Wakes() == 1; }));
    Wake();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_WAKE_REASON) != 0; }));
    std::vector<uint8_t> packet;
    const auto why = TakeWakeReason(&packet);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->Reason, 1u);
    EXPECT_EQ(why->PatternId, kSynId);
    EXPECT_NE(std::search(packet.begin(), packet.end(), wakeSyn.begin(), wakeSyn.end()),
              packet.end());
    Traffic(4);

    const auto out = tsharkcheck::OnCapture(
        air_, "wowns",
        "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
            std::string(kPassphrase) + ":" + kSsid +
            "\"' -Y icmpv6.type==136 -T fields -e icmpv6.nd.na.target_address");
    if (!out.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(*out, "fe80::22\n");
}

// What the OS added reaches the firmware at D3 as the records of the chip's
// generation, byte for byte: the rekey material with the replay counter
// most significant byte first; and the capability block the OS reads
// announces the wake kinds, offloads and limits.
TEST_P(WowE2e, ConfigurationReachesTheFirmwareAsItsRecords) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, true), STATUS_SUCCESS);
    const uint8_t kck[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                             0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
    const uint8_t kek[16] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
                             0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF};
    const uint8_t target[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22};
    WdiAddPmOffloadParameters p{};
    p.Presence = WDI_PM_ARP_PRESENT | WDI_PM_NS_PRESENT | WDI_PM_GTK_PRESENT;
    p.Arp.OffloadId = kArpId;
    std::memcpy(p.Arp.HostIpv4, kHostIp, 4);
    p.Ns.OffloadId = 4;
    std::memcpy(p.Ns.TargetIpv6[0], target, 16);
    p.Gtk.OffloadId = 5;
    for (uint8_t i = 0; i < 8; ++i) p.Gtk.ReplayCounter[i] = static_cast<uint8_t>(i + 1);
    p.Gtk.Kck = {16, const_cast<uint8_t*>(kck)};
    p.Gtk.Kek = {16, const_cast<uint8_t*>(kek)};
    WdiMessageHeader h{};
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload, &p)
                  .Status,
              STATUS_SUCCESS);
    EXPECT_EQ(port_->Cipher.AuthAlgorithm, 7u);
    EXPECT_EQ(port_->Cipher.UnicastCipher, 4u);
    slot_->Fw().ClearWowCommands();
    const WdiPmParameters pm =
        WakeOn(WDI_PM_WOL_MAGIC_PACKET | WDI_PM_WOL_BITMAP,
               WDI_PM_OFFLOAD_ARP | WDI_PM_OFFLOAD_NS | WDI_PM_OFFLOAD_RSN_REKEY);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    const auto commands = slot_->Fw().WowCommands();
    // The last record of a kind (legacy sub-type, or unified id and tag).
    auto last = [&](uint32_t key) -> std::vector<uint8_t> {
        std::vector<uint8_t> found;
        for (const auto& c : commands) {
            const auto& b = c.payload;
            const uint32_t k = c.id == 0xED ? (b.size() >= 4 ? b[0] : 0xFF)
                                            : (c.id << 8) | (b.size() >= 6 ? b[4] : 0xFF);
            if (k == key) found = b;
        }
        return found;
    };
    const bool legacy = GetParam().chip != 0x3A45;
    const uint8_t counterMsbFirst[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    const sim::fw::WowConfig set = slot_->Fw().WowSetUp();
    ASSERT_TRUE(set.rekey.has_value());
    EXPECT_TRUE(std::equal(kck, kck + 16, set.rekey->kck.begin()));
    EXPECT_TRUE(std::equal(kek, kek + 16, set.rekey->kek.begin()));
    EXPECT_TRUE(std::equal(counterMsbFirst, counterMsbFirst + 8, set.rekey->replayCounter.begin()));
    ASSERT_TRUE(set.arpIpv4.has_value());
    EXPECT_TRUE(std::equal(kHostIp, kHostIp + 4, set.arpIpv4->begin()));
    ASSERT_TRUE(set.nsIpv6.has_value());
    EXPECT_TRUE(std::equal(target, target + 16, set.nsIpv6->begin()));
    EXPECT_TRUE(set.magic);
    EXPECT_TRUE(set.enabled);
    ASSERT_EQ(set.patterns.size(), 1u);
    if (legacy) {
        const uint32_t bss = 1u << port_->OwnMacIndex;
        auto record = [](std::initializer_list<std::pair<size_t, uint32_t>> words) {
            std::vector<uint8_t> r(176, 0);
            for (const auto& [at, v] : words) {
                for (size_t i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
            }
            return r;
        };
        EXPECT_EQ(last(0), record({{0, 0}, {4, bss}}));
        std::vector<uint8_t> bitmap =
            record({{0, 1}, {4, 1}, {8, 1}, {12, bss}, {16, 255}, {28, 18}});
        std::copy(kWakeMask.begin(), kWakeMask.end(), bitmap.begin() + 32);
        const auto bytes = WakePatternBytes();
        std::copy(bytes.begin(), bytes.end(), bitmap.begin() + 48);
        EXPECT_EQ(last(1), bitmap);
        std::vector<uint8_t> gtk = record({{0, 3}, {4, 1}, {80, 1}, {88, port_->OwnMacIndex}});
        std::copy(kck, kck + 16, gtk.begin() + 8);
        std::copy(kek, kek + 16, gtk.begin() + 24);
        std::copy(adapter_->WowGroupKey, adapter_->WowGroupKey + 16, gtk.begin() + 56);
        std::copy(counterMsbFirst, counterMsbFirst + 8, gtk.begin() + 72);
        EXPECT_EQ(last(3), gtk);
        EXPECT_EQ(last(5), record({{0, 5}, {4, 16}, {8, bss}}));
    } else {
        const uint8_t b = port_->BssIndex;
        std::vector<uint8_t> control(18, 0);
        control[0] = b;
        control[4] = 1;
        control[6] = 14;
        control[8] = 3;
        control[9] = 0x79;
        control[10] = 2;
        control[12] = 8;
        EXPECT_EQ(last(0x501), control);
        std::vector<uint8_t> arp(20, 0);
        arp[0] = b;
        arp[6] = 16;
        arp[8] = 1;
        arp[9] = 1;
        std::copy(kHostIp, kHostIp + 4, arp.begin() + 12);
        EXPECT_EQ(last(0x600), arp);
        std::vector<uint8_t> gtk(76, 0);
        gtk[0] = b;
        gtk[4] = 2;
        gtk[6] = 72;
        std::copy(kek, kek + 16, gtk.begin() + 8);
        std::copy(kck, kck + 16, gtk.begin() + 24);
        std::copy(counterMsbFirst, counterMsbFirst + 8, gtk.begin() + 40);
        gtk[48] = 2;
        gtk[52] = 2;   // key descriptor version 2
        gtk[56] = 16;  // CCMP
        gtk[60] = 16;
        EXPECT_EQ(last(0x602), gtk);
    }
    Wake();
    if (HasFatalFailure()) return;

    WdiAdapterCapabilities caps{};
    ASSERT_EQ(QueryAdapterCapabilities(host_, &caps), STATUS_SUCCESS);
    EXPECT_NE(caps.Presence & WDI_CAP_PM, 0u);
    EXPECT_EQ(caps.PmCapabilities.SupportedWoLPacketPatterns,
              0x1u | 0x2 | 0x4 | 0x8 | 0x200 | 0x800 | 0x10000);
    EXPECT_EQ(caps.PmCapabilities.SupportedProtocolOffloads, 0x83u);
    EXPECT_EQ(caps.PmCapabilities.NumTotalWoLPatterns, 18u);
    EXPECT_EQ(caps.PmCapabilities.MaxWoLPatternSize, 128u);
    EXPECT_EQ(caps.PmCapabilities.Flags, 1u);
    TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps);
}

// Requests the tables cannot take are refused with their statuses and leave
// nothing behind.
TEST_P(WowE2e, BadPatternsAndOffloadsAreRefusedAndNothingIsStored) {
    struct Case {
        const char* name;
        size_t patternBytes;
        size_t maskBytes;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"pattern larger than its buffer", 129, 16, MakeStatus(0xC0010014)},
        {"mask larger than its buffer", 128, 17, MakeStatus(0xC0010014)},
        {"mask longer than the pattern", 16, 3, MakeStatus(0xC0010015)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.patternBytes, 0x11);
        std::vector<uint8_t> mask(c.maskBytes, 0xFF);
        WdiWolBitmapPattern pattern{};
        pattern.Presence = WDI_WOL_PATTERN_BYTES_PRESENT | WDI_WOL_PATTERN_MASK_PRESENT;
        pattern.PatternId = 40;
        pattern.Pattern = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        pattern.Mask = {static_cast<uint32_t>(mask.size()), mask.data()};
        WdiAddWolPatternParameters p{};
        p.Presence = WDI_WOL_BITMAP_PRESENT | WDI_WOL_MAGIC_PRESENT;
        p.MagicPacketId = 41;
        p.BitmapPatterns = {1, &pattern};
        WdiMessageHeader h{};
        EXPECT_EQ(
            host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &p).Status,
            c.status)
            << c.name;
        EXPECT_EQ(adapter_->WowPatternCount, 0u) << c.name;
        EXPECT_EQ(adapter_->WowPatternKinds, 0u) << c.name;
    }
    // Sixteen patterns fill the table the OS may use (as many as a wake
    // report can name; the TCP SYN filters have slots of their own); the
    // next is refused.
    for (uint32_t i = 0; i < 16; ++i) {
        WdiAddWolPatternParameters p{};
        p.Presence = WDI_WOL_MAGIC_PRESENT;
        p.MagicPacketId = 100 + i;
        WdiMessageHeader h{};
        ASSERT_EQ(
            host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &p).Status,
            STATUS_SUCCESS);
    }
    WdiAddWolPatternParameters more{};
    more.Presence = WDI_WOL_MAGIC_PRESENT;
    more.MagicPacketId = 200;
    WdiMessageHeader h{};
    EXPECT_EQ(
        host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &more).Status,
        MakeStatus(0xC0232003));
    EXPECT_EQ(adapter_->WowPatternCount, 16u);

    ASSERT_EQ(AddGtkOffload(1), STATUS_SUCCESS);
    EXPECT_EQ(AddGtkOffload(2), MakeStatus(0xC0232004));
    EXPECT_EQ(adapter_->WowOffloadCount, 1u);
}

// A list that does not fit is refused whole: none of its patterns (or
// offloads) stays behind, so what the OS thinks it added and what the
// adapter keeps never differ.
TEST_P(WowE2e, AListThatOverflowsTheTableIsRefusedAndNoneOfItIsKept) {
    WdiMessageHeader h{};
    // The OS's patterns take 16 slots: two are left after fourteen.
    for (uint32_t i = 0; i < 14; ++i) {
        WdiAddWolPatternParameters p{};
        p.Presence = WDI_WOL_MAGIC_PRESENT;
        p.MagicPacketId = 100 + i;
        ASSERT_EQ(
            host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &p).Status,
            STATUS_SUCCESS);
    }
    const uint32_t kindsBefore = adapter_->WowPatternKinds;
    // Four bitmap patterns where two slots are left.
    std::vector<uint8_t> bytes = WakePatternBytes();
    std::vector<uint8_t> mask = kWakeMask;
    WdiWolBitmapPattern patterns[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        patterns[i].Presence = WDI_WOL_PATTERN_BYTES_PRESENT | WDI_WOL_PATTERN_MASK_PRESENT;
        patterns[i].PatternId = 300 + i;
        patterns[i].Pattern = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        patterns[i].Mask = {static_cast<uint32_t>(mask.size()), mask.data()};
    }
    WdiAddWolPatternParameters list{};
    list.Presence = WDI_WOL_BITMAP_PRESENT;
    list.BitmapPatterns = {4, patterns};
    EXPECT_NE(
        host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &list).Status,
        STATUS_SUCCESS);
    EXPECT_EQ(adapter_->WowPatternCount, 14u);
    EXPECT_EQ(adapter_->WowPatternKinds, kindsBefore);
    for (const WowPatternSlot& slot : adapter_->WowPatterns) {
        EXPECT_FALSE(slot.Valid != 0 && slot.PatternId >= 300) << "pattern " << slot.PatternId;
    }

    // Offloads: three of the four slots taken, then ARP and NS in one add.
    ASSERT_EQ(AddGtkOffload(1), STATUS_SUCCESS);
    for (uint32_t id : {2u, 3u}) {
        WdiAddPmOffloadParameters ns{};
        ns.Presence = WDI_PM_NS_PRESENT;
        ns.Ns.OffloadId = id;
        ASSERT_EQ(
            host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload, &ns)
                .Status,
            STATUS_SUCCESS);
    }
    const uint32_t functionsBefore = adapter_->Registry.WakeUpFuncEnable;
    WdiAddPmOffloadParameters both{};
    both.Presence = WDI_PM_ARP_PRESENT | WDI_PM_NS_PRESENT;
    both.Arp.OffloadId = 4;
    std::memcpy(both.Arp.HostIpv4, kHostIp, 4);
    both.Ns.OffloadId = 5;
    EXPECT_EQ(
        host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload, &both)
            .Status,
        MakeStatus(0xC0232004));
    EXPECT_EQ(adapter_->WowOffloadCount, 3u);
    EXPECT_EQ(adapter_->Registry.WakeUpFuncEnable, functionsBefore);
    for (const auto& slot : adapter_->WowProtocols) {
        EXPECT_FALSE(slot.Valid != 0 && slot.OffloadId >= 4) << "offload " << slot.OffloadId;
    }
}

// Network-list offload: the OS lists a network it knows and, with no link,
// sleeps asking to be woken when one of its networks is found. The firmware
// visits the listed channels while the host sleeps; a network it was not
// given wakes nothing. The listed network's access point appears on a
// listed channel: the firmware wakes the host, and after D0 the OS is told
// why (the offload's discovery, with the beacon's body) and what was found
// (the discovery with the network's BSSID and beacon). The offload the sleep
// started stops after it.
TEST_P(WowE2e, AListedNetworkAppearingWhileAsleepWakesTheHostWithItsDiscovery) {
    const sim::Mac homeBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x31};
    ASSERT_EQ(OffloadHomeNetwork(), STATUS_SUCCESS);
    const auto given = slot_->Fw().NloSetUp();
    ASSERT_TRUE(given.has_value());
    ASSERT_EQ(given->networks.size(), 1u);
    EXPECT_EQ(std::string(given->networks[0].ssid.begin(), given->networks[0].ssid.end()), kHome);
    EXPECT_EQ(given->channels.size(), 2u);
    EXPECT_FALSE(slot_->Fw().NloRunning());  // not before the sleep

    WdiPmParameters pm{};
    pm.MediaSpecificWakeUpEvents = kWakeOnDiscovery;
    Sleep(&pm);
    if (HasFatalFailure()) return;
    EXPECT_EQ(adapter_->WowArmed.load(), 1);
    EXPECT_TRUE(slot_->Fw().Asleep());
    EXPECT_TRUE(slot_->Fw().NloRunning());
    // The suite's own access point is on a listed channel, but not listed.
    AdvanceUntil([&] { return slot_->Fw().NloVisits() >= 6; }, 5'000, 5);
    EXPECT_GE(slot_->Fw().NloVisits(), 6u);
    EXPECT_EQ(slot_->Fw().Wakes(), 0u);

    auto home = StartHomeNetwork(homeBssid);
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().NloWakes() == 1; }, 10'000, 5));
    const size_t nloMatchesBefore = adapter_->RxPathContext->NloMatches.load();
    Wake();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY) != 0; }));
    EXPECT_EQ(adapter_->RxPathContext->NloMatches.load(), nloMatchesBefore + 1);

    const auto found = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY);
    ASSERT_TRUE(found.has_value());
    WdiNloDiscovery d{};
    ASSERT_EQ(TlvParse(kWdiMsgNloDiscovery, found->Payload, nullptr, &d, sizeof d),
              STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(homeBssid.begin(), homeBssid.end(), d.Bssid));
    ASSERT_NE(d.Presence & WDI_NLO_DISCOVERY_BEACON_PRESENT, 0u);
    const auto* body = static_cast<const uint8_t*>(d.Beacon.Elements);
    const std::vector<uint8_t> beacon(body, body + d.Beacon.Count);
    const std::vector<uint8_t> ssidElement = {0, 7, 'h', 'o', 'm', 'e', 'n', 'e', 't'};
    EXPECT_NE(std::search(beacon.begin(), beacon.end(), ssidElement.begin(), ssidElement.end()),
              beacon.end());
    TlvCleanup(kWdiMsgNloDiscovery, &d);

    std::vector<uint8_t> packet;
    const auto why = TakeWakeReason(&packet);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->Reason, 0x1000u);
    EXPECT_EQ(packet, beacon);
    EXPECT_FALSE(slot_->Fw().NloRunning());
    EXPECT_EQ(adapter_->Nlo.Active, 0);
    EXPECT_EQ(slot_->Fw().NloListsRefused(), 0u);
    home.reset();
}

// A sleep without wake settings takes the chip's power, and the firmware
// downloaded on the way back no longer holds the list the OS set before.
// The next sleep armed for a discovery gives it the list again: the listed
// network still wakes the host.
TEST_P(WowE2e, AfterASleepThatLostTheFirmwareTheOffloadStillFindsTheNetwork_Departure) {
    ASSERT_EQ(OffloadHomeNetwork(), STATUS_SUCCESS);
    const uint32_t starts = slot_->Fw().RamStarts();
    Sleep(nullptr);
    if (HasFatalFailure()) return;
    Wake();
    if (HasFatalFailure()) return;
    ASSERT_EQ(slot_->Fw().RamStarts(), starts + 1);
    EXPECT_FALSE(slot_->Fw().NloSetUp().has_value());

    WdiPmParameters pm{};
    pm.MediaSpecificWakeUpEvents = kWakeOnDiscovery;
    Sleep(&pm);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(slot_->Fw().NloSetUp().has_value());
    EXPECT_TRUE(slot_->Fw().NloRunning());
    auto home = StartHomeNetwork({0x02, 0x5A, 0x00, 0x00, 0x00, 0x32});
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().NloWakes() == 1; }, 10'000, 5));
    Wake();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY) == 1; }));
    home.reset();
}

// The OS pauses its data path while the device still has frames it was
// given on its ring: those frames stay mapped until the device reports
// them, so the device never reads memory that went back to the OS; each
// completes once, and the link carries traffic after the restart.
TEST_P(WowE2e, APauseLeavesFramesOnTheRingToTheDeviceUntilItReportsThem) {
    Connect();
    if (HasFatalFailure()) return;
    os::VerifierCapture verifier;
    // The engine stops inside its first data frame; what is queued after
    // it stays on the ring.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<uint32_t> entered{0};
    slot_->Fw().SetDataSink([&](sim::TxFrame&& f) {
        entered.fetch_add(1);
        {
            std::unique_lock lock(gate);
            opened.wait(lock, [&] { return open; });
        }
        radio_->OnDataFrame(f);
    });
    std::vector<NET_BUFFER_LIST*> frames = {Msdu(kServer, kEtherTypeTest, Payload(900, 300))};
    tx_->Queue(0, frames[0]);
    ASSERT_TRUE(WaitFor([&] {
        tx_->Notify(0);
        return entered.load() == 1;
    }));
    for (uint32_t i = 1; i < 6; ++i) {
        frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(900 + i, 300)));
        tx_->Queue(0, frames.back());
    }
    ASSERT_TRUE(WaitFor([&] {
        tx_->Notify(0);
        return TxDoneWaitqTotal(adapter_) == frames.size();
    }));
    // The engine is held: the pause runs without moving the clock.
    ASSERT_EQ(host_.Pause(), STATUS_SUCCESS);
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(frames.begin(), frames.end(),
                           [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
    }));
    slot_->Fw().SetDataSink([this](sim::TxFrame&& f) { radio_->OnDataFrame(f); });
    EXPECT_TRUE(verifier.Messages().empty()) << verifier.Messages().front();
    EXPECT_TRUE(slot_->Dev().Faults().empty());
    for (NET_BUFFER_LIST* f : frames) EXPECT_EQ(tx_->Completions(f), 1u);
    EXPECT_EQ(tx_->DoubleCompletions(), 0u);
    ASSERT_EQ(host_.Restart(), STATUS_SUCCESS);
    Traffic(1);
}

// The frame that woke the host (a data frame, held by the device through
// the return to D0) reaches the OS once the OS restarts its data path, not
// before and only once.
TEST_P(WowE2e, TheWakePacketReachesTheOsOnceItRestartsTheDataPath) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, 0);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> magic = MagicPayload();
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, magic));
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Wakes() == 1; }));
    const size_t before = TestPayloads().size();
    asleep_ = false;
    ASSERT_EQ(SetPowerState(WDI_DEVICE_STATE_D0, nullptr), STATUS_SUCCESS);
    AdvanceUntil([] { return false; }, 50);
    EXPECT_EQ(TestPayloads().size(), before);  // paused: nothing for the OS yet
    ASSERT_EQ(host_.Restart(), STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return TestPayloads().size() > before; })) << Diagnose();
    AdvanceUntil([] { return false; }, 50);
    const auto got = TestPayloads();
    EXPECT_EQ(std::count(got.begin() + static_cast<long>(before), got.end(), magic), 1);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_WAKE_REASON), 1u);
    Traffic(1);
}

// However many bitmap patterns the table takes, a wake names the pattern
// that matched: the first and the last one taken, each in its own sleep.
TEST_P(WowE2e, EveryBitmapPatternTheTableTakesWakesWithItsOwnId) {
    Connect();
    if (HasFatalFailure()) return;
    constexpr uint32_t kFirstId = 300;
    uint32_t taken = 0;
    for (uint8_t tag = 0; tag < WOW_PATTERN_SLOTS; ++tag) {
        const NDIS_STATUS status = AddTaggedBitmap(kFirstId + tag, tag);
        if (status != STATUS_SUCCESS) {
            EXPECT_EQ(status, MakeStatus(0xC0232003));
            break;
        }
        ++taken;
    }
    ASSERT_GT(taken, 1u);
    WdiAdapterCapabilities caps{};
    ASSERT_EQ(QueryAdapterCapabilities(host_, &caps), STATUS_SUCCESS);
    EXPECT_LE(taken, caps.PmCapabilities.NumTotalWoLPatterns);
    TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_BITMAP, 0);
    uint32_t round = 0;
    for (const uint8_t tag : {uint8_t{0}, static_cast<uint8_t>(taken - 1)}) {
        SCOPED_TRACE(static_cast<int>(tag));
        Sleep(&pm);
        if (HasFatalFailure()) return;
        const uint32_t wakes = slot_->Fw().Wakes();
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest,
                                         std::vector<uint8_t>{'W', 'K', tag, 0x5A, 9}));
        ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Wakes() == wakes + 1; }));
        host_.ClearIndications();
        Wake();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(AdvanceUntil(
            [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_WAKE_REASON) != 0; }));
        std::vector<uint8_t> packet;
        const auto why = TakeWakeReason(&packet);
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(why->Reason, 1u);
        EXPECT_EQ(why->PatternId, kFirstId + tag);
        Traffic(round++);
        if (HasFatalFailure()) return;
    }
}

// The firmware answers a neighbour solicitation for every address the
// adapter announces it offloads, whatever the OS gives beyond.
TEST_P(WowE2e, EveryAnnouncedNeighbourSolicitationTargetIsAnswered) {
    Connect();
    if (HasFatalFailure()) return;
    WdiAdapterCapabilities caps{};
    ASSERT_EQ(QueryAdapterCapabilities(host_, &caps), STATUS_SUCCESS);
    const uint32_t announced = caps.PmCapabilities.NumNSOffloadIPv6Addresses;
    TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps);
    ASSERT_GE(announced, 1u);
    ASSERT_LE(announced, 2u);
    const uint8_t targets[2][16] = {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22},
                                    {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22}};
    const uint8_t asker[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    WdiAddPmOffloadParameters ns{};
    ns.Presence = WDI_PM_NS_PRESENT;
    ns.Ns.OffloadId = 4;
    std::memcpy(ns.Ns.TargetIpv6, targets, sizeof targets);
    WdiMessageHeader h{};
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, h, kWdiMsgSetAddPmOffload, &ns)
                  .Status,
              STATUS_SUCCESS);
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, WDI_PM_OFFLOAD_NS);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    for (uint32_t i = 0; i < announced; ++i) {
        SCOPED_TRACE(i);
        const uint32_t answered = slot_->Fw().NeighbourAdvertisements();
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, 0x86DD, NeighbourSolicitation(targets[i], asker)));
        EXPECT_TRUE(WaitFor([&] { return slot_->Fw().NeighbourAdvertisements() == answered + 1; }));
    }
    EXPECT_EQ(slot_->Fw().Wakes(), 0u);
    Wake();
    if (HasFatalFailure()) return;
    Traffic(1);
}

// Asleep on a WPA2 link, the chip takes only what decrypts under the
// link's keys: a magic packet or an ARP request in the clear, from another
// BSS or claiming to be the access point, wakes nothing and is not
// answered; the same magic packet under the link's keys wakes the host.
TEST_P(WowE2e, AsleepOnAProtectedLinkFramesInTheClearAreIgnored) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    ASSERT_EQ(AddArpOffload(), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, WDI_PM_OFFLOAD_ARP);
    Sleep(&pm);
    if (HasFatalFailure()) return;
    const sim::Mac otherBss = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x66};
    const std::vector<uint8_t> magic = MagicPayload();
    struct Case {
        const char* name;
        sim::Mac transmitter;
        uint16_t etherType;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {"magic packet from another BSS", otherBss, kEtherTypeTest, magic},
        {"magic packet as the access point", bssid_, kEtherTypeTest, magic},
        {"ARP request from another BSS", otherBss, 0x0806, ArpRequest()},
        {"ARP request as the access point", bssid_, 0x0806, ArpRequest()},
    };
    const size_t upBefore = ap_->Rsn()->ReceivedData().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnTheAir(ClearData(c.transmitter, c.etherType, c.payload));
        AdvanceUntil([] { return false; }, 20);
        EXPECT_EQ(slot_->Fw().Wakes(), 0u);
        EXPECT_EQ(slot_->Fw().ArpAnswers(), 0u);
    }
    EXPECT_EQ(ap_->Rsn()->ReceivedData().size(), upBefore);
    ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, magic));
    ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Wakes() == 1; }));
    Wake();
    if (HasFatalFailure()) return;
    Traffic(1);
}

// A listed network whose access point hides its SSID answers only a probe
// request that names it: the offload asks for it by name on the listed
// channels, and its answer wakes the host with the discovery.
TEST_P(WowE2e, AHiddenListedNetworkIsAskedForByNameAndWakesTheHost) {
    const sim::Mac homeBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x33};
    ASSERT_EQ(OffloadHomeNetwork(true), STATUS_SUCCESS);
    WdiPmParameters pm{};
    pm.MediaSpecificWakeUpEvents = kWakeOnDiscovery;
    Sleep(&pm);
    if (HasFatalFailure()) return;
    auto home = StartHomeNetwork(homeBssid, true);
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().NloWakes() == 1; }, 10'000, 5))
        << "probe requests " << slot_->Fw().NloProbes();
    EXPECT_GE(slot_->Fw().NloProbes(), 1u);
    Wake();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil(
        [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY) != 0; }));
    const auto found = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY);
    ASSERT_TRUE(found.has_value());
    WdiNloDiscovery d{};
    ASSERT_EQ(TlvParse(kWdiMsgNloDiscovery, found->Payload, nullptr, &d, sizeof d),
              STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(homeBssid.begin(), homeBssid.end(), d.Bssid));
    TlvCleanup(kWdiMsgNloDiscovery, &d);
    home.reset();
}

INSTANTIATE_TEST_SUITE_P(EveryChip, WowE2e,
                         ::testing::Values(simtest::LinkParam{0x3A41}, simtest::LinkParam{0x3A43},
                                           simtest::LinkParam{0x3A42}, simtest::LinkParam{0x3A44},
                                           simtest::LinkParam{0x3A45}),
                         [](const auto& info) { return ChipIdName(info.param.chip); });

// Low-power mode: the device goes back to the firmware whenever the host
// leaves it alone.
class WowLowPowerE2e : public WowE2e {
  protected:
    void ConfigureAdapter(os::ConfigStore& config) override {
        config.Set(u"LowPowerEnable", os::ConfigValue::Int(2));
    }
};

// A sleep that fails because the DMA engine stays busy gives back the
// device ownership it took: once the adapter is back at work, every
// driver-own bracket is closed, so the device can go to the firmware again.
TEST_P(WowLowPowerE2e, AFailedSleepGivesBackTheDeviceOwnershipItTook) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, 0);
    ASSERT_EQ(Drive([&] { return host_.Pause(); }), STATUS_SUCCESS);
    slot_->Dev().SetBusyStuck(true);
    const NDIS_STATUS status = SetPowerState(WDI_DEVICE_STATE_D3, &pm);
    slot_->Dev().SetBusyStuck(false);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x80000011u);
    ASSERT_EQ(host_.Restart(), STATUS_SUCCESS);
    Traffic(0);
    if (HasFatalFailure()) return;
    Settle();
    EXPECT_EQ(adapter_->OwnRefCount.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, WowLowPowerE2e, simtest::BothGenerations(),
                         [](const auto& info) { return ChipIdName(info.param.chip); });

class WowLongE2e : public WowE2e {};

size_t PoolBytes() {
    size_t total = 0;
    for (const auto& [tag, usage] : os::PoolOutstanding()) total += usage.bytes;
    return total;
}

// A hundred sleeps with the firmware kept, traffic both ways between them:
// pool memory, armed timers and system threads end where the first cycle
// left them.
TEST_P(WowLongE2e, AHundredSleepsLeavePoolTimersAndThreadsAsAfterTheFirst) {
    Connect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AddPatterns(true, false), STATUS_SUCCESS);
    ASSERT_EQ(AddArpOffload(), STATUS_SUCCESS);
    const WdiPmParameters pm = WakeOn(WDI_PM_WOL_MAGIC_PACKET, WDI_PM_OFFLOAD_ARP);
    size_t pool = 0;
    size_t timers = 0;
    size_t threads = 0;
    for (uint32_t cycle = 0; cycle < 100; ++cycle) {
        Traffic(cycle, 4);
        if (HasFatalFailure()) return;
        Sleep(&pm);
        if (HasFatalFailure()) return;
        os::Clock::AdvanceMs(50);
        Wake();
        if (HasFatalFailure()) return;
        Settle();
        if (cycle == 0) {
            pool = PoolBytes();
            timers = os::ArmedTimerCount();
            threads = os::LiveSystemThreadCount();
        }
    }
    Traffic(100, 4);
    Settle();
    EXPECT_LE(PoolBytes(), pool);
    EXPECT_LE(os::ArmedTimerCount(), timers);
    EXPECT_EQ(os::LiveSystemThreadCount(), threads);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, WowLongE2e, simtest::BothGenerations(),
                         [](const auto& info) { return ChipIdName(info.param.chip); });

}  // namespace
