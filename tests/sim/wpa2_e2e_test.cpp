// A WPA2-PSK connection end to end on an opened adapter of both register
// generations: the OS's connect task scans for the SSID on the simulated
// firmware, joins, authenticates and associates with a simulated access
// point; the AP's 4-way handshake travels the driver's receive path to the
// OS's supplicant and its answers the driver's transmit path back; the OS
// installs the keys through the cipher-key properties, the firmware's key
// commands put them in the device, and data then flows both ways encrypted
// on the air. tshark, given only the SSID and the passphrase, decrypts the
// capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/crypto/eapol_key.h"
#include "os/kernel/pool.h"
#include "os/kernel/trace.h"
#include "os/wdi/cipher_keys.h"
#include "os/wdi/oids.h"
#include "os/wdi/supplicant.h"
#include "sim/air/access_point.h"
#include "sim/air/ap_rsn.h"
#include "sim/air/ap_sae.h"
#include "sim/air/mgmt_frames.h"
#include "tests/support/protected_link_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::kEtherTypeTest;
using simtest::WaitFor;
using namespace os::wdi;

constexpr char kSsid[] = "wpa2lab";
constexpr char kPassphrase[] = "correct horse battery";
constexpr const sim::Mac& kServer = simtest::kLinkServer;

std::vector<uint8_t> Payload(uint32_t i, size_t n) { return simtest::TestPayload(i, n); }

class Wpa2E2e : public simtest::ProtectedLinkFixture {
  protected:
    void SetUp() override {
        ProtectedLinkFixture::SetUp();
        if (HasFatalFailure()) return;
        ap_ = std::make_unique<sim::AccessPoint>(air_, Bss(kSsid, sim::ApSecurity::Wpa2Psk));
        sim::ApRsnConfig rsn;
        rsn.passphrase = kPassphrase;
        ASSERT_NE(ap_->EnableRsn(rsn), nullptr);
        ASSERT_TRUE(ap_->Rsn()->Ready());
        ap_->Start();
        SupplicantConfig config;
        config.pmk = *os::crypto::PassphraseToPmk(
            kPassphrase, std::span(reinterpret_cast<const uint8_t*>(kSsid), sizeof kSsid - 1));
        MakeSupplicant(std::move(config));
    }

    // Association, the AP's 4-way handshake and the keys in the firmware.
    void ConnectAndHandshake() {
        ConnectRetryingOnce(kSsid, 7);
        if (HasFatalFailure()) return;
        Handshake();
    }
};

TEST_P(Wpa2E2e, ConnectsAndCarriesEncryptedDataBothWaysThatTsharkDecrypts) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    // The connection completion came once, with success (Connect checked
    // its status), the link-state indication with it; the firmware holds
    // the BSS information and the AP's station record, and the link's
    // channel is written for the next start.
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
    EXPECT_GE(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE), 1u);
    const auto tables = slot_->Fw().Tables();
    EXPECT_EQ(tables.bssInfo.count(port_->BssIndex), 1u);
    EXPECT_EQ(adapter_->Defaults.LastChannel, 36);

    // The device holds what the OS installed: the PTK's TK under the AP's
    // WLAN index, the GTK under its key id.
    const auto ap = slot_->Dev().Radio().WlanIndexOf(bssid_);
    ASSERT_TRUE(ap.has_value());
    const auto tk = ap_->Rsn()->TemporalKey(sta_);
    EXPECT_EQ(slot_->Dev().LinkKeys().PairwiseKey(*ap), tk);
    EXPECT_TRUE(WaitFor([&] {
        return slot_->Dev().LinkKeys().GroupKey(ap_->Rsn()->GroupKeyId()) == ap_->Rsn()->GroupKey();
    }));
    // The firmware's own tables agree: the AP's station record, the TK as
    // the pairwise key 0 of the AP's WLAN index, the GTK under its key id;
    // and the band is written beside the channel.
    const uint8_t gtkId = ap_->Rsn()->GroupKeyId();
    EXPECT_TRUE(FirmwareSoon([&](const sim::fw::FwTables& t) {
        const auto pairwise = t.Key(*ap, 0);
        bool group = false;
        for (const auto& [where, key] : t.keys) {
            group = group || (!key.pairwise && key.keyIndex == gtkId && key.key == ap_->Rsn()->GroupKey());
        }
        return t.staRecs.count(*ap) == 1 && pairwise.has_value() && pairwise->pairwise &&
               pairwise->key == tk && group;
    }));
    EXPECT_EQ(adapter_->Defaults.LastBand, 2);

    constexpr uint32_t kEach = 1000;
    for (uint32_t base = 0; base < kEach; base += 100) {
        for (uint32_t i = base; i < base + 100; ++i) {
            ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(i, 64 + i % 1400), true,
                                             static_cast<uint8_t>(i % 8)));
        }
        ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= base + 100; }))
            << TestPayloads().size() << " of " << base + 100 << Diagnose();
    }
    std::vector<NET_BUFFER_LIST*> frames;
    for (uint32_t i = 0; i < kEach; ++i) {
        frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(5000 + i, 64 + (i * 7) % 1400),
                              static_cast<uint8_t>(i % 8)));
    }
    ASSERT_TRUE(Send(frames));
    ASSERT_TRUE(WaitFor([&] { return ap_->Rsn()->ReceivedData().size() >= kEach; }))
        << ap_->Rsn()->ReceivedData().size() << " of " << kEach << ", dropped "
        << ap_->Rsn()->DroppedData() << Diagnose();

    const auto down = TestPayloads();
    ASSERT_EQ(down.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(down[i], Payload(i, 64 + i % 1400)) << i;
    // Upstream each TID keeps its order; across TIDs the queues interleave.
    const auto up = ap_->Rsn()->ReceivedData();
    ASSERT_EQ(up.size(), kEach);
    std::vector<std::vector<uint8_t>> sent, heard;
    for (uint32_t i = 0; i < kEach; ++i) {
        sent.push_back(Payload(5000 + i, 64 + (i * 7) % 1400));
        heard.push_back(up[i].payload);
        EXPECT_TRUE(up[i].wasProtected) << i;
    }
    std::sort(sent.begin(), sent.end());
    std::sort(heard.begin(), heard.end());
    EXPECT_TRUE(sent == heard);
    EXPECT_EQ(ap_->Rsn()->DroppedData(), 0u);

    const auto r = tsharkcheck::Decrypt(air_, "wpa2e2e", "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kSsid);
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->malformed, 0u);
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->eapol, 4u);
    EXPECT_EQ(r->decrypted, 2 * kEach);
}

