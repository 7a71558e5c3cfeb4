/*
 * Answers the access point's EAPOL-Key frames and hands back the keys to install. OnEapol parses a
 * frame, rejects wrong flags or descriptor versions, and picks a handler from the pairwise and MIC
 * bits. Message 1 derives a tentative PTK into tptk_; message 3 proves it and copies it to ptk_,
 * which group messages then rely on, so they are refused until a pairwise handshake has finished.
 * The replay counter is shared by both handshakes and moves only after a MIC has checked and the
 * reply has been signed.
 */
#include "os/wdi/supplicant.h"

#include <algorithm>

#include "os/crypto/random.h"

namespace os::wdi {

using namespace os::crypto;

namespace {

constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Takes the low six octets of the RSC field, least significant first, as a 48-bit packet number:
// 05 01 00 00 00 00 gives 0x0105, or 261.
uint64_t RscOf(const EapolKeyFrame& f) {
    uint64_t v = 0;
    for (size_t i = 0; i < 6; ++i) v |= static_cast<uint64_t>(f.rsc[i]) << (8 * i);
    return v;
}

}  // namespace

Supplicant::Supplicant(SupplicantConfig config) : config_(std::move(config)) {}

// The PMK goes too, so message 1 is refused from here on and a new connection needs a new
// Supplicant. The rekey count is kept.
void Supplicant::Clear() {
    config_.pmk.Clear();
    tptk_.Clear();
    ptk_.Clear();
    std::fill(anonce_.begin(), anonce_.end(), 0);
    std::fill(snonce_.begin(), snonce_.end(), 0);
    haveAnonce_ = false;
    counterSeen_ = false;
    counter_ = 0;
    pairwiseDone_ = false;
}

uint16_t Supplicant::Version() const {
    return KeyDescriptorVersion(config_.akm);
}

// Strictly greater, so after counter 5 a second 5 is refused and 6 passes. Until a MIC-checked
// frame has been accepted, even 0 passes.
bool Supplicant::FreshCounter(uint64_t counter) const {
    return !counterSeen_ || counter > counter_;
}

std::vector<uint8_t> Supplicant::Reply(uint16_t keyInfo, uint64_t counter,
                                       std::span<const uint8_t> keyData, const Nonce& nonce,
                                       std::span<const uint8_t> kck) {
    EapolKeyFrame r;
    r.keyInfo = static_cast<uint16_t>(Version() | keyInfo | kKeyInfoMic);
    r.replayCounter = counter;
    r.nonce = nonce;
    r.keyData.assign(keyData.begin(), keyData.end());
    std::vector<uint8_t> bytes = BuildEapolKey(r);
    // The MIC is computed over the finished frame, so signing has to follow building. An empty
    // result tells the callers that signing failed.
    if (!SignEapolKey(config_.akm, kck, bytes)) return {};
    return bytes;
}

SupplicantStep Supplicant::OnEapol(std::span<const uint8_t> eapol) {
    const std::optional<EapolKeyFrame> f = ParseEapolKey(eapol);
    if (!f.has_value()) return {EapolOutcome::NotForMe, {}, {}};
    const uint16_t info = f->keyInfo;
    // Only requests from the authenticator come this way.
    if ((info & kKeyInfoAck) == 0 || (info & kKeyInfoRequest) != 0 ||
        (info & kKeyInfoVersionMask) != Version()) {
        return {EapolOutcome::Refused, {}, {}};
    }
    // Message 1 is the pairwise frame without a MIC, as no shared key exists yet. The others also
    // pass on the raw bytes, because the MIC is checked over the frame as received.
    if ((info & kKeyInfoPairwise) != 0) {
        if ((info & kKeyInfoMic) == 0) return OnMessage1(*f);
        return OnMessage3(*f, eapol);
    }
    return OnGroupMessage1(*f, eapol);
}

SupplicantStep Supplicant::OnMessage1(const EapolKeyFrame& f) {
    if (!FreshCounter(f.replayCounter) || config_.pmk.empty())
        return {EapolOutcome::Refused, {}, {}};
    // A repeated message 1 of the same handshake keeps the SNonce.
    if (!haveAnonce_ || f.nonce != anonce_) {
        // The new ANonce is stored only after a fresh SNonce was drawn, so after a failure here
        // the next message 1 draws again.
        if (!RandomBytes(snonce_)) return {EapolOutcome::Refused, {}, {}};
        anonce_ = f.nonce;
        haveAnonce_ = true;
    }
    std::optional<Ptk> t = DerivePtk(config_.akm, config_.pairwise, config_.pmk.View(),
                                     config_.bssid, config_.own, anonce_, snonce_);
    if (!t.has_value()) return {EapolOutcome::Refused, {}, {}};
    // Only the tentative PTK changes: message 1 carries no MIC, so it must not disturb the keys in
    // use. For the same reason its replay counter is checked but not stored.
    tptk_ = std::move(*t);
    const std::vector<uint8_t> rsne =
        RsnElement(config_.akm, config_.pairwise, config_.pmf, config_.pmf, config_.groupMgmt);
    SupplicantStep step;
    step.reply = Reply(kKeyInfoPairwise, f.replayCounter, rsne, snonce_, tptk_.kck.View());
    step.outcome = step.reply.empty() ? EapolOutcome::Refused : EapolOutcome::Answered;
    return step;
}

std::optional<std::vector<SuppliedKey>> Supplicant::GroupKeys(std::span<const uint8_t> keyData,
                                                              const EapolKeyFrame& f) {
    std::vector<SuppliedKey> keys;
    const auto gtkKde = FindKde(keyData, kKdeGtk);
    if (!gtkKde.has_value()) return std::nullopt;
    std::optional<GroupKey> gtk = ReadGtkKde(*gtkKde);
    // Group traffic is taken as CCMP-128, hence exactly 16 key bytes; key ID 0 is refused because
    // the pairwise key uses it.
    if (!gtk.has_value() || gtk->keyId == 0 || gtk->key.size() != 16) return std::nullopt;
    SuppliedKey g;
    g.kind = SuppliedKeyKind::Group;
    g.keyId = gtk->keyId;
    g.cipher = Cipher::Ccmp128;
    g.key = std::move(gtk->key);
    g.receiveSequence = RscOf(f);
    g.peer = kBroadcast;
    keys.push_back(std::move(g));
    // With PMF a missing or badly sized IGTK fails the whole message, GTK included; without PMF an
    // IGTK in the data is ignored. Its packet number comes from its own KDE, not from the frame's
    // RSC.
    if (config_.pmf) {
        const auto igtkKde = FindKde(keyData, kKdeIgtk);
        if (!igtkKde.has_value()) return std::nullopt;
        std::optional<GroupKey> igtk = ReadIgtkKde(*igtkKde);
        if (!igtk.has_value() || igtk->key.size() != CipherKeyLength(config_.groupMgmt)) {
            return std::nullopt;
        }
        SuppliedKey m;
        m.kind = SuppliedKeyKind::Management;
        m.keyId = igtk->keyId;
        m.cipher = config_.groupMgmt;
        m.key = std::move(igtk->key);
        m.receiveSequence = igtk->packetNumber;
        m.peer = kBroadcast;
        keys.push_back(std::move(m));
    }
    return keys;
}

SupplicantStep Supplicant::OnMessage3(const EapolKeyFrame& f, std::span<const uint8_t> raw) {
    // The MIC bit is not listed because OnEapol sends only frames that have it to this handler.
    constexpr uint16_t kNeeded = kKeyInfoInstall | kKeyInfoSecure | kKeyInfoEncryptedData;
    if ((f.keyInfo & kNeeded) != kNeeded || !haveAnonce_ || f.nonce != anonce_ ||
        tptk_.kck.empty() || !FreshCounter(f.replayCounter) ||
        !VerifyEapolKey(config_.akm, tptk_.kck.View(), raw)) {
        return {EapolOutcome::Refused, {}, {}};
    }
    const std::optional<SecretBytes> data = UnwrapKeyData(tptk_.kek.View(), f.keyData);
    if (!data.has_value()) return {EapolOutcome::Refused, {}, {}};
    if (!config_.apRsnElement.empty()) {
        const auto rsne = FindKeyDataElement(data->View(), 48);
        if (!rsne.has_value() ||
            !std::equal(rsne->begin(), rsne->end(), config_.apRsnElement.begin(),
                        config_.apRsnElement.end())) {
            return {EapolOutcome::Refused, {}, {}};
        }
    }
    std::optional<std::vector<SuppliedKey>> group = GroupKeys(data->View(), f);
    if (!group.has_value()) return {EapolOutcome::Refused, {}, {}};

    SupplicantStep step;
    const Nonce zero{};
    step.reply =
        Reply(kKeyInfoPairwise | kKeyInfoSecure, f.replayCounter, {}, zero, tptk_.kck.View());
    // The reply is signed before any state is touched, so a failure leaves the counter and keys as
    // they were.
    if (step.reply.empty()) return {EapolOutcome::Refused, {}, {}};
    counterSeen_ = true;
    counter_ = f.replayCounter;
    // A repeated message 3 of the finished handshake (our message 4 was
    // lost) is answered, but the keys in use are not installed again: that
    // would reset their packet numbers.
    const bool repeat = pairwiseDone_ && ptk_.tk == tptk_.tk;
    step.outcome = EapolOutcome::Answered;
    if (repeat) return step;
    // A copy, not a move: tptk_ must stay to verify and recognise a repeated message 3, which
    // arrives with a higher counter.
    ptk_ = tptk_;
    pairwiseDone_ = true;
    SuppliedKey p;
    p.kind = SuppliedKeyKind::Pairwise;
    p.keyId = 0;
    p.cipher = config_.pairwise;
    p.key = ptk_.tk;
    p.peer = config_.bssid;
    step.keys.push_back(std::move(p));
    for (SuppliedKey& k : *group) step.keys.push_back(std::move(k));
    step.outcome = EapolOutcome::Answered;
    return step;
}

SupplicantStep Supplicant::OnGroupMessage1(const EapolKeyFrame& f, std::span<const uint8_t> raw) {
    constexpr uint16_t kNeeded = kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncryptedData;
    // ptk_ is used here, not tptk_, which a later message 1 may have replaced. pairwiseDone_ also
    // implies that counterSeen_ is already set.
    if (!pairwiseDone_ || (f.keyInfo & kNeeded) != kNeeded || !FreshCounter(f.replayCounter) ||
        !VerifyEapolKey(config_.akm, ptk_.kck.View(), raw)) {
        return {EapolOutcome::Refused, {}, {}};
    }
    const std::optional<SecretBytes> data = UnwrapKeyData(ptk_.kek.View(), f.keyData);
    if (!data.has_value()) return {EapolOutcome::Refused, {}, {}};
    std::optional<std::vector<SuppliedKey>> group = GroupKeys(data->View(), f);
    if (!group.has_value()) return {EapolOutcome::Refused, {}, {}};
    SupplicantStep step;
    const Nonce zero{};
    step.reply = Reply(kKeyInfoSecure, f.replayCounter, {}, zero, ptk_.kck.View());
    if (step.reply.empty()) return {EapolOutcome::Refused, {}, {}};
    counter_ = f.replayCounter;
    ++groupRekeys_;
    step.keys = std::move(*group);
    step.outcome = EapolOutcome::Answered;
    return step;
}

}  // namespace os::wdi
