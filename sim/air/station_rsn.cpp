/*
 * Answers the EAPOL-Key frames of an access point on behalf of one client. OnEapol filters each
 * frame, picks a handler from the pairwise and MIC bits, and treats an empty reply as a refusal.
 * The handlers depend on each other through shared state: Message1 derives the PTK with which
 * Message3 checks and unwraps its frame, and Message3 sets the flag that GroupMessage1 requires.
 * Replies are built and signed in Signed, and group keys are stored by TakeGtk.
 */
#include "sim/air/station_rsn.h"

#include <algorithm>

#include "os/crypto/eapol_key.h"
#include "os/crypto/random.h"

namespace sim {
namespace {

using namespace os::crypto;

constexpr Akm kAkm = Akm::Psk;
constexpr Cipher kCipher = Cipher::Ccmp128;
constexpr uint8_t kEidRsn = 48;

}  // namespace

StationRsn::StationRsn(StationRsnConfig config) : config_(std::move(config)) {}

StationRsn::~StationRsn() {
    ptk_.Clear();
    gtk_.Clear();
}

// Needs a derived ptk_, since its KCK signs the reply. Callers pass only the flags that differ;
// the descriptor version and the MIC bit are added here. An empty result means signing failed.
std::vector<uint8_t> StationRsn::Signed(uint16_t keyInfo, uint64_t counter, const Nonce& nonce,
                                        std::span<const uint8_t> keyData) {
    EapolKeyFrame f;
    f.keyInfo = static_cast<uint16_t>(KeyDescriptorVersion(kAkm) | keyInfo | kKeyInfoMic);
    f.replayCounter = counter;
    f.nonce = nonce;
    f.keyData.assign(keyData.begin(), keyData.end());
    std::vector<uint8_t> bytes = BuildEapolKey(f);
    if (!SignEapolKey(kAkm, ptk_.kck.View(), bytes)) return {};
    return bytes;
}

// The members change only after every check, so a refused GTK leaves the old key and id in place.
// Key id 0 is refused because it belongs to the pairwise key, which leaves 1 to 3.
bool StationRsn::TakeGtk(std::span<const uint8_t> keyData) {
    const auto kde = FindKde(keyData, kKdeGtk);
    if (!kde.has_value()) return false;
    auto gtk = ReadGtkKde(*kde);
    if (!gtk.has_value() || gtk->key.size() != CipherKeyLength(kCipher) || gtk->keyId == 0 ||
        gtk->keyId > 3) {
        return false;
    }
    gtk_ = std::move(gtk->key);
    gtkId_ = gtk->keyId;
    return true;
}

std::vector<uint8_t> StationRsn::OnEapol(std::span<const uint8_t> eapol, StationRsnKeys* keys) {
    StationRsnKeys none;
    // Lets the handlers write their flags without testing for null.
    if (keys == nullptr) keys = &none;
    *keys = {};
    // The first frame may carry any counter; after an answered 5, another 5 is refused and 6
    // passes.
    const auto f = ParseEapolKey(eapol);
    // Only requests from the authenticator, never older than the last one.
    if (!f.has_value() || (f->keyInfo & kKeyInfoAck) == 0 || (f->keyInfo & kKeyInfoRequest) != 0 ||
        (f->keyInfo & kKeyInfoVersionMask) != KeyDescriptorVersion(kAkm) ||
        (haveCounter_ && f->replayCounter <= counter_)) {
        ++refused_;
        return {};
    }
    std::vector<uint8_t> out;
    const bool pairwise = (f->keyInfo & kKeyInfoPairwise) != 0;
    const bool mic = (f->keyInfo & kKeyInfoMic) != 0;
    // Message 1 has no MIC because the client cannot have the PTK yet; the other two handlers
    // verify theirs.
    if (pairwise && !mic) {
        out = Message1(*f);
    } else if (pairwise) {
        out = Message3(*f, eapol, keys);
    } else {
        out = GroupMessage1(*f, eapol, keys);
    }
    if (out.empty()) {
        ++refused_;
        return {};
    }
    // The counter moves only with an answer, so a message 3 with a bad MIC and a huge counter
    // cannot make later frames look old.
    haveCounter_ = true;
    counter_ = f->replayCounter;
    return out;
}

std::vector<uint8_t> StationRsn::Message1(const EapolKeyFrame& f) {
    // Message 1 sent again (the same ANonce) keeps the SNonce; a new one
    // starts the handshake afresh.
    if (!haveAnonce_ || f.nonce != anonce_) {
        if (!os::RandomBytes(snonce_)) return {};
        anonce_ = f.nonce;
        haveAnonce_ = true;
    }
    auto ptk = DerivePtk(kAkm, kCipher, config_.pmk.View(), config_.bssid, config_.own, anonce_,
                         snonce_);
    if (!ptk.has_value()) return {};
    ptk_ = std::move(*ptk);
    ptkReady_ = true;
    // Group messages are refused again until message 3 of this handshake is answered.
    pairwiseDone_ = false;
    return Signed(kKeyInfoPairwise, f.replayCounter, snonce_, config_.ownRsnElement);
}

std::vector<uint8_t> StationRsn::Message3(const EapolKeyFrame& f, std::span<const uint8_t> raw,
                                          StationRsnKeys* keys) {
    constexpr uint16_t kWanted = kKeyInfoInstall | kKeyInfoSecure | kKeyInfoEncryptedData;
    // The nonce must match the one the PTK was derived from, and the MIC is verified before the
    // KEK unwraps anything.
    if (!ptkReady_ || (f.keyInfo & kWanted) != kWanted || f.nonce != anonce_ ||
        !VerifyEapolKey(kAkm, ptk_.kck.View(), raw)) {
        return {};
    }
    auto plain = UnwrapKeyData(ptk_.kek.View(), f.keyData);
    if (!plain.has_value()) return {};
    // The access point's RSN element must be there (a downgrade would show
    // as another one); the GTK comes with it.
    const auto rsn = FindKeyDataElement(plain->View(), kEidRsn);
    if (!rsn.has_value() || !TakeGtk(plain->View())) return {};
    std::vector<uint8_t> out = Signed(kKeyInfoPairwise | kKeyInfoSecure, f.replayCounter, Nonce{}, {});
    if (out.empty()) return {};
    // Set only once message 4 exists, so the caller is not told to install keys for an unanswered
    // handshake.
    pairwiseDone_ = true;
    keys->pairwiseNew = true;
    keys->groupNew = true;
    return out;
}

std::vector<uint8_t> StationRsn::GroupMessage1(const EapolKeyFrame& f, std::span<const uint8_t> raw,
                                               StationRsnKeys* keys) {
    constexpr uint16_t kWanted = kKeyInfoSecure | kKeyInfoEncryptedData;
    if (!pairwiseDone_ || (f.keyInfo & kWanted) != kWanted ||
        !VerifyEapolKey(kAkm, ptk_.kck.View(), raw)) {
        return {};
    }
    auto plain = UnwrapKeyData(ptk_.kek.View(), f.keyData);
    if (!plain.has_value() || !TakeGtk(plain->View())) return {};
    keys->groupNew = true;
    return Signed(kKeyInfoSecure, f.replayCounter, Nonce{}, {});
}

}  // namespace sim
