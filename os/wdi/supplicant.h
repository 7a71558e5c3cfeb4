// The supplicant side of the 4-way and group-key handshakes, as the OS's
// WLAN service runs it on the EAPOL frames the data path hands it: it
// answers message 1 with its SNonce and RSN element, checks message 3 (MIC,
// ANonce, replay counter, the AP's RSN element when known), unwraps the GTK
// and IGTK, answers with message 4, and gives the keys to install; later
// group-key messages give a new GTK. Frames are outside input: a frame that
// fails a check changes nothing and gets no answer. A message 3 repeated
// after the keys went in is answered without installing them again.
//
// Not thread-safe: one owner feeds it one frame at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/crypto/wpa.h"

namespace os::wdi {

enum class SuppliedKeyKind : uint8_t { Pairwise, Group, Management };

// A key the handshake produced, for the key properties.
struct SuppliedKey {
    SuppliedKeyKind kind = SuppliedKeyKind::Pairwise;
    uint8_t keyId = 0;
    crypto::Cipher cipher = crypto::Cipher::Ccmp128;
    crypto::SecretBytes key;
    uint64_t receiveSequence = 0;  // the next packet number expected (group keys)
    crypto::Mac peer{};            // the AP for a pairwise key, broadcast otherwise
};

struct SupplicantConfig {
    crypto::Akm akm = crypto::Akm::Psk;
    crypto::Cipher pairwise = crypto::Cipher::Ccmp128;
    crypto::Cipher groupMgmt = crypto::Cipher::BipCmac128;
    bool pmf = false;  // an IGTK must come with the GTK
    crypto::SecretBytes pmk;
    crypto::Mac own{};
    crypto::Mac bssid{};
    // The AP's RSN element from its beacon or probe response (header
    // included); when set, message 3 must carry the same one.
    std::vector<uint8_t> apRsnElement;
};

enum class EapolOutcome : uint8_t {
    Answered,  // a reply to send; keys may come with it
    Refused,   // a check failed: nothing changed
    NotForMe,  // not an EAPOL-Key frame this side handles
};

struct SupplicantStep {
    EapolOutcome outcome = EapolOutcome::Refused;
    std::vector<uint8_t> reply;     // the EAPOL frame to send first
    std::vector<SuppliedKey> keys;  // then these to install, in order
};

class Supplicant {
  public:
    explicit Supplicant(SupplicantConfig config);
    ~Supplicant() { Clear(); }
    Supplicant(const Supplicant&) = delete;
    Supplicant& operator=(const Supplicant&) = delete;

    SupplicantStep OnEapol(std::span<const uint8_t> eapol);

    bool PairwiseDone() const { return pairwiseDone_; }
    uint32_t GroupRekeys() const { return groupRekeys_; }
    // The PTK's temporal key (tests that decrypt with it).
    std::span<const uint8_t> TemporalKey() const { return ptk_.tk.View(); }
    // What the OS hands an adapter for a group-key rekey offload before a
    // sleep: the PTK's KCK and KEK and the replay counter of the last frame
    // whose MIC checked.
    std::span<const uint8_t> Kck() const { return ptk_.kck.View(); }
    std::span<const uint8_t> Kek() const { return ptk_.kek.View(); }
    uint64_t ReplayCounter() const { return counter_; }
    // Wipes the PMK, PTK, nonces and counters (link down, disconnect).
    void Clear();

  private:
    SupplicantStep OnMessage1(const crypto::EapolKeyFrame& f);
    SupplicantStep OnMessage3(const crypto::EapolKeyFrame& f, std::span<const uint8_t> raw);
    SupplicantStep OnGroupMessage1(const crypto::EapolKeyFrame& f, std::span<const uint8_t> raw);
    bool FreshCounter(uint64_t counter) const;
    std::vector<uint8_t> Reply(uint16_t keyInfo, uint64_t counter, std::span<const uint8_t> keyData,
                               const crypto::Nonce& nonce, std::span<const uint8_t> kck);
    std::optional<std::vector<SuppliedKey>> GroupKeys(std::span<const uint8_t> keyData,
                                                      const crypto::EapolKeyFrame& f);
    uint16_t Version() const;

    SupplicantConfig config_;
    bool haveAnonce_ = false;
    crypto::Nonce anonce_{};
    crypto::Nonce snonce_{};
    crypto::Ptk tptk_;  // derived at message 1, trusted at message 3
    crypto::Ptk ptk_;
    bool counterSeen_ = false;
    uint64_t counter_ = 0;  // of the last frame whose MIC checked
    bool pairwiseDone_ = false;
    uint32_t groupRekeys_ = 0;
};

}  // namespace os::wdi
