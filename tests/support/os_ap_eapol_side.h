// The OS's side of its soft access point's EAPOL exchanges: for each client
// the OS accepted, its authenticator sends message 1 through the driver's
// transmit path on the access point's port; the EAPOL frames clients send
// reach it through the driver's receive path; its answers go back the same
// way and, once message 4 checked, the pairwise and group keys go in
// through the cipher-key properties of the port.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/crypto/random.h"
#include "os/wdi/authenticator.h"
#include "os/wdi/cipher_keys.h"
#include "os/wdi/datapath_host.h"
#include "os/wdi/host.h"
#include "sim/air/air.h"
#include "tests/support/os_eapol_side.h"

namespace simtest {

// An MSDU from the access point to a client, as the OS hands it to the
// driver: 802.11 header (FromDS: client, BSSID, source), LLC/SNAP, payload.
inline std::vector<uint8_t> ApMsdu(const sim::Mac& bssid, const sim::Mac& to,
                                   const sim::Mac& from, uint16_t etherType,
                                   std::span<const uint8_t> payload) {
    std::vector<uint8_t> f = StationMsdu(to, bssid, from, etherType, payload);
    f[1] = 0x02;
    return f;
}

class OsApEapolSide {
  public:
    OsApEapolSide(os::wdi::WdiHost& host, os::wdi::DataPathHost& tx, uint16_t portId,
                  const sim::Mac& bssid, const std::string& ssid, const std::string& passphrase,
                  std::vector<uint8_t> apRsnElement)
        : host_(host), tx_(tx), portId_(portId), bssid_(bssid),
          apRsnElement_(std::move(apRsnElement)) {
        auto pmk = os::crypto::PassphraseToPmk(
            passphrase, std::span(reinterpret_cast<const uint8_t*>(ssid.data()), ssid.size()));
        if (pmk.has_value()) pmk_ = std::move(*pmk);
        gtk_ = os::crypto::SecretBytes(16);
        os::RandomBytes(gtk_.Span());
    }

    // The client the OS accepted, with the RSN element it associated with:
    // message 1 goes out; whether the driver completed it.
    bool Start(const sim::Mac& client, std::vector<uint8_t> clientRsnElement) {
        os::wdi::AuthenticatorConfig c;
        c.pmk = pmk_;
        c.own = bssid_;
        c.client = client;
        c.apRsnElement = apRsnElement_;
        c.clientRsnElement = std::move(clientRsnElement);
        c.gtk = gtk_;
        c.gtkId = 1;
        auto& a = clients_[client];
        a = std::make_unique<os::wdi::Authenticator>(std::move(c));
        const std::vector<uint8_t> m1 = a->Start();
        return !m1.empty() && Send(client, m1);
    }

    // A frame the OS received on the access point's port.
    void OnFrame(std::span<const uint8_t> frame) {
        const auto msdu = ReadReceivedMsdu(frame);
        if (!msdu || msdu->etherType != os::crypto::kEtherTypeEapol || frame.size() < 16) return;
        sim::Mac client;
        std::copy_n(frame.begin() + 10, 6, client.begin());
        const auto it = clients_.find(client);
        if (it == clients_.end()) return;
        ++eapolFrames_;
        os::wdi::AuthenticatorStep step = it->second->OnEapol(msdu->payload);
        if (!step.reply.empty() && !Send(client, step.reply)) return;
        if (step.keys.empty()) return;
        os::wdi::KeyCipherInstaller installer(host_, portId_);
        lastInstall_ = installer.Install(step.keys);
        if (lastInstall_ == STATUS_SUCCESS) keysInstalled_ += step.keys.size();
    }

    bool PairwiseDone(const sim::Mac& client) const {
        const auto it = clients_.find(client);
        return it != clients_.end() && it->second->PairwiseDone();
    }
    std::vector<uint8_t> TemporalKey(const sim::Mac& client) const {
        const auto it = clients_.find(client);
        if (it == clients_.end()) return {};
        const auto k = it->second->TemporalKey();
        return {k.begin(), k.end()};
    }
    std::vector<uint8_t> GroupKey() const { return {gtk_.View().begin(), gtk_.View().end()}; }
    size_t KeysInstalled() const { return keysInstalled_; }
    NDIS_STATUS LastInstall() const { return lastInstall_; }
    size_t EapolFrames() const { return eapolFrames_; }
    // Data to a client through the driver, completed.
    bool SendData(const sim::Mac& client, const sim::Mac& from, uint16_t etherType,
                  std::span<const uint8_t> payload) {
        return SendAndCompleteOn(tx_.BuildFrame(ApMsdu(bssid_, client, from, etherType, payload), 0));
    }

  private:
    bool Send(const sim::Mac& client, std::span<const uint8_t> eapol) {
        return SendAndCompleteOn(
            tx_.BuildFrame(ApMsdu(bssid_, client, bssid_, os::crypto::kEtherTypeEapol, eapol), 7));
    }
    bool SendAndCompleteOn(NET_BUFFER_LIST* frame) {
        tx_.Queue(portId_, frame);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (tx_.Completions(frame) == 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (!tx_.Notify(portId_)) std::this_thread::yield();
        }
        return tx_.CompletionStatus(frame) == STATUS_SUCCESS;
    }

    os::wdi::WdiHost& host_;
    os::wdi::DataPathHost& tx_;
    uint16_t portId_;
    sim::Mac bssid_;
    std::vector<uint8_t> apRsnElement_;
    os::crypto::SecretBytes pmk_;
    os::crypto::SecretBytes gtk_;
    std::map<sim::Mac, std::unique_ptr<os::wdi::Authenticator>> clients_;
    size_t keysInstalled_ = 0;
    size_t eapolFrames_ = 0;
    NDIS_STATUS lastInstall_ = STATUS_SUCCESS;
};

}  // namespace simtest
