// An opened adapter of the test's chip with the OS's station port, the
// simulated air and radio, and the OS's data path both ways: what every
// end-to-end suite of a station on the air shares. A suite puts its access
// points on the air and its supplicants behind the OS's EAPOL side; this
// world drives the virtual clock, the OS's connect task, the EAPOL
// exchanges and the traffic, and says what it saw when a wait fails.
//
// The test's parameter is a PCI device id or a record carrying one in
// `chip` (ChipOf).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/crypto/eapol_key.h"
#include "os/kernel/clock.h"
#include "os/ndis/config.h"
#include "os/kernel/dpc.h"
#include "os/wdi/cipher_keys.h"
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

inline constexpr uint16_t kEtherTypeTest = 0x88B5;

// Payload i of n bytes, different for every i.
inline std::vector<uint8_t> TestPayload(uint32_t i, size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(i * 31 + k * 7 + (i >> 8));
    return p;
}

// The parameter record of a connect (or roam) to one SSID with one
// authentication algorithm and CCMP, optionally naming candidate BSSs.
struct ConnectRequest {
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

inline uint16_t ChipOf(uint16_t chip) { return chip; }
template <typename Param>
uint16_t ChipOf(const Param& param) {
    return param.chip;
}

template <typename Param>
class StationAirWorld : public OpenedSimFixture<::testing::TestWithParam<Param>> {
    using Base = OpenedSimFixture<::testing::TestWithParam<Param>>;

  protected:
    using Base::host_;
    using Base::opened_;
    using Base::slot_;

