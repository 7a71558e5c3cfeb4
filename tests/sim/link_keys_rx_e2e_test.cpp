// Protected data from the access point on a really opened adapter of both
// register generations, with the pairwise key in the device's key table:
// the device decrypts, the driver reads the packet number from the
// descriptor, and the OS receives the plaintext byte-equal; a frame failing
// its MIC never reaches the driver, and a replayed one (same packet number)
// is refused by the driver's replay check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_data.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/wdi/datapath_rx.h"
#include "sim/crypto/frame_crypto.h"
#include "tests/support/air_sender.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

constexpr airtest::Mac kSta = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr airtest::Mac kAp = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

template <typename Pred>
bool WaitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

class LinkKeysRxE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
    }
    void BeforeClose() override {
        if (opened_) os_.ReturnAll();
    }

    // The least of a connected station the data path reads, and the
    // AP's pairwise key in the device's table under its WLAN index.
    void Connect() {
        PortContext* port = adapter_->Ports[0];
        std::memcpy(port->MacAddress, kSta.data(), 6);
        std::memcpy(port->CurrentBssid, kAp.data(), 6);
        port->UserCfg.RxPacketFilter = 0x1 | 0x2 | 0x8;
        MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, 1);
        if (ap == nullptr) {
            ap = MacTableInsertEntry(adapter_, port, kAp.data(), 1);
            ASSERT_NE(ap, nullptr);
            ap->RoleType = 1;
            ap->Port = port;
        }
        std::memcpy(ap->Addr, kAp.data(), 6);
        port->InUse = 1;
        sim::Device& dev = slot_->Dev();
        dev.Radio().SetOwnAddress(kSta);
        dev.Radio().SetPeer(kAp, ap->WlanIndex);
        dev.Radio().SetOwnBss({kAp});
        ASSERT_TRUE(dev.LinkKeys().SetPairwise(ap->WlanIndex, sim::LinkCipher::Ccmp128, tk_));
        os::wdi::WdiRxHandlers handlers;
        ASSERT_EQ(WdiRxDataPathSetup(adapter_, &os_.Api(), &handlers), STATUS_SUCCESS);
        os_.Attach(adapter_, handlers);
        ASSERT_EQ(N6Restart(adapter_), STATUS_SUCCESS);
        os_.Restart(0);
        port->UserCfg.ConnectionFlags = CONN_FLAG_INFRA | CONN_FLAG_MEDIA_CONNECTED;
    }

    std::vector<uint8_t> Protected(uint16_t seq, uint64_t pn, const std::vector<uint8_t>& payload) {
        airtest::DataSpec s;
        s.da = kSta;
        s.bssid = kAp;
        s.sa = kAp;
        s.qos = true;
        s.tid = 0;
        s.seq = seq;
        s.payload = payload;
        return *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, tk_, 0, pn, airtest::DataFrame(s));
    }

    AdapterContext* adapter_ = nullptr;
    os::wdi::RxDataPathHost os_;
    const std::vector<uint8_t> tk_ = std::vector<uint8_t>(16, 0x6B);
};

INSTANTIATE_TEST_SUITE_P(, LinkKeysRxE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(LinkKeysRxE2e, DecryptedByTheDeviceDeliveredPlainAndReplaysRefused) {
    Connect();
    sim::Device& dev = slot_->Dev();
    const auto first = airtest::Payload(200, 1);
    const auto second = airtest::Payload(700, 2);
    auto tampered = Protected(2, 11, airtest::Payload(64, 3));
    tampered[tampered.size() - 20] ^= 1;
    dev.Hear(airtest::OnAir(Protected(0, 10, first)));
    dev.Hear(airtest::OnAir(tampered));
    dev.Hear(airtest::OnAir(Protected(3, 10, airtest::Payload(64, 4))));  // packet number again
    dev.Hear(airtest::OnAir(Protected(4, 12, second)));
    ASSERT_TRUE(WaitFor([&] { return os_.FrameCount() >= 2; }));
    EXPECT_EQ(dev.LinkKeys().MicFailures(), 1u);
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), 2u);
    // 24-byte header and LLC/SNAP ahead of the payload, nothing behind it.
    ASSERT_EQ(frames[0].Bytes.size(), 32 + first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), frames[0].Bytes.begin() + 32));
    ASSERT_EQ(frames[1].Bytes.size(), 32 + second.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), frames[1].Bytes.begin() + 32));
    EXPECT_EQ(os_.ReturnAll(), 2u);
}

}  // namespace
