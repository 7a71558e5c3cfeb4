// A driver-run group formation the peer wins, end to end over the
// simulated air: the port negotiates itself into the client's role, the OS
// connects the client port to the owner's group, the owner's beacon lets
// the join go on, the link comes up with WPA2 keys and data flows both
// ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "os/crypto/wpa.h"
#include "sim/air/access_point.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/os_eapol_side.h"
#include "tests/support/p2p_formation_world.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace simtest::p2p;

constexpr const char* kGroupSsid = "DIRECT-sp";
constexpr const char* kPassphrase = "group of the peer";
const sim::Mac kServer = {0x02, 0x5C, 0x00, 0x00, 0x09, 0x03};  // behind the owner

class P2pClientJoinE2e : public P2pFormationWorld {
  protected:
    void DropAccessPoints() override {
        owner_.reset();
        P2pFormationWorld::DropAccessPoints();
    }
    void DropOsSide() override {
        eapolClient_.reset();
        supplicantClient_.reset();
    }
    // The peer's group on the air: its beacon carries the P2P element of
    // an owner (group owner and group formation bits) and a WSC element.
    void StartOwner() {
        sim::BssDescription bss = Bss(kPeer, kGroupSsid, sim::ApSecurity::Wpa2Psk);
        bss.extraElements = {221, 18, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x41,
                             3,   6,  0,    0x02, 0x5B, 0x00, 0x00, 0x00, 0x21};
        const std::vector<uint8_t> wsc = {221, 14, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01,
                                          0x10, 0x10, 0x44, 0x00, 0x01, 0x02};
        bss.extraElements.insert(bss.extraElements.end(), wsc.begin(), wsc.end());
        owner_ = MakeWpa2Ap(bss, kPassphrase);
    }
    uint32_t ConnectClientPort() {
        simtest::ConnectRequest request;
        request.ssid = kGroupSsid;
        WdiMessageHeader h{};
        h.TransactionId = 0x91;
        h.PortId = kFormationPort;
        OidOptions options;
        options.PortNumber = kFormationPort;
        host_.ClearIndications();
        host_.SendMessage(OID_WDI_TASK_CONNECT, h, kWdiMsgTaskConnect, request.Build(), options);
        os::FlushWorkItems();
        AdvanceUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
        }, 5000);
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
        if (!done.has_value()) return 0xFFFFFFFF;
        return done->Header.Status;
    }

    // What the OS received on the client port.
    std::vector<os::wdi::ReceivedFrame> ClientFrames() const {
        std::vector<os::wdi::ReceivedFrame> out;
        for (auto& f : rx_.Frames()) {
            if (f.ExtendedTid == kFormationPort) out.push_back(std::move(f));
        }
        return out;
    }
    std::vector<std::vector<uint8_t>> ClientPayloads() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : ClientFrames()) {
            const auto m = simtest::ReadReceivedMsdu(f.Bytes);
            if (m.has_value() && m->etherType == simtest::kEtherTypeTest) {
                out.emplace_back(m->payload.begin(), m->payload.end());
            }
        }
        return out;
    }

    // For a failed wait: the client's data frames on the air.
    std::string DataOnAir() const {
        size_t toClient = 0, fromClient = 0;
        for (const auto& f : air_.Captured()) {
            if (f.mpdu.size() < 24 || (f.mpdu[0] & 0x0C) != 0x08) continue;
            if (std::equal(own0_.begin(), own0_.end(), f.mpdu.begin() + 4)) ++toClient;
            if (std::equal(own0_.begin(), own0_.end(), f.mpdu.begin() + 10)) ++fromClient;
        }
        return ", data to client " + std::to_string(toClient) + ", from " + std::to_string(fromClient);
    }
    // The OS connects the client port to the owner's group: the join, the
    // association, the link up; one entry for the owner, found as the
    // client port's peer, with the link's settings taken over.
    void JoinOwnersGroup() {
        StartOwner();
        rx_.Restart(kFormationPort);
        ASSERT_EQ(ConnectClientPort(), 0u) << "cntl " << port_->CntlMachine.CurrState << " auth "
                                           << owner_->AuthLog().authFrames << " assoc "
                                           << owner_->AuthLog().assocRequests;
        EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
        EXPECT_TRUE(MlmeCntlPortConnected(port_));
        EXPECT_FALSE(MlmeCntlPortConnected(adapter_->Ports[0]));
        const uint8_t wcid = P2pGetClientWcid(adapter_, port_);
        ASSERT_NE(wcid, P2P_NO_CLIENT_WCID);
        const MacTableEntry* owner = MlmeSyncMacTabMatchedWlanIdx(port_, wcid);
        ASSERT_NE(owner, nullptr);
        EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), owner->Addr));
        EXPECT_GT(owner->SupRateLen, 0u);
        size_t ownerEntries = 0;
        for (const MacTableEntry* e = port_->MacTabHead; e != nullptr; e = e->Next) {
            if (std::equal(kPeer.begin(), kPeer.end(), e->Addr)) ++ownerEntries;
        }
        EXPECT_EQ(ownerEntries, 1u);
        EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), port_->CurrentBssid));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(port_->CurrSsid), port_->CurrSsidLen),
                  kGroupSsid);
    }
    // The owner's 4-way handshake with the OS's supplicant of the client
    // port (the passphrase stands for the credential WPS hands over), then
    // n frames each way, encrypted on the air and each checked.
    void HandshakeAndData(uint32_t n) {
        os::wdi::SupplicantConfig sc;
        sc.pmk = *os::crypto::PassphraseToPmk(
            kPassphrase, std::span(reinterpret_cast<const uint8_t*>(kGroupSsid), 9));
        std::copy(own0_.begin(), own0_.end(), sc.own.begin());
        std::copy(kPeer.begin(), kPeer.end(), sc.bssid.begin());
        sc.apRsnElement = owner_->Rsn()->RsnElement();
        supplicantClient_ = std::make_unique<os::wdi::Supplicant>(std::move(sc));
        eapolClient_ = std::make_unique<simtest::OsEapolSide>(host_, *tx_, *supplicantClient_,
                                                              own0_, kPeer, kFormationPort);
        owner_->Rsn()->StartHandshake(own0_);
        size_t served = 0;
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                const auto frames = ClientFrames();
                for (; served < frames.size(); ++served) {
                    const auto r = eapolClient_->OnFrame(frames[served].Bytes);
                    EXPECT_TRUE(r.sent);
                    EXPECT_EQ(r.install, STATUS_SUCCESS);
                }
                return owner_->Rsn()->HandshakeDone(own0_) && eapolClient_->KeysInstalled() >= 2;
            },
            2000))
            << "EAPOL frames " << eapolClient_->EapolFrames();

        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(owner_->Rsn()->SendData(own0_, simtest::kEtherTypeTest,
                                                simtest::TestPayload(i, 60 + i * 13), true,
                                                static_cast<uint8_t>(i % 4)));
        }
        ASSERT_TRUE(AdvanceUntil([&] { return ClientPayloads().size() >= n; }, 2000))
            << ClientPayloads().size() << " of " << n << DataOnAir();
        const auto down = ClientPayloads();
        ASSERT_EQ(down.size(), n);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(down[i], simtest::TestPayload(i, 60 + i * 13));

        for (uint32_t i = 0; i < n; ++i) {
            NET_BUFFER_LIST* f = tx_->BuildFrame(
                simtest::StationMsdu(kPeer, own0_, kServer, simtest::kEtherTypeTest,
                                     simtest::TestPayload(500 + i, 70 + i * 11)),
                0);
            ASSERT_TRUE(
                simtest::SendAndComplete(*tx_, f, std::chrono::seconds(60), kFormationPort));
        }
        ASSERT_TRUE(AdvanceUntil([&] { return owner_->Rsn()->ReceivedData().size() >= n; }, 2000))
            << owner_->Rsn()->ReceivedData().size() << " of " << n << ", dropped "
            << owner_->Rsn()->DroppedData();
        const auto up = owner_->Rsn()->ReceivedData();
        ASSERT_EQ(up.size(), n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_TRUE(up[i].wasProtected);
            EXPECT_EQ(up[i].payload, simtest::TestPayload(500 + i, 70 + i * 11));
        }
        EXPECT_EQ(owner_->Rsn()->DroppedData(), 0u);
    }

    std::unique_ptr<sim::AccessPoint> owner_;
    std::unique_ptr<os::wdi::Supplicant> supplicantClient_;
    std::unique_ptr<simtest::OsEapolSide> eapolClient_;
};

