// A test-side station on the air: the OS's supplicant answers the access
// point's EAPOL-Key frames, and the simulator's link ciphers protect and
// check its data with the keys the handshake gave (PTK for unicast, GTK for
// group frames, packet numbers checked for replays). It stands in for a
// whole client where a test needs the AP's security without the driver.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/wdi/supplicant.h"
#include "sim/air/air.h"
#include "sim/air/ap_rsn.h"
#include "sim/crypto/frame_crypto.h"

namespace rsntest {

// Carries data and EAPOL frames between the simulated air and a supplicant, and records what came
// in. Hear filters a frame by address, decrypts it if protected, then gives unicast EAPOL to the
// supplicant and keeps the rest as received payloads. Replies and Send both build their frame in
// FrameLocked and pass it to Put. Keys, counters and the supplicant share mutex_, which is
// released before a frame goes on the air.
class RsnStation final : public sim::AirListener {
  public:
    // Members initialize in declaration order, so own_, bssid_ and pairwise_ are copied before
    // config is moved into supplicant_. Declaring supplicant_ ahead of them would make them read a
    // moved-from config.
    RsnStation(sim::Air& air, const sim::AirChannel& channel, os::wdi::SupplicantConfig config)
        : air_(air),
          channel_(channel),
          own_(config.own),
          bssid_(config.bssid),
          pairwise_(config.pairwise),
          supplicant_(std::move(config)) {
        air_.Tune(this, channel_);
    }
    ~RsnStation() override { air_.Detach(this); }

    void Hear(const sim::AirFrame& frame) override {
        const auto v = sim::ReadDataFrame(frame.mpdu);
        if (!v.has_value() || !v->fromDs || v->a2 != bssid_) return;
        // The lowest bit of the first address octet marks a group address: 0x01 is group, 0x02 is
        // unicast.
        const bool group = (v->a1[0] & 1) != 0;
        if (!group && v->a1 != own_) return;
        std::vector<uint8_t> out;
        {
            std::lock_guard lock(mutex_);
            std::vector<uint8_t> plain(frame.mpdu.begin(), frame.mpdu.end());
            bool wasProtected = false;
            if (v->isProtected) {
                const auto security = sim::SecurityHeaderOf(frame.mpdu);
                if (!security.has_value()) return Drop();
                // Unicast frames use slot 0 whatever key id the header carries; group frames use
                // the header's id, so several group keys can be held at once.
                const uint8_t id = group ? security->first : 0;
                const auto key = keys_.find({group, id});
                if (key == keys_.end()) return Drop();
                // Group frames use CCMP-128 even when the pairwise cipher is GCMP-256.
                auto d = sim::DecryptMpdu(group ? sim::FrameCipher::Ccmp128 : Cipher(),
                                          key->second.key.View(), frame.mpdu);
                // nextRxPn is the lowest packet number still accepted. After number 5 it is 6, so
                // a second 5 is dropped, while 8 passes and moves it to 9. It advances only after
                // a successful decryption.
                if (!d.has_value() || d->packetNumber < key->second.nextRxPn) return Drop();
                key->second.nextRxPn = d->packetNumber + 1;
                plain = std::move(d->mpdu);
                wasProtected = true;
            }
            const auto p = sim::ReadDataFrame(plain);
            if (!p.has_value()) return Drop();
            if (p->etherType == os::crypto::kEtherTypeEapol && !group) {
                os::wdi::SupplicantStep step = supplicant_.OnEapol(p->payload);
                // A refused step sends no reply and installs no keys; it counts in refused_, not
                // dropped_.
                if (step.outcome != os::wdi::EapolOutcome::Answered) {
                    ++refused_;
                    return;
                }
                // FrameLocked encrypts once a pairwise key is in keys_, so the reply must be built
                // before the loop below. The reply that brings the first pairwise key therefore
                // leaves in the clear.
                out = FrameLocked(os::crypto::kEtherTypeEapol, step.reply, 7);
                // As the OS does: the answer leaves first, then the keys go in.
                for (auto& k : step.keys) {
                    const bool isGroup = k.kind != os::wdi::SuppliedKeyKind::Pairwise;
                    // A new key under the same id replaces the old one and restarts its receive
                    // counter.
                    keys_[{isGroup, k.keyId}] = {std::move(k.key), k.receiveSequence};
                }
            } else {
                received_.push_back({p->payload.begin(), p->payload.end()});
                receivedProtected_ += wasProtected ? 1 : 0;
            }
        }
        // Empty when the frame was data or the reply could not be encrypted.
        if (!out.empty()) Put(std::move(out));
    }

