// An opened adapter with its station port created by the OS, on a radio
// world the test fills with WPA2 access points: the device's transmit side
// on the air, the OS's data path both ways (frames given back at once), the
// virtual clock driven in 1 ms steps, and the records both ends keep of the
// data they sent and received.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/crypto/eapol_key.h"
#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/wdi/datapath_host.h"
#include "os/wdi/oids.h"
#include "os/wdi/supplicant.h"
#include "os/wdi/tlv.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/air/ap_rsn.h"
#include "sim/device/radio_tx.h"
#include "tools/qvosim/settle.h"
#include "tests/support/opened_chip_fixture.h"
#include "tests/support/os_eapol_side.h"

namespace simtest {

// Payload i of n bytes, different for every i.
inline std::vector<uint8_t> TestPayload(uint32_t i, size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(i * 31 + k * 7 + (i >> 8));
    return p;
}

// The parameter record of a WPA2-PSK connect (or roam) to one SSID,
// optionally naming candidate BSSs.
struct Wpa2ConnectRequest {
    os::wdi::WdiConnectParameters record{};
    std::string ssid;
    uint32_t auth = 7, unicast = 4, multicast = 4;
    std::vector<os::wdi::WdiConnectBssEntry> candidates;
    const os::wdi::WdiConnectParameters* Build() {
        record.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
        record.AuthAlgorithms = {1, &auth};
        record.UnicastCiphers = {1, &unicast};
        record.MulticastCiphers = {1, &multicast};
        if (!candidates.empty()) {
            record.BssEntries = {static_cast<uint32_t>(candidates.size()), candidates.data()};
        }
        return &record;
    }
};

class Wpa2AirFixture : public OpenedChipFixture {
  protected:
    static constexpr uint16_t kEtherTypeTest = 0x88B5;

    void SetUp() override {
        OpenedChipFixture::SetUp();
        if (HasFatalFailure()) return;
        // The OS creates its station port first: its network in the
        // firmware, its own and the AP's peer entries.
        os::wdi::WdiCreatePortParameters create{};
        create.OpModeMask = 1;
        os::wdi::WdiMessageHeader h{};
        h.TransactionId = 0x10;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, h, os::wdi::kWdiMsgTaskCreatePort,
                          &create);
        os::FlushWorkItems();
        auto created =
            host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
        ASSERT_TRUE(created.has_value());
        ASSERT_EQ(created->Header.Status, 0u);
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        std::memcpy(sta_.data(), port_->MacAddress, 6);
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        slot_->Fw().AttachAir(&air_);
        radio_ = std::make_unique<sim::RadioTx>(slot_->Dev(), air_, channel_);
        slot_->Fw().SetManagementSink([this](sim::TxFrame&& f) { radio_->OnManagementFrame(f); });
        slot_->Fw().SetDataSink([this](sim::TxFrame&& f) { radio_->OnDataFrame(f); });

        tx_ = std::make_unique<os::wdi::DataPathHost>(host_);
        ASSERT_EQ(tx_->Initialize(), STATUS_SUCCESS);
        os::wdi::WdiRxHandlers handlers;
        ASSERT_EQ(WdiRxDataPathSetup(adapter_, &rx_.Api(), &handlers), STATUS_SUCCESS);
        rx_.Attach(adapter_, handlers);
        rx_.SetAutoReturn(true);
        rx_.Restart(0);
    }
    void BeforeClose() override {
        if (slot_ == nullptr) return;
        slot_->Fw().SetManagementSink(nullptr);
        slot_->Fw().SetDataSink(nullptr);
        slot_->Fw().AttachAir(nullptr);
        air_.Detach(&slot_->Dev());
        DropAccessPoints();
        if (opened_) rx_.ReturnAll();
    }
    void AfterClose() override {
        DropOsSide();
        tx_.reset();
        radio_.reset();
    }
    // The test's access points go before the OS's receive side lets go.
    virtual void DropAccessPoints() {}
    // What of the OS's side refers to the transmit path goes before it.
    virtual void DropOsSide() {}

