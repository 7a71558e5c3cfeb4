// The authenticator side of the 4-way and group-key handshakes, as the
// OS's WLAN service runs it for its soft access point: one per client. It
// sends message 1 with its ANonce, checks message 2 (MIC under the PTK it
// derives, the client's RSN element against the one the client associated
// with), sends message 3 with its own RSN element and the GTK wrapped under
// the KEK, and on a good message 4 gives the pairwise and group keys to
// install through the cipher-key properties. A group rekey sends a new GTK
// in group message 1. Frames from the client are outside input: a frame
// that fails a check changes nothing and gets no answer.
//
// Not thread-safe: one owner feeds it one frame at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/crypto/wpa.h"
#include "os/wdi/supplicant.h"

namespace os::wdi {

struct AuthenticatorConfig {
    crypto::Akm akm = crypto::Akm::Psk;
    crypto::Cipher pairwise = crypto::Cipher::Ccmp128;
    crypto::SecretBytes pmk;
    crypto::Mac own{};     // the access point's address
    crypto::Mac client{};  // the client's
    // The RSN element the access point announces (header included): it goes
    // in message 3.
    std::vector<uint8_t> apRsnElement;
    // The RSN element the client associated with (header included): its
    // message 2 must carry the same one.
    std::vector<uint8_t> clientRsnElement;
    // The group key the BSS uses now, and its id (1 to 3).
    crypto::SecretBytes gtk;
    uint8_t gtkId = 1;
};

struct AuthenticatorStep {
    EapolOutcome outcome = EapolOutcome::Refused;
    std::vector<uint8_t> reply;     // the EAPOL frame to send
    std::vector<SuppliedKey> keys;  // then these to install, in order
};

class Authenticator {
  public:
    explicit Authenticator(AuthenticatorConfig config);
    ~Authenticator() { Clear(); }
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // Message 1 of the handshake (a fresh ANonce); empty when the random
    // source or the configuration fails. Calling it again resends message 1
    // with the next replay counter and the same ANonce.
    std::vector<uint8_t> Start();
    // Messages 2 and 4, and the client's answer to a group message 1.
    AuthenticatorStep OnEapol(std::span<const uint8_t> eapol);
    // Group message 1 with a new GTK (after the pairwise handshake); empty
    // before it or when the key does not fit.
    std::vector<uint8_t> Rekey(const crypto::SecretBytes& gtk, uint8_t gtkId);

    bool PairwiseDone() const { return pairwiseDone_; }
    std::span<const uint8_t> TemporalKey() const { return ptk_.tk.View(); }
    void Clear();

  private:
    AuthenticatorStep OnMessage2(const crypto::EapolKeyFrame& f, std::span<const uint8_t> raw);
    AuthenticatorStep OnMessage4(const crypto::EapolKeyFrame& f, std::span<const uint8_t> raw);
    std::vector<uint8_t> Frame(uint16_t keyInfo, const crypto::Nonce& nonce,
                               std::span<const uint8_t> keyData, bool sign);
    uint16_t Version() const;
    std::vector<SuppliedKey> Keys() const;

    enum class Stage : uint8_t { Idle, SentMessage1, SentMessage3, Done, SentGroup1 };

    AuthenticatorConfig config_;
    Stage stage_ = Stage::Idle;
    uint64_t counter_ = 0;  // of the last frame sent
    bool haveAnonce_ = false;
    crypto::Nonce anonce_{};
    crypto::Ptk ptk_;
    bool pairwiseDone_ = false;
    crypto::SecretBytes pendingGtk_;
    uint8_t pendingGtkId_ = 0;
};

}  // namespace os::wdi