// The AP's group rekey reaches the OS over the protected link; the new GTK
// goes into the driver and the device, and group traffic under it reaches
// the OS.
TEST_P(Wpa2E2e, GroupRekeyInstallsTheNewGtkAndGroupTrafficContinues) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    const uint8_t first = ap_->Rsn()->GroupKeyId();
    ap_->Rsn()->RekeyGroup();
    ASSERT_TRUE(WaitFor([&] {
        ServeEapol();
        return HasFatalFailure() ||
               (supplicant_->GroupRekeys() == 1 && ap_->Rsn()->GroupAcknowledged(sta_));
    }));
    ASSERT_FALSE(HasFatalFailure());
    const uint8_t second = ap_->Rsn()->GroupKeyId();
    ASSERT_NE(second, first);
    EXPECT_TRUE(WaitFor(
        [&] { return slot_->Dev().LinkKeys().GroupKey(second) == ap_->Rsn()->GroupKey(); }));
    EXPECT_EQ(port_->GroupKeys[second].Cipher, CIPHER_ID_CCMP);

    constexpr uint32_t kGroup = 20;
    for (uint32_t i = 0; i < kGroup; ++i) {
        ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Payload(9000 + i, 300)));
    }
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= kGroup; }))
        << TestPayloads().size() << " of " << kGroup;
    const auto got = TestPayloads();
    ASSERT_EQ(got.size(), kGroup);
    for (uint32_t i = 0; i < kGroup; ++i) EXPECT_EQ(got[i], Payload(9000 + i, 300)) << i;

    const auto r = tsharkcheck::Decrypt(air_, "wpa2rekey", "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kSsid);
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->malformed, 0u);
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->eapol, 6u);
}

