// The OS's side of a protected link's EAPOL exchanges, shared by the
// end-to-end tests and the scenario runner: an EAPOL-Key frame the OS
// received goes to its supplicant; the answer leaves through the driver's
// transmit path and is completed before the keys the supplicant derived go
// in through the cipher-key properties. In that order message 4 leaves the
// station in the clear, as the AP expects it: installed earlier, the
// pairwise key would encrypt it.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/wdi/cipher_keys.h"
#include "os/wdi/datapath_host.h"
#include "os/wdi/host.h"
#include "os/wdi/supplicant.h"
#include "sim/air/air.h"

namespace simtest {

// An MSDU from the station to `to` behind the AP, as the OS hands it to
// the driver: 802.11 header (ToDS), LLC/SNAP, payload.
inline std::vector<uint8_t> StationMsdu(const sim::Mac& bssid, const sim::Mac& own,
                                        const sim::Mac& to, uint16_t etherType,
                                        std::span<const uint8_t> payload) {
    std::vector<uint8_t> f(32 + payload.size(), 0);
    f[0] = 0x08;
    f[1] = 0x01;
    std::copy(bssid.begin(), bssid.end(), f.begin() + 4);
    std::copy(own.begin(), own.end(), f.begin() + 10);
    std::copy(to.begin(), to.end(), f.begin() + 16);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(etherType >> 8),
                             static_cast<uint8_t>(etherType)};
    std::copy(snap, snap + 8, f.begin() + 24);
    std::copy(payload.begin(), payload.end(), f.begin() + 32);
    return f;
}

// A data frame the OS received (already decrypted by the driver, whatever
// its protected bit says): its EtherType and the payload after the
// LLC/SNAP header; none when it is not one.
struct ReceivedMsdu {
    uint16_t etherType = 0;
    std::span<const uint8_t> payload;
};
inline std::optional<ReceivedMsdu> ReadReceivedMsdu(std::span<const uint8_t> frame) {
    if (frame.size() < 24 || ((frame[0] >> 2) & 3) != 2) return std::nullopt;
    size_t header = 24;
    if ((frame[0] & 0x80) != 0) header += 2;  // QoS
    if ((frame[1] & 3) == 3) header += 6;     // four addresses
    static constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
    if (frame.size() < header + 8 || !std::equal(kSnap, kSnap + 6, frame.begin() + header))
        return std::nullopt;
    ReceivedMsdu m;
    m.etherType = static_cast<uint16_t>(frame[header + 6] << 8 | frame[header + 7]);
    m.payload = frame.subspan(header + 8);
    return m;
}

// Queues one frame on the send handler and drives it until the driver
// completed it (bounded in real time); whether it did.
inline bool SendAndComplete(os::wdi::DataPathHost& tx, NET_BUFFER_LIST* frame,
                            std::chrono::seconds limit = std::chrono::seconds(60),
                            uint16_t port = 0) {
    tx.Queue(port, frame);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (tx.Completions(frame) == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!tx.Notify(port)) std::this_thread::yield();
    }
    return true;
}

// The OS's port the link runs on is port 0 unless given (a Wi-Fi Direct
// client port's link, for one).
class OsEapolSide {
  public:
    OsEapolSide(os::wdi::WdiHost& host, os::wdi::DataPathHost& tx, os::wdi::Supplicant& supplicant,
                const sim::Mac& own, const sim::Mac& bssid, uint16_t port = 0)
        : host_(host), tx_(tx), supplicant_(supplicant), own_(own), bssid_(bssid), port_(port) {}

    struct Served {
        bool eapol = false;     // the frame was an EAPOL frame
        bool answered = false;  // the supplicant answered it
        bool sent = true;       // its answer was completed by the driver
        size_t replyBytes = 0;
        size_t keys = 0;                    // keys it installed
        NDIS_STATUS install = STATUS_SUCCESS;  // the key properties' status
    };

    // One frame the OS received.
    Served OnFrame(std::span<const uint8_t> frame) {
        Served out;
        const auto msdu = ReadReceivedMsdu(frame);
        if (!msdu || msdu->etherType != os::crypto::kEtherTypeEapol) return out;
        out.eapol = true;
        ++eapolFrames_;
        os::wdi::SupplicantStep step = supplicant_.OnEapol(msdu->payload);
        if (step.outcome != os::wdi::EapolOutcome::Answered) return out;
        out.answered = true;
        out.replyBytes = step.reply.size();
        out.sent = SendAndComplete(
            tx_, tx_.BuildFrame(StationMsdu(bssid_, own_, bssid_, os::crypto::kEtherTypeEapol,
                                            step.reply),
                                0),
            std::chrono::seconds(60), port_);
        if (!out.sent || step.keys.empty()) return out;
        os::wdi::KeyCipherInstaller installer(host_, port_);
        out.install = installer.Install(step.keys);
        if (out.install == STATUS_SUCCESS) {
            out.keys = step.keys.size();
            keysInstalled_ += step.keys.size();
        }
        return out;
    }

    size_t KeysInstalled() const { return keysInstalled_; }
    size_t EapolFrames() const { return eapolFrames_; }

  private:
    os::wdi::WdiHost& host_;
    os::wdi::DataPathHost& tx_;
    os::wdi::Supplicant& supplicant_;
    sim::Mac own_;
    sim::Mac bssid_;
    uint16_t port_ = 0;
    size_t keysInstalled_ = 0;
    size_t eapolFrames_ = 0;
};

}  // namespace simtest