    // A further port the OS creates and then gives an operation mode (the
    // create-port task, then the change-operation-mode task), each checked
    // to complete; the port record lands in *port.
    void CreateOsPortInMode(uint16_t number, uint32_t opMode, uint32_t transactionId,
                            PortContext** port) {
        os::wdi::WdiCreatePortParameters create{};
        create.OpModeMask = opMode;
        create.NdisPortNumber = number;
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        host_.ClearIndications();
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, h, os::wdi::kWdiMsgTaskCreatePort, &create);
        os::FlushWorkItems();
        auto created = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
        ASSERT_TRUE(created.has_value());
        ASSERT_EQ(created->Header.Status, 0u);
        *port = adapter_->Ports[number];
        ASSERT_NE(*port, nullptr);
        os::wdi::WdiChangeOperationModeParameters mode{opMode};
        WdiMessageHeader m{};
        m.PortId = number;
        m.TransactionId = transactionId + 1;
        os::wdi::OidOptions options;
        options.PortNumber = number;
        host_.SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, m,
                          os::wdi::kWdiMsgTaskChangeOperationMode, &mode, options);
        os::FlushWorkItems();
        auto changed =
            host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE);
        ASSERT_TRUE(changed.has_value());
        ASSERT_EQ(changed->Header.Status, 0u);
    }

    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        adapter_ = this->Plug(ChipOf(this->GetParam()));
        ConfigureAdapter(os::AdapterConfig(host_.MiniportAdapterHandle()));
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        ASSERT_FALSE(this->HasFailure());
        // The OS creates its station port first: its network in the
        // firmware, its own and the AP's peer entries.
        os::wdi::WdiCreatePortParameters create{};
        create.OpModeMask = 1;
        WdiMessageHeader h{};
        h.TransactionId = 0x10;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, h, os::wdi::kWdiMsgTaskCreatePort, &create);
        os::FlushWorkItems();
        auto created = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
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

        // The OS's data path: transmit through the driver's send handler,
        // receive through its indications (frames given back at once).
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
        ap_.reset();
        if (opened_) rx_.ReturnAll();
    }
    void AfterClose() override {
        DropOsSide();
        eapol_.reset();
        tx_.reset();
        radio_.reset();
    }
    // The adapter's configuration as the open reads it.
    virtual void ConfigureAdapter(os::ConfigStore&) {}
    // A suite's own access points go before the OS's receive side lets go.
    virtual void DropAccessPoints() {}
    // A suite's own OS side that refers to the transmit path goes before it.
    virtual void DropOsSide() {}

    // An access point's BSS on the world's channel.
    sim::BssDescription Bss(const sim::Mac& bssid, const std::string& ssid,
                            sim::ApSecurity security) const {
        sim::BssDescription bss;
        bss.bssid = bssid;
        bss.ssid = ssid;
        bss.channel = channel_;
        bss.ht = true;
        bss.security = security;
        return bss;
    }
    // A started WPA2-PSK access point of the SSID.
    std::unique_ptr<sim::AccessPoint> MakeWpa2Ap(sim::BssDescription bss,
                                                 const std::string& passphrase) {
        bss.security = sim::ApSecurity::Wpa2Psk;
        auto ap = std::make_unique<sim::AccessPoint>(air_, bss);
        sim::ApRsnConfig rsn;
        rsn.passphrase = passphrase;
        EXPECT_NE(ap->EnableRsn(rsn), nullptr);
        EXPECT_TRUE(ap->Rsn() != nullptr && ap->Rsn()->Ready());
        ap->Start();
        return ap;
    }
    // The OS's supplicant for a link to the AP.
    std::unique_ptr<os::wdi::Supplicant> MakeSupplicantFor(sim::AccessPoint& ap,
                                                           os::wdi::SupplicantConfig config) {
        config.own = sta_;
        config.bssid = ap.Bss().bssid;
        config.apRsnElement = ap.Rsn()->RsnElement();
        return std::make_unique<os::wdi::Supplicant>(std::move(config));
    }
    // The same, with the PMK of a passphrase.
    std::unique_ptr<os::wdi::Supplicant> MakeSupplicantFor(sim::AccessPoint& ap,
                                                           const std::string& ssid,
                                                           const std::string& passphrase) {
        os::wdi::SupplicantConfig config;
        config.pmk = *os::crypto::PassphraseToPmk(
            passphrase, std::span(reinterpret_cast<const uint8_t*>(ssid.data()), ssid.size()));
        return MakeSupplicantFor(ap, std::move(config));
    }
    // ap_'s supplicant as the world's own, with the OS's EAPOL side for it.
    void MakeSupplicant(os::wdi::SupplicantConfig config) {
        supplicant_ = MakeSupplicantFor(*ap_, std::move(config));
        eapol_ = std::make_unique<OsEapolSide>(host_, *tx_, *supplicant_, sta_, ap_->Bss().bssid);
    }
    // The same, with the PMK of a passphrase.
    void MakeSupplicant(const std::string& ssid, const std::string& passphrase) {
        os::wdi::SupplicantConfig config;
        config.pmk = *os::crypto::PassphraseToPmk(
            passphrase, std::span(reinterpret_cast<const uint8_t*>(ssid.data()), ssid.size()));
        MakeSupplicant(std::move(config));
    }

    // Runs the virtual clock in steps of stepMs until done() (bounded in
    // real time so that a hang fails instead). Before each step the
    // device's engine and the MLME catch up with what the last one brought,
    // so that a heavily loaded machine sees the same order of events. The
    // bound is wide: under a sanitizer on a loaded machine a catch-up can
    // take tens of milliseconds, and a few thousand steps must still fit.
    template <typename Done>
    bool AdvanceUntil(Done done, int64_t ms = 20'000, int64_t stepMs = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        for (int64_t t = 0; !done() && t < ms && std::chrono::steady_clock::now() < end;
             t += stepMs) {
            Settle();
            os::Clock::AdvanceMs(stepMs);
        }
        return done();
    }
    // Lets the device's engine and the MLME finish what is under way.
    void Settle() { qvosim::SettleDriver(slot_->Dev(), adapter_, std::chrono::seconds(1)); }

    // The OS's scan for any BSS (active, 20 ms / 110 ms dwell) under
    // `transactionId`, until the driver reported its completion; the send
    // call's status in `*sent` when asked for.
    void ScanToCompletion(uint32_t transactionId, NDIS_STATUS* sent = nullptr) {
        os::wdi::WdiScanParameters scan{};
        std::memset(scan.Bssid, 0xFF, 6);
        scan.ScanMode = {1, 3};
        scan.DwellTime = {20, 110, 0};
        os::wdi::WdiMessageHeader h{};
        h.TransactionId = transactionId;
        const NDIS_STATUS status =
            host_.SendMessage(OID_WDI_TASK_SCAN, h, os::wdi::kWdiMsgTaskScan, &scan).Status;
        if (sent != nullptr) *sent = status;
        os::FlushWorkItems();
        ASSERT_TRUE(AdvanceUntil(
            [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) != 0; }));
    }

    // The OS's task (connect by default) with the request, until the
    // driver reported its completion; the status it reported.
    // duringConnect() runs at each step of the clock (the OS's side of an
    // exchange the connection needs).
    uint32_t RunConnectTask(ConnectRequest& request, uint32_t transactionId,
                            const std::function<void()>& duringConnect = {},
                            uint32_t oid = OID_WDI_TASK_CONNECT,
                            NDIS_STATUS completion = NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) {
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        host_.ClearIndications();
        EXPECT_EQ(host_.SendMessage(oid, h, os::wdi::kWdiMsgTaskConnect, request.Build()).Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        EXPECT_TRUE(AdvanceUntil([&] {
            if (duringConnect) duringConnect();
            return host_.IndicationCount(completion) != 0;
        })) << AuthState() << " cntl " << port_->CntlMachine.CurrState;
        auto done = host_.WaitForIndication(completion);
        EXPECT_TRUE(done.has_value());
        if (!done.has_value()) return 0xFFFFFFFF;
        EXPECT_EQ(done->Header.TransactionId, transactionId);
        return done->Header.Status;
    }
    uint32_t ConnectOnce(const std::string& ssid, uint32_t auth, uint32_t transactionId,
                         const std::function<void()>& duringConnect = {}) {
        ConnectRequest request;
        request.ssid = ssid;
        request.auth = auth;
        return RunConnectTask(request, transactionId, duringConnect);
    }

    // Under heavy load the join now and then misses the AP's answer and the
    // attempt fails; the OS then connects again, as here, once.
    void ConnectRetryingOnce(const std::string& ssid, uint32_t auth,
                             const std::function<void()>& duringConnect = {}) {
        if (ConnectOnce(ssid, auth, 0x77, duringConnect) == STATUS_SUCCESS) return;
        ++connectRetries_;
        this->RecordProperty("connect_retries", static_cast<int>(connectRetries_));
        ASSERT_EQ(ConnectOnce(ssid, auth, 0x79, duringConnect), STATUS_SUCCESS) << Diagnose();
    }

    // An MSDU from the station to `to` behind the AP, as the OS hands it
    // to the driver: 802.11 header (ToDS), LLC/SNAP, payload.
    NET_BUFFER_LIST* Msdu(const sim::Mac& bssid, const sim::Mac& to, uint16_t etherType,
                          std::span<const uint8_t> payload, uint8_t tid = 0) {
        return tx_->BuildFrame(StationMsdu(bssid, sta_, to, etherType, payload), tid);
    }
    // The same, through ap_.
    NET_BUFFER_LIST* Msdu(const sim::Mac& to, uint16_t etherType, std::span<const uint8_t> payload,
                          uint8_t tid = 0) {
        return Msdu(ap_->Bss().bssid, to, etherType, payload, tid);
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

    // The OS's side of the EAPOL exchanges: each frame received since the
    // last call goes to `eapol`.
    void ServeEapol(OsEapolSide& eapol) {
        const auto frames = rx_.Frames();
        for (; eapolSeen_ < frames.size(); ++eapolSeen_) {
            const auto served = eapol.OnFrame(frames[eapolSeen_].Bytes);
            ASSERT_TRUE(served.sent);
            ASSERT_EQ(served.install, STATUS_SUCCESS);
        }
    }
    void ServeEapol() { ServeEapol(*eapol_); }
    // The AP's 4-way handshake after the association, until both sides
    // hold the keys (pairwise and group, the IGTK too on a PMF link).
    void Handshake(sim::AccessPoint& ap, OsEapolSide& eapol, size_t keys = 2) {
        ap.Rsn()->StartHandshake(sta_);
        ASSERT_TRUE(WaitFor([&] {
            ServeEapol(eapol);
            return this->HasFatalFailure() ||
                   (ap.Rsn()->HandshakeDone(sta_) && eapol.KeysInstalled() >= keys);
        })) << "EAPOL frames " << eapol.EapolFrames() << ", frames " << rx_.FrameCount()
            << Diagnose();
        ASSERT_FALSE(this->HasFatalFailure());
    }
    void Handshake(size_t keys = 2) { Handshake(*ap_, *eapol_, keys); }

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

    // Waits (real time, bounded) until the firmware's tables say so.
    template <typename Pred>
    bool FirmwareSoon(Pred pred) {
        return WaitFor([&] { return pred(slot_->Fw().Tables()); });
    }

    std::string AuthState() const {
        if (ap_ == nullptr) return "";
        return "auth " + std::to_string(ap_->AuthLog().lastAuthStatus) + " assoc " +
               std::to_string(ap_->AuthLog().lastAssocStatus);
    }

    // What the world saw, for a failed wait.
    std::string Diagnose() {
        std::string out;
        size_t data = 0;
        for (const auto& f : air_.Captured()) {
            if (f.mpdu.size() > 0 && (f.mpdu[0] & 0x0C) == 0x08) ++data;
        }
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
        out += ", connect status " + std::to_string(done.has_value() ? done->Header.Status : 999);
        out += ", data on air " + std::to_string(data);
        out += ", indications " + std::to_string(rx_.Indications().size());
        out += ", dropped " + std::to_string(adapter_->HifPciContext->RxDroppedCount);
        out += ", cntl " + std::to_string(port_->CntlMachine.CurrState);
        out += ", conn flags " + std::to_string(port_->UserCfg.ConnectionFlags);
        out += ", filter " + std::to_string(port_->UserCfg.RxPacketFilter);
        out += ", scans " + std::to_string(slot_->Fw().Scans().size());
        if (ap_ != nullptr) {
            const sim::Mac bssid = ap_->Bss().bssid;
            out += ", peer " +
                   std::to_string(slot_->Dev().Radio().WlanIndexOf(bssid).value_or(255));
            out += ", probe rsp " + std::to_string(ap_->ProbeResponsesSent());
            out += ", beacons " + std::to_string(ap_->BeaconsSent());
            out += ", auth frames " + std::to_string(ap_->AuthLog().authFrames);
            out += ", assoc " + std::to_string(ap_->AuthLog().assocRequests);
            MacTableEntry* byBssid = MlmeSyncMacTabMatchedBssid(port_, bssid.data());
            out += ", bssid wlan " + std::to_string(byBssid != nullptr ? byBssid->WlanIndex : 255);
        }
        out += ", candidates " + std::to_string(adapter_->ConnectAttempt.CandidateTab.Count);
        out += ", mgmt sent " + std::to_string(radio_->SentCount());
        out += ", captured " + std::to_string(air_.CapturedCount());
        out += ", mic failures " + std::to_string(slot_->Dev().LinkKeys().MicFailures());
        for (const MacTableEntry& e : adapter_->MacTab.Entries) {
            if (e.InUse == 0 && e.RoleType == MAC_ROLE_FREE) continue;
            char line[96];
            std::snprintf(line, sizeof line,
                          "; entry wlan %u role %u inuse %u addr %02x:%02x kdone %u kvalid %u",
                          e.WlanIndex, e.RoleType, e.InUse, e.Addr[4], e.Addr[5], e.KeyInstalled,
                          e.KeyValid);
            out += line;
        }
        out += ", role1 wlan " + std::to_string(MlmeSyncMacTabRoleTypeToWlanIdx(port_, 1));
        out += ", sent wlans";
        size_t shown = 0;
        for (const auto& f : radio_->Sent()) {
            if (shown++ < 12) out += " " + std::to_string(f.txd.wlanIndex);
        }
        out += ", drops";
        for (uint32_t i = 0; i < RX_DROP_REASON_COUNT; ++i) {
            out += " " + std::to_string(adapter_->RxPathContext->Dropped[i].load());
        }
        return out;
    }

    AdapterContext* adapter_ = nullptr;
    PortContext* port_ = nullptr;
    sim::Mac sta_{};
    sim::Air air_;
    sim::AirChannel channel_ = sim::MakeChannel(sim::AirBand::Band5G, 36, 20);
    std::unique_ptr<sim::RadioTx> radio_;
    std::unique_ptr<sim::AccessPoint> ap_;
    std::unique_ptr<os::wdi::DataPathHost> tx_;
    os::wdi::RxDataPathHost rx_;
    std::unique_ptr<os::wdi::Supplicant> supplicant_;
    std::unique_ptr<OsEapolSide> eapol_;
    size_t eapolSeen_ = 0;
    uint32_t connectRetries_ = 0;
};

}  // namespace simtest