// Each new group key starts its packet numbers afresh, and after two
// rekeys the AP is back at the first key index: group traffic under that
// index reaches the OS although its numbers are below those the index's
// old key had reached (the replay counter belongs to the key, not to the
// index).
TEST_P(Wpa2E2e, GroupTrafficContinuesWhenTheKeyIndexComesBackWithANewKey) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    constexpr uint32_t kEach = 6;
    const uint8_t first = ap_->Rsn()->GroupKeyId();
    ASSERT_TRUE(
        WaitFor([&] { return slot_->Dev().LinkKeys().GroupKey(first) == ap_->Rsn()->GroupKey(); }));
    for (uint32_t i = 0; i < kEach; ++i) {
        ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Payload(7000 + i, 200)));
    }
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= kEach; }))
        << TestPayloads().size() << " of " << kEach;
    for (uint32_t rekey = 1; rekey <= 2; ++rekey) {
        ap_->Rsn()->RekeyGroup();
        ASSERT_TRUE(WaitFor([&] {
            ServeEapol();
            return HasFatalFailure() ||
                   (supplicant_->GroupRekeys() == rekey && ap_->Rsn()->GroupAcknowledged(sta_));
        }));
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(ap_->Rsn()->GroupKeyId(), first);
    ASSERT_TRUE(
        WaitFor([&] { return slot_->Dev().LinkKeys().GroupKey(first) == ap_->Rsn()->GroupKey(); }));
    for (uint32_t i = 0; i < kEach; ++i) {
        ASSERT_TRUE(ap_->Rsn()->SendGroupData(kEtherTypeTest, Payload(7100 + i, 200)));
    }
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= 2 * kEach; }))
        << TestPayloads().size() << " of " << 2 * kEach;
    const auto got = TestPayloads();
    ASSERT_EQ(got.size(), 2 * kEach);
    for (uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(got[kEach + i], Payload(7100 + i, 200)) << i;
}

// The OS's disconnect: a disassociation on the air, the indication, the
// firmware's BSS information, station record and keys gone, and no byte
// of the TK or GTK left in the driver's memory or in any trace line
// (every trace is captured whatever the level).
TEST_P(Wpa2E2e, DisconnectTearsTheLinkDownAndLeavesNoKeyAnywhere) {
    os::TraceCapture trace;
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> tk = ap_->Rsn()->TemporalKey(sta_);
    const std::vector<uint8_t> gtk = ap_->Rsn()->GroupKey();
    ASSERT_EQ(tk.size(), 16u);
    const uint8_t bss = port_->BssIndex;
    ASSERT_TRUE(FirmwareSoon([&](const sim::fw::FwTables& t) {
        return t.bssInfo.count(bss) != 0 && !t.staRecs.empty() && t.keys.size() >= 2;
    }));
    host_.ClearIndications();
    const size_t before = air_.CapturedCount();

    WdiDisconnectParameters p{};
    std::copy(bssid_.begin(), bssid_.end(), p.PeerMacAddress);
    p.ReasonCode = 3;
    WdiMessageHeader h{};
    h.TransactionId = 0x78;
    ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DISCONNECT, h, kWdiMsgTaskDisconnect, &p).Status,
              STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_TRUE(AdvanceUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) != 0;
    }));
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);

    // The disassociation went out to the AP.
    const auto captured = air_.Captured();
    bool disassociated = false;
    for (size_t i = before; i < captured.size(); ++i) {
        const auto m = sim::ReadMgmt(captured[i].mpdu);
        if (m.has_value() && m->subtype == sim::kSubtypeDisassoc && m->a1 == bssid_ &&
            m->a2 == sta_) {
            disassociated = true;
        }
    }
    EXPECT_TRUE(disassociated);

    ASSERT_TRUE(FirmwareSoon([&](const sim::fw::FwTables& t) {
        return t.staRecs.empty() && t.keys.empty();
    })) << slot_->Fw().Tables().keys.size() << " keys";
    EXPECT_EQ(slot_->Dev().LinkKeys().Count(), 0u);
    // No copy of either key, whole or in part (any 6 of its bytes in a
    // row), in anything the driver holds: the adapter and port records,
    // every pool block beside them (tables, packets) and every DMA common
    // buffer (rings, command buffers). The
    // driver is settled first, so that the scan comes after what its threads
    // last wrote; they still run (its locks and counters change under the
    // scan), so each byte is read as a single atomic load.
    Settle();
    // The key pieces to look for, with the pairs of bytes they start with
    // as a first filter (the pool holds megabytes of rings and packets).
    constexpr size_t kPiece = 6;
    struct Piece {
        const char* key;
        size_t at;
        const uint8_t* bytes;
    };
    std::vector<Piece> pieces;
    std::vector<bool> starts(1 << 16);
    for (const auto& [name, key] : {std::pair{"TK", &tk}, std::pair{"GTK", &gtk}}) {
        for (size_t at = 0; at + kPiece <= key->size(); ++at) {
            pieces.push_back({name, at, key->data() + at});
            starts[key->at(at) | key->at(at + 1) << 8] = true;
        }
    }
    std::vector<std::string> found;
    std::vector<uint8_t> copy;
    auto look = [&](const void* region, size_t size, const std::string& what) {
        const auto* b = static_cast<const uint8_t*>(region);
        copy.resize(size);
        for (size_t i = 0; i < size; ++i) copy[i] = __atomic_load_n(b + i, __ATOMIC_RELAXED);
        for (size_t i = 0; i + kPiece <= size; ++i) {
            if (!starts[copy[i] | copy[i + 1] << 8]) continue;
            for (const Piece& piece : pieces) {
                if (std::memcmp(copy.data() + i, piece.bytes, kPiece) == 0) {
                    found.push_back(what + " holds " + piece.key + " bytes from " +
                                    std::to_string(piece.at) + " at offset " + std::to_string(i));
                }
            }
        }
    };
    look(adapter_, sizeof(*adapter_), "the adapter record");
    for (PortContext* port : adapter_->Ports) {
        if (port != nullptr) look(port, sizeof(*port), "a port record");
    }
    os::PoolVisitLiveBlocks([&look](const void* block, size_t size, uint32_t tag) {
        look(block, size,
             "pool block " + os::PoolTagText(tag) + " of " + std::to_string(size) + " bytes");
    });
    slot_->Dev().HostMemory().VisitCommonBuffers([&look](const uint8_t* host, uint32_t length) {
        look(host, length, "DMA common buffer of " + std::to_string(length) + " bytes");
    });
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    // Nor in any trace line: any 4 of its bytes in a row, as hex in either
    // case with or without separators.
    const auto lines = trace.Lines();
    ASSERT_FALSE(lines.empty());
    for (const auto* key : {&tk, &gtk}) {
        for (size_t at = 0; at + 4 <= key->size(); ++at) {
            char forms[4][32];
            const uint8_t* k = key->data() + at;
            std::snprintf(forms[0], sizeof forms[0], "%02x%02x%02x%02x", k[0], k[1], k[2], k[3]);
            std::snprintf(forms[1], sizeof forms[1], "%02X%02X%02X%02X", k[0], k[1], k[2], k[3]);
            std::snprintf(forms[2], sizeof forms[2], "%02x %02x %02x %02x", k[0], k[1], k[2], k[3]);
            std::snprintf(forms[3], sizeof forms[3], "%02x:%02x:%02x:%02x", k[0], k[1], k[2], k[3]);
            for (const std::string& line : lines) {
                for (const char* f : forms) EXPECT_EQ(line.find(f), std::string::npos) << line;
            }
        }
    }
}

