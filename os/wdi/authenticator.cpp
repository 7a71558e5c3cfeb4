/*
 * Runs the access point's half of the WPA key handshakes for one client as a small state machine.
 * Start sends message 1, OnEapol takes each answer and picks the handling by stage, and a good
 * message 4 yields the keys to install; after that Rekey can replace the group key. stage_ says
 * which answer is awaited, and counter_ ties that answer to the last frame built. A refused frame
 * leaves the stage as it was.
 */
#include "os/wdi/authenticator.h"

#include <algorithm>

#include "os/crypto/random.h"

namespace os::wdi {

using crypto::EapolKeyFrame;
using crypto::Nonce;

namespace {

constexpr crypto::Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Authenticator::Authenticator(AuthenticatorConfig config) : config_(std::move(config)) {}

// Ends the session as well as dropping the keys: without a PMK, Start returns an empty frame from
// then on. counter_ is left alone.
void Authenticator::Clear() {
    ptk_.Clear();
    config_.pmk.Clear();
    config_.gtk.Clear();
    pendingGtk_.Clear();
    anonce_.fill(0);
    haveAnonce_ = false;
    pairwiseDone_ = false;
    stage_ = Stage::Idle;
}

uint16_t Authenticator::Version() const { return crypto::KeyDescriptorVersion(config_.akm); }

// Takes a new replay counter for each frame it builds, which makes OnEapol refuse answers to
// earlier ones. Two Start calls on a new object use counters 1 and 2, so a message 2 that carries
// 1 is then refused.
std::vector<uint8_t> Authenticator::Frame(uint16_t keyInfo, const Nonce& nonce,
                                          std::span<const uint8_t> keyData, bool sign) {
    EapolKeyFrame f;
    f.keyInfo = static_cast<uint16_t>(keyInfo | Version());
    f.keyLength = (keyInfo & crypto::kKeyInfoPairwise) != 0
                      ? static_cast<uint16_t>(crypto::CipherKeyLength(config_.pairwise))
                      : 0;
    f.replayCounter = ++counter_;
    f.nonce = nonce;
    f.keyData.assign(keyData.begin(), keyData.end());
    std::vector<uint8_t> bytes = crypto::BuildEapolKey(f);
    // Signed last because the MIC covers the finished bytes. The result is empty on failure, which
    // OnMessage2 checks before it advances the stage.
    if (sign && !crypto::SignEapolKey(config_.akm, ptk_.kck.View(), bytes)) return {};
    return bytes;
}

std::vector<uint8_t> Authenticator::Start() {
    // Refuses once the pairwise handshake is complete, also while a group key is in flight: going
    // back to message 1 would lose the wait for the client's answer.
    if (config_.pmk.empty() || stage_ == Stage::Done || stage_ == Stage::SentGroup1) return {};
    if (!haveAnonce_) {
        if (!RandomBytes(anonce_)) return {};
        haveAnonce_ = true;
    }
    stage_ = Stage::SentMessage1;
    return Frame(crypto::kKeyInfoPairwise | crypto::kKeyInfoAck, anonce_, {}, false);
}

AuthenticatorStep Authenticator::OnEapol(std::span<const uint8_t> eapol) {
    const std::optional<EapolKeyFrame> f = crypto::ParseEapolKey(eapol);
    if (!f.has_value()) return {EapolOutcome::NotForMe, {}, {}};
    const uint16_t info = f->keyInfo;
    // Only answers to what was sent, with the counter it carried.
    if ((info & crypto::kKeyInfoAck) != 0 || (info & crypto::kKeyInfoMic) == 0 ||
        f->replayCounter != counter_) {
        return {EapolOutcome::Refused, {}, {}};
    }
    // The stage decides which message this is; a repeated message 4 finds the stage at Done and is
    // refused.
    if ((info & crypto::kKeyInfoPairwise) != 0) {
        if (stage_ == Stage::SentMessage1) return OnMessage2(*f, eapol);
        if (stage_ == Stage::SentMessage3) return OnMessage4(*f, eapol);
        return {EapolOutcome::Refused, {}, {}};
    }
    if (stage_ != Stage::SentGroup1 || (info & crypto::kKeyInfoSecure) == 0 ||
        !crypto::VerifyEapolKey(config_.akm, ptk_.kck.View(), eapol)) {
        return {EapolOutcome::Refused, {}, {}};
    }
    // The client has the new group key: it is the BSS's from now on.
    config_.gtk = pendingGtk_;
    config_.gtkId = pendingGtkId_;
    pendingGtk_.Clear();
    stage_ = Stage::Done;
    AuthenticatorStep step;
    step.outcome = EapolOutcome::Answered;
    SuppliedKey g;
    g.kind = SuppliedKeyKind::Group;
    g.keyId = config_.gtkId;
    g.cipher = crypto::Cipher::Ccmp128;
    g.key = config_.gtk;
    g.peer = kBroadcast;
    step.keys.push_back(std::move(g));
    return step;
}

// Derives a candidate PTK from both nonces and both addresses and keeps it in t until the MIC and
// the RSN element have passed, so a message 2 that fails either check cannot replace ptk_.
AuthenticatorStep Authenticator::OnMessage2(const EapolKeyFrame& f, std::span<const uint8_t> raw) {
    std::optional<crypto::Ptk> t = crypto::DerivePtk(config_.akm, config_.pairwise,
                                                     config_.pmk.View(), config_.own,
                                                     config_.client, anonce_, f.nonce);
    // A MIC that does not check is a wrong passphrase or a forgery: the
    // handshake waits for a good message 2 (or gives up on its time-out).
    if (!t.has_value() || !crypto::VerifyEapolKey(config_.akm, t->kck.View(), raw)) {
        return {EapolOutcome::Refused, {}, {}};
    }
    // The client must offer what it associated with (no downgrade).
    const auto rsne = crypto::FindKeyDataElement(f.keyData, 48);
    if (!rsne.has_value() || !SameBytes(*rsne, config_.clientRsnElement)) {
        return {EapolOutcome::Refused, {}, {}};
    }
    ptk_ = std::move(*t);
    // The GTK has to be 16 bytes since Keys hands it out as CCMP-128, and its id runs from 1 to 3;
    // Rekey applies the same limits.
    if (config_.gtk.size() != 16 || config_.gtkId == 0 || config_.gtkId > 3) {
        return {EapolOutcome::Refused, {}, {}};
    }
    std::vector<uint8_t> plain = config_.apRsnElement;
    const std::vector<uint8_t> gtk = crypto::GtkKde(config_.gtkId, true, config_.gtk.View());
    plain.insert(plain.end(), gtk.begin(), gtk.end());
    const std::optional<std::vector<uint8_t>> wrapped =
        crypto::WrapKeyData(ptk_.kek.View(), plain);
    std::fill(plain.begin(), plain.end(), 0);
    if (!wrapped.has_value()) return {EapolOutcome::Refused, {}, {}};
    AuthenticatorStep step;
    step.reply = Frame(crypto::kKeyInfoPairwise | crypto::kKeyInfoInstall | crypto::kKeyInfoAck |
                           crypto::kKeyInfoMic | crypto::kKeyInfoSecure |
                           crypto::kKeyInfoEncryptedData,
                       anonce_, *wrapped, true);
    if (step.reply.empty()) return {EapolOutcome::Refused, {}, {}};
    stage_ = Stage::SentMessage3;
    step.outcome = EapolOutcome::Answered;
    return step;
}

AuthenticatorStep Authenticator::OnMessage4(const EapolKeyFrame& f, std::span<const uint8_t> raw) {
    if ((f.keyInfo & crypto::kKeyInfoSecure) == 0 ||
        !crypto::VerifyEapolKey(config_.akm, ptk_.kck.View(), raw)) {
        return {EapolOutcome::Refused, {}, {}};
    }
    pairwiseDone_ = true;
    stage_ = Stage::Done;
    AuthenticatorStep step;
    step.outcome = EapolOutcome::Answered;
    step.keys = Keys();
    return step;
}

// Pairwise key first, group key second; KeyCipherInstaller sends a list in its order. The group
// key is the one that went into message 3, as Rekey does nothing until pairwiseDone_ is set.
std::vector<SuppliedKey> Authenticator::Keys() const {
    std::vector<SuppliedKey> keys;
    SuppliedKey p;
    p.kind = SuppliedKeyKind::Pairwise;
    p.cipher = config_.pairwise;
    p.key = ptk_.tk;
    p.peer = config_.client;
    keys.push_back(std::move(p));
    SuppliedKey g;
    g.kind = SuppliedKeyKind::Group;
    g.keyId = config_.gtkId;
    g.cipher = crypto::Cipher::Ccmp128;
    g.key = config_.gtk;
    g.peer = kBroadcast;
    keys.push_back(std::move(g));
    return keys;
}

// The new key waits in pendingGtk_ until the client answers, and config_.gtk stays in force
// meanwhile. A second call before the answer replaces the pending key, and only an answer to the
// newer frame is accepted.
std::vector<uint8_t> Authenticator::Rekey(const crypto::SecretBytes& gtk, uint8_t gtkId) {
    if (!pairwiseDone_ || gtk.size() != 16 || gtkId == 0 || gtkId > 3) return {};
    const std::vector<uint8_t> kde = crypto::GtkKde(gtkId, true, gtk.View());
    const std::optional<std::vector<uint8_t>> wrapped = crypto::WrapKeyData(ptk_.kek.View(), kde);
    if (!wrapped.has_value()) return {};
    pendingGtk_ = gtk;
    pendingGtkId_ = gtkId;
    stage_ = Stage::SentGroup1;
    const Nonce zero{};
    return Frame(crypto::kKeyInfoAck | crypto::kKeyInfoMic | crypto::kKeyInfoSecure |
                     crypto::kKeyInfoEncryptedData,
                 zero, *wrapped, true);
}

}  // namespace os::wdi