INSTANTIATE_TEST_SUITE_P(, P2pClientJoinE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// The peer's higher intent makes the port the client; the OS connects the
// client port to the owner's group, the owner's 4-way handshake gives both
// sides the keys and data flows encrypted both ways; tshark decrypts it
// with the passphrase.
TEST_P(P2pClientJoinE2e, NegotiatedClientJoinsTheOwnersGroupAndCarriesDataBothWays) {
    ResetPort(3);
    auto config = PeerConfig(9, 0, true);
    config.ownedGroupSsid = kGroupSsid;
    peer_->SetConfig(config);
    peer_->Send(own0_, sim::kP2pGoNegRequest, 0x31);
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return simtest::MlmeIdleRead(adapter_, [&] {
                return port_->P2pConnectState == P2P_DO_GO_NEG_DONE_CLIENT;
            });
        },
        2000))
        << "connect state " << port_->P2pConnectState;
    // The client side of the formation: the peer's group, WPS as enrollee.
    const uint8_t entry = P2pGroupTabSearch(adapter_, kPeer.data());
    ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
    EXPECT_EQ(adapter_->P2pContext->GroupTab[entry].Role, 1);
    EXPECT_EQ(adapter_->P2pContext->GroupTab[entry].State, P2PSTATE_GO_WPS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(port_->GroupSsid), port_->GroupSsidLength),
              kGroupSsid);
    EXPECT_EQ(port_->WpsSession.Kind, 2);
    EXPECT_EQ(group_->GoStarted.load(), 0);

    JoinOwnersGroup();
    if (HasFatalFailure()) return;
    constexpr uint32_t kEach = 40;
    HandshakeAndData(kEach);
    if (HasFatalFailure()) return;

    const auto r = tsharkcheck::Decrypt(air_, "p2p-client-join", "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kGroupSsid);
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->malformed, 0u);
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->eapol, 4u);
    EXPECT_EQ(r->decrypted, 2 * kEach);
}