    // Data to the AP, protected once the pairwise key is in.
    void Send(uint16_t etherType, std::span<const uint8_t> payload, uint8_t tid = 0) {
        std::vector<uint8_t> out;
        {
            std::lock_guard lock(mutex_);
            out = FrameLocked(etherType, payload, tid);
        }
        Put(std::move(out));
    }

    bool PairwiseDone() {
        std::lock_guard lock(mutex_);
        return supplicant_.PairwiseDone();
    }
    uint32_t GroupRekeys() {
        std::lock_guard lock(mutex_);
        return supplicant_.GroupRekeys();
    }
    std::vector<std::vector<uint8_t>> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    size_t ReceivedProtected() {
        std::lock_guard lock(mutex_);
        return receivedProtected_;
    }
    size_t Dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    size_t Refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    std::optional<std::vector<uint8_t>> Key(bool group, uint8_t id) {
        std::lock_guard lock(mutex_);
        const auto it = keys_.find({group, id});
        if (it == keys_.end()) return std::nullopt;
        return std::vector<uint8_t>(it->second.key.View().begin(), it->second.key.View().end());
    }

  private:
    struct Installed {
        os::crypto::SecretBytes key;
        uint64_t nextRxPn = 0;
    };
    sim::FrameCipher Cipher() const {
        return pairwise_ == os::crypto::Cipher::Gcmp256 ? sim::FrameCipher::Gcmp256
                                                        : sim::FrameCipher::Ccmp128;
    }
    void Drop() { ++dropped_; }
    // The caller holds mutex_. Returns the frame in the clear without a pairwise key, and an empty
    // vector when encryption fails.
    std::vector<uint8_t> FrameLocked(uint16_t etherType, std::span<const uint8_t> payload,
                                     uint8_t tid) {
        sim::DataFrameSpec spec;
        spec.a1 = bssid_;
        spec.a2 = own_;
        spec.a3 = bssid_;
        spec.qos = true;
        spec.tid = tid;
        // The sequence number has 12 bits, so 4095 is followed by 0.
        spec.sequence = sequence_++ & 0xFFF;
        spec.etherType = etherType;
        std::vector<uint8_t> m = sim::BuildDataFrame(spec, payload);
        const auto ptk = keys_.find({false, 0});
        if (ptk == keys_.end()) return m;
        // Incremented first, so the first protected frame carries packet number 1. Installing a
        // new key does not reset it.
        auto p = sim::EncryptMpdu(Cipher(), ptk->second.key.View(), 0, ++txPn_, m);
        return p.has_value() ? std::move(*p) : std::vector<uint8_t>{};
    }
    void Put(std::vector<uint8_t> mpdu) {
        sim::AirFrame f;
        f.channel = channel_;
        f.mpdu = std::move(mpdu);
        air_.Send(std::move(f), this);
    }

    sim::Air& air_;
    const sim::AirChannel channel_;
    const sim::Mac own_;
    const sim::Mac bssid_;
    const os::crypto::Cipher pairwise_;
    std::mutex mutex_;
    os::wdi::Supplicant supplicant_;
    // Keyed by {group, key id}; the pairwise key used for traffic is {false, 0}.
    std::map<std::pair<bool, uint8_t>, Installed> keys_;
    uint64_t txPn_ = 0;
    uint16_t sequence_ = 0;
    std::vector<std::vector<uint8_t>> received_;
    size_t receivedProtected_ = 0;
    size_t dropped_ = 0;
    size_t refused_ = 0;
};

}  // namespace rsntest