    // A started WPA2-PSK access point of the SSID.
    std::unique_ptr<sim::AccessPoint> MakeWpa2Ap(const sim::Mac& bssid, const std::string& ssid,
                                                 const sim::AirChannel& channel,
                                                 const std::string& passphrase) {
        sim::BssDescription bss;
        bss.bssid = bssid;
        bss.ssid = ssid;
        bss.channel = channel;
        bss.ht = true;
        bss.security = sim::ApSecurity::Wpa2Psk;
        auto ap = std::make_unique<sim::AccessPoint>(air_, bss);
        sim::ApRsnConfig rsn;
        rsn.passphrase = passphrase;
        EXPECT_NE(ap->EnableRsn(rsn), nullptr);
        EXPECT_TRUE(ap->Rsn() != nullptr && ap->Rsn()->Ready());
        ap->Start();
        return ap;
    }
    // The OS's supplicant for a link to that AP.
    std::unique_ptr<os::wdi::Supplicant> MakeSupplicant(sim::AccessPoint& ap,
                                                        const std::string& ssid,
                                                        const std::string& passphrase) {
        os::wdi::SupplicantConfig config;
        config.pmk = *os::crypto::PassphraseToPmk(
            passphrase, std::span(reinterpret_cast<const uint8_t*>(ssid.data()), ssid.size()));
        config.own = sta_;
        config.bssid = ap.Bss().bssid;
        config.apRsnElement = ap.Rsn()->RsnElement();
        return std::make_unique<os::wdi::Supplicant>(std::move(config));
    }

    // Runs the virtual clock in 1 ms steps until done() (bounded in real
    // time so that a hang fails instead). Before each step the device's
    // engine and the MLME catch up with what the last one brought, so that
    // a heavily loaded machine sees the same order of events.
    template <typename Done>
    bool AdvanceUntil(Done done, int64_t ms = 20'000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int64_t t = 0; !done() && t < ms && std::chrono::steady_clock::now() < end; ++t) {
            qvosim::SettleDriver(slot_->Dev(), adapter_, std::chrono::seconds(1));
            os::Clock::AdvanceMs(1);
        }
        return done();
    }

    // An MSDU from the station to `to` behind the AP, as the OS hands it
    // to the driver.
    NET_BUFFER_LIST* Msdu(const sim::Mac& bssid, const sim::Mac& to, uint16_t etherType,
                          std::span<const uint8_t> payload, uint8_t tid = 0) {
        return tx_->BuildFrame(StationMsdu(bssid, sta_, to, etherType, payload), tid);
    }
    // Queues the frames and drives the send handler until every one is
    // completed (bounded real time).
    bool Send(const std::vector<NET_BUFFER_LIST*>& frames) {
        for (NET_BUFFER_LIST* f : frames) tx_->Queue(0, f);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto done = [&] {
            return std::all_of(frames.begin(), frames.end(),
                               [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
        };
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (!tx_->Notify(0)) std::this_thread::yield();
        }
        return true;
    }

    // The frames of the test's EtherType the OS received, their payloads.
    std::vector<std::vector<uint8_t>> TestPayloads() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : rx_.Frames()) {
            if (f.Bytes.size() < 32 || f.Bytes[30] != (kEtherTypeTest >> 8) ||
                f.Bytes[31] != (kEtherTypeTest & 0xFF)) {
                continue;
            }
            out.emplace_back(f.Bytes.begin() + 32, f.Bytes.end());
        }
        return out;
    }

    PortContext* port_ = nullptr;
    sim::Mac sta_{};
    sim::Air air_;
    sim::AirChannel channel_ = sim::MakeChannel(sim::AirBand::Band5G, 36, 20);
    std::unique_ptr<sim::RadioTx> radio_;
    std::unique_ptr<os::wdi::DataPathHost> tx_;
    os::wdi::RxDataPathHost rx_;
};

}  // namespace simtest