// Invited to join the peer's running group: the invitation is accepted for
// the group's BSSID and SSID, and the OS's connect of the client port joins
// it the same way.
TEST_P(P2pClientJoinE2e, InvitedClientJoinsTheOwnersGroup) {
    ResetPort(7);
    auto config = PeerConfig(7, 0, false);
    config.invitationFlags = 0;  // join the running group
    config.groupBssid = kPeer;
    config.groupSsid = kGroupSsid;
    peer_->SetConfig(config);
    peer_->Send(own0_, sim::kP2pInvitationRequest, 0x52);
    const auto rsp = Answer(sim::kP2pInvitationResponse, 0x52);
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(Attr1(*rsp, P2P_ATTR_STATUS), 0);
    EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), port_->P2pGroupBssid));
    EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), port_->GoDeviceAddr));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(port_->GroupSsid), port_->GroupSsidLength),
              kGroupSsid);
    const uint8_t entry = P2pGroupTabSearch(adapter_, kPeer.data());
    ASSERT_LT(entry, P2P_GROUP_TAB_SIZE);
    EXPECT_NE(adapter_->P2pContext->GroupTab[entry].Flags & P2P_ENTRY_INVITED, 0);

    JoinOwnersGroup();
    if (HasFatalFailure()) return;
    HandshakeAndData(8);
}

}  // namespace