// The AP ends the link while the OS still works on a group rekey: the
// group key the OS installs after the link went down has no link to
// protect and is refused, so it reaches neither the firmware nor any of the
// driver's copies (link down removed the last ones).
TEST_P(Wpa2E2e, GroupKeyInstalledAfterLinkDownIsRefused) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    ap_->Sae().SendDeauthentication(sta_, 1, false);
    ASSERT_TRUE(WaitFor([&] { return (port_->PortFlags.load() & PORT_FLAG_CONNECTED) == 0; }));
    ASSERT_TRUE(FirmwareSoon([](const sim::fw::FwTables& t) { return t.keys.empty(); }));
    Settle();

    const std::vector<uint8_t> late = {0x71, 0x3A, 0xC4, 0x0E, 0x98, 0x25, 0xBD, 0x61,
                                       0x4F, 0xE2, 0x17, 0x8C, 0x53, 0xA9, 0x06, 0xDB};
    SuppliedKey group;
    group.kind = SuppliedKeyKind::Group;
    group.keyId = 2;
    group.key = os::crypto::SecretBytes(late);
    group.receiveSequence = 1;
    group.peer = sim::kBroadcastMac;
    KeyCipherInstaller installer(host_, 0);
    EXPECT_NE(installer.Install({group}), STATUS_SUCCESS);

    Settle();
    EXPECT_TRUE(slot_->Fw().Tables().keys.empty()) << slot_->Fw().Tables().keys.size() << " keys";
    EXPECT_EQ(slot_->Dev().LinkKeys().Count(), 0u);
    auto holds = [&](const void* region, size_t size) {
        const auto* b = static_cast<const uint8_t*>(region);
        return std::search(b, b + size, late.begin(), late.end()) != b + size;
    };
    EXPECT_FALSE(holds(port_->GroupKeys, sizeof(port_->GroupKeys)));
    EXPECT_FALSE(holds(&adapter_->LastKeys, sizeof(adapter_->LastKeys)));
    EXPECT_FALSE(holds(adapter_->WowGroupKey, sizeof(adapter_->WowGroupKey)));
    EXPECT_EQ(port_->RxGroupKeys.load() & (1u << 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(, Wpa2E2e, simtest::BothGenerations(),
                         [](const auto& info) { return simtest::ChipName(info.param.chip); });

}  // namespace
