// The simulated client's own supplicant of the 4-way and group-key
// handshakes (WPA2-PSK, CCMP), written from the standard on the shared
// crypto primitives: message 1 gives the ANonce, from which it derives the
// PTK with its SNonce and answers message 2 with its RSN element; message 3
// must carry a good MIC, the same ANonce, a newer replay counter and the
// access point's RSN element, and hands over the GTK, answered by message
// 4; a group message 1 hands over a new GTK. Frames from the access point
// are outside input: one that fails a check gets no answer and changes
// nothing.
//
// Not thread-safe: its station feeds it under its own lock.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/crypto/wpa.h"

namespace sim {

struct StationRsnConfig {
    os::crypto::SecretBytes pmk;
    os::crypto::Mac own{};
    os::crypto::Mac bssid{};
    std::vector<uint8_t> ownRsnElement;  // the one the client associated with
};

struct StationRsnKeys {
    bool pairwiseNew = false;  // message 3 answered: the TK goes in
    bool groupNew = false;     // a GTK came (message 3 or a group message 1)
};

class StationRsn {
  public:
    explicit StationRsn(StationRsnConfig config);
    ~StationRsn();
    StationRsn(const StationRsn&) = delete;
    StationRsn& operator=(const StationRsn&) = delete;

    // An EAPOL frame from the access point: the answer (empty: none) and
    // which keys it brought.
    std::vector<uint8_t> OnEapol(std::span<const uint8_t> eapol, StationRsnKeys* keys);

    bool PairwiseDone() const { return pairwiseDone_; }
    std::span<const uint8_t> TemporalKey() const { return ptk_.tk.View(); }
    std::span<const uint8_t> GroupKey() const { return gtk_.View(); }
    uint8_t GroupKeyId() const { return gtkId_; }
    uint64_t Refused() const { return refused_; }

  private:
    std::vector<uint8_t> Message1(const os::crypto::EapolKeyFrame& f);
    std::vector<uint8_t> Message3(const os::crypto::EapolKeyFrame& f,
                                  std::span<const uint8_t> raw, StationRsnKeys* keys);
    std::vector<uint8_t> GroupMessage1(const os::crypto::EapolKeyFrame& f,
                                       std::span<const uint8_t> raw, StationRsnKeys* keys);
    std::vector<uint8_t> Signed(uint16_t keyInfo, uint64_t counter,
                                const os::crypto::Nonce& nonce, std::span<const uint8_t> keyData);
    bool TakeGtk(std::span<const uint8_t> keyData);

    StationRsnConfig config_;
    bool haveCounter_ = false;
    uint64_t counter_ = 0;
    bool haveAnonce_ = false;
    os::crypto::Nonce anonce_{};
    os::crypto::Nonce snonce_{};
    os::crypto::Ptk ptk_;
    bool ptkReady_ = false;
    bool pairwiseDone_ = false;
    os::crypto::SecretBytes gtk_;
    uint8_t gtkId_ = 0;
    uint64_t refused_ = 0;
};

}  // namespace sim
