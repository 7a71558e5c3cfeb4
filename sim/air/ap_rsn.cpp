/*
 * Plays the access point's end of the WPA handshakes and encrypts its traffic. StartHandshake
 * sends message 1; OnData passes EAPOL payloads to OnEapolLocked, which takes a station from
 * Message1Sent through Message3Sent to Done, while Tick repeats unanswered messages. The pairwise
 * key protects frames only in Done. A group key changes in two steps: RekeyGroup hands out the
 * next one and MaybeSwitchGroupLocked puts it to use once no finished station still owes an
 * answer. Stations, keys and counters are guarded by mutex_; methods ending in Locked need it
 * held.
 */
#include "sim/air/ap_rsn.h"

#include <algorithm>

#include "os/crypto/random.h"
#include "os/kernel/clock.h"
#include "sim/crypto/frame_crypto.h"

namespace sim {

using namespace os::crypto;

namespace {

constexpr uint8_t kLlcSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// Every cipher other than Gcmp256 maps to CCMP-128.
FrameCipher FrameCipherOf(Cipher c) {
    return c == Cipher::Gcmp256 ? FrameCipher::Gcmp256 : FrameCipher::Ccmp128;
}
BipCipher BipCipherOf(Cipher c) {
    return c == Cipher::BipGmac256 ? BipCipher::Gmac256 : BipCipher::Cmac128;
}

SecretBytes RandomKey(size_t n) {
    SecretBytes k(n);
    os::RandomBytes(k.Span());
    return k;
}

// Does no bounds check: the caller must make sure that at + 6 bytes exist.
Mac MacAt(std::span<const uint8_t> m, size_t at) {
    Mac a{};
    std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), 6, a.begin());
    return a;
}

}  // namespace

std::vector<uint8_t> BuildDataFrame(const DataFrameSpec& s, std::span<const uint8_t> payload) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(s.qos ? 0x88 : 0x08),
                              static_cast<uint8_t>(s.fromDs ? 0x02 : 0x01), 0, 0};
    m.insert(m.end(), s.a1.begin(), s.a1.end());
    m.insert(m.end(), s.a2.begin(), s.a2.end());
    m.insert(m.end(), s.a3.begin(), s.a3.end());
    // The sequence number fills the upper 12 bits of a little-endian field whose low 4 bits, the
    // fragment number, stay 0. Sequence 0x123 becomes 0x30, 0x12.
    m.push_back(static_cast<uint8_t>((s.sequence & 0x0F) << 4));
    m.push_back(static_cast<uint8_t>(s.sequence >> 4));
    if (s.qos) m.insert(m.end(), {static_cast<uint8_t>(s.tid & 0x0F), 0});
    m.insert(m.end(), std::begin(kLlcSnap), std::end(kLlcSnap));
    m.push_back(static_cast<uint8_t>(s.etherType >> 8));
    m.push_back(static_cast<uint8_t>(s.etherType));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

std::optional<DataFrameView> ReadDataFrame(std::span<const uint8_t> mpdu) {
    const auto headerLength = MacHeaderLength(mpdu);
    // Frame type 2 is data; management and control frames are turned away here.
    if (!headerLength.has_value() || ((mpdu[0] >> 2) & 3) != 2) return std::nullopt;
    DataFrameView v;
    v.a1 = MacAt(mpdu, 4);
    v.a2 = MacAt(mpdu, 10);
    v.a3 = MacAt(mpdu, 16);
    v.toDs = (mpdu[1] & 0x01) != 0;
    v.fromDs = (mpdu[1] & 0x02) != 0;
    v.isProtected = (mpdu[1] & 0x40) != 0;
    // The body is still ciphertext, so etherType stays 0 and payload empty. OnData reads the frame
    // a second time after decrypting it.
    if (v.isProtected) return v;
    const auto body = mpdu.subspan(*headerLength);
    if (body.size() < 8 || !std::equal(std::begin(kLlcSnap), std::end(kLlcSnap), body.begin())) {
        return std::nullopt;
    }
    v.etherType = static_cast<uint16_t>(body[6] << 8 | body[7]);
    // A view into the caller's buffer, which must outlive the result.
    v.payload = body.subspan(8);
    return v;
}

ApRsn::ApRsn(const Mac& bssid, std::span<const uint8_t> ssid, ApRsnConfig config, Sender send)
    : bssid_(bssid), config_(std::move(config)), send_(std::move(send)) {
    // A given PMK wins over the passphrase. If neither yields one, pmk_ stays empty, Ready() is
    // false and StartHandshake sends nothing.
    if (!config_.pmk.empty()) {
        pmk_ = config_.pmk;
    } else if (auto pmk = PassphraseToPmk(config_.passphrase, ssid)) {
        pmk_ = std::move(*pmk);
    }
    // 16 bytes because SendGroupData uses CCMP-128 whatever the pairwise cipher is; RekeyGroup
    // must make keys of the same length.
    gtk_ = RandomKey(16);
    igtk_ = RandomKey(CipherKeyLength(config_.groupMgmt));
}

ApRsn::~ApRsn() {
    std::lock_guard lock(mutex_);
    for (auto& [mac, s] : stations_) s.ptk.Clear();
}

std::vector<uint8_t> ApRsn::RsnElement() const {
    return os::crypto::RsnElement(config_.akm, config_.pairwise, config_.pmf, config_.pmfRequired,
                                  config_.groupMgmt);
}

// One 12-bit counter for the frames to all stations and to the group: the first frame gets 1, and
// 4095 is followed by 0.
uint16_t ApRsn::NextSequenceLocked() {
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    return sequence_;
}

std::vector<uint8_t> ApRsn::EapolFrameLocked(const Mac& sta, Station* s,
                                             std::span<const uint8_t> eapol) {
    DataFrameSpec spec;
    spec.a1 = sta;
    spec.a2 = bssid_;
    spec.a3 = bssid_;
    spec.fromDs = true;
    spec.qos = true;
    spec.tid = 7;
    spec.sequence = NextSequenceLocked();
    spec.etherType = kEtherTypeEapol;
    std::vector<uint8_t> m = BuildDataFrame(spec, eapol);
    // Once the pairwise key is in place, handshake frames travel under it.
    if (s != nullptr && s->state == Station::State::Done) {
        // txPn is raised before use, so the first protected frame after a handshake has packet
        // number 1. The pairwise key uses key id 0.
        auto protectedFrame =
            EncryptMpdu(FrameCipherOf(config_.pairwise), s->ptk.tk.View(), 0, ++s->txPn, m);
        if (protectedFrame.has_value()) return *protectedFrame;
    }
    return m;
}

std::vector<uint8_t> ApRsn::Message1Locked(const Mac& sta, Station& s) {
    EapolKeyFrame f;
    // No MIC flag and no signature: the PTK that would supply the key needs the station's nonce,
    // which comes with message 2.
    f.keyInfo =
        static_cast<uint16_t>(KeyDescriptorVersion(config_.akm) | kKeyInfoPairwise | kKeyInfoAck);
    f.keyLength = static_cast<uint16_t>(CipherKeyLength(config_.pairwise));
    // Each transmission, repeats included, takes a new counter, and OnEapolLocked accepts only the
    // latest. A late answer to an earlier copy is therefore refused.
    f.replayCounter = ++s.counter;
    f.nonce = s.anonce;
    if (config_.pmkidInMessage1) {
        const auto pmkid = Pmkid(config_.akm, pmk_.View(), bssid_, sta);
        f.keyData = Kde(kKdePmkid, pmkid);
    }
    return BuildEapolKey(f);
}

// During a rekey this picks the pending GTK and its id, otherwise the ones in use. The IGTK is the
// same in both cases, since a group rekey does not replace it.
std::vector<uint8_t> ApRsn::GroupKeyDataLocked() const {
    std::vector<uint8_t> data;
    const SecretBytes& gtk = rekeying_ ? nextGtk_ : gtk_;
    const uint8_t id = rekeying_ ? nextGtkId_ : gtkId_;
    const auto g = GtkKde(id, true, gtk.View());
    data.insert(data.end(), g.begin(), g.end());
    if (config_.pmf) {
        const auto i = IgtkKde(static_cast<uint8_t>(igtkId_), ipn_ + 1, igtk_.View());
        data.insert(data.end(), i.begin(), i.end());
    }
    return data;
}

std::vector<uint8_t> ApRsn::Message3Locked(Station& s) {
    std::vector<uint8_t> plain = RsnElement();
    // Message 3 hands out the GTK in use (a rekey in progress reaches this
    // station with its own group message).
    const auto g = GtkKde(gtkId_, true, gtk_.View());
    plain.insert(plain.end(), g.begin(), g.end());
    if (config_.pmf) {
        const auto i = IgtkKde(static_cast<uint8_t>(igtkId_), ipn_ + 1, igtk_.View());
        plain.insert(plain.end(), i.begin(), i.end());
    }
    const auto wrapped = WrapKeyData(s.ptk.kek.View(), plain);
    // The buffer holds the raw group keys, so it is overwritten before the failure check and both
    // ways out come after it.
    std::fill(plain.begin(), plain.end(), 0);
    if (!wrapped.has_value()) return {};
    EapolKeyFrame f;
    f.keyInfo = static_cast<uint16_t>(KeyDescriptorVersion(config_.akm) | kKeyInfoPairwise |
                                      kKeyInfoAck | kKeyInfoMic | kKeyInfoInstall | kKeyInfoSecure |
                                      kKeyInfoEncryptedData);
    f.keyLength = static_cast<uint16_t>(CipherKeyLength(config_.pairwise));
    f.replayCounter = ++s.counter;
    f.nonce = s.anonce;
    for (size_t i = 0; i < 6; ++i) f.rsc[i] = static_cast<uint8_t>((groupTxPn_ + 1) >> (8 * i));
    f.keyData = *wrapped;
    std::vector<uint8_t> bytes = BuildEapolKey(f);
    // Signing comes last because the MIC covers the finished frame; a byte changed after this
    // would make the station reject it. An empty result tells the caller that the message could
    // not be made.
    if (!SignEapolKey(config_.akm, s.ptk.kck.View(), bytes)) return {};
    return bytes;
}

std::vector<uint8_t> ApRsn::GroupMessage1Locked(Station& s) {
    std::vector<uint8_t> plain = GroupKeyDataLocked();
    const auto wrapped = WrapKeyData(s.ptk.kek.View(), plain);
    std::fill(plain.begin(), plain.end(), 0);
    if (!wrapped.has_value()) return {};
    EapolKeyFrame f;
    // Leaves out the pairwise flag, which is how the handshake tells a group message and its
    // answer from messages 1 to 4.
    f.keyInfo = static_cast<uint16_t>(KeyDescriptorVersion(config_.akm) | kKeyInfoAck |
                                      kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncryptedData);
    f.replayCounter = ++s.counter;
    f.keyData = *wrapped;
    std::vector<uint8_t> bytes = BuildEapolKey(f);
    if (!SignEapolKey(config_.akm, s.ptk.kck.View(), bytes)) return {};
    return bytes;
}

void ApRsn::StartHandshake(const Mac& sta) {
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(mutex_);
        if (pmk_.empty()) return;
        // Creates the entry for a station not seen before.
        Station& s = stations_[sta];
        const uint64_t counter = s.counter;
        // The old key is cleared before the assignment below replaces the whole record, which also
        // resets packet numbers, retries and groupAcked.
        s.ptk.Clear();
        s = Station{};
        s.counter = counter;  // the counter never goes back for a station
        // A new nonce gives this handshake its own PTK; repeats from Tick keep it, so an answer
        // fits whichever copy the station heard the nonce in.
        os::RandomBytes(s.anonce);
        s.state = Station::State::Message1Sent;
        s.sentAt = os::Clock::SystemTime();
        out = EapolFrameLocked(sta, nullptr, Message1Locked(sta, s));
    }
    // Sent after the lock is released: if the callback delivers the frame at once and the answer
    // comes back on this thread, OnData must be able to take mutex_, which is not recursive.
    send_(std::move(out));
}

// `now` must be on the same clock as os::Clock::SystemTime(), which sets sentAt when a message
// first goes out.
void ApRsn::Tick(int64_t now) {
    std::vector<std::vector<uint8_t>> out;
    {
        std::lock_guard lock(mutex_);
        for (auto& [mac, s] : stations_) {
            const bool waiting =
                s.state == Station::State::Message1Sent || s.state == Station::State::Message3Sent;
            if (!waiting || now - s.sentAt < kRetryTicks) continue;
            // Sent at tick 0, a message is repeated at 10, 20 and 30 million ticks and given up at
            // 40 million, four transmissions in all. The station stays in the map as Idle, and
            // SendData refuses it until a new handshake finishes.
            if (s.retries >= kMaxRetries) {
                s.ptk.Clear();
                s.state = Station::State::Idle;
                ++handshakeTimeouts_;
                continue;
            }
            ++s.retries;
            s.sentAt = now;
            // The same ANonce (and PTK for message 3) with the next counter.
            std::vector<uint8_t> m = s.state == Station::State::Message1Sent
                                         ? Message1Locked(mac, s)
                                         : Message3Locked(s);
            // An empty message means wrapping or signing failed; the attempt still counts as a
            // retry.
            if (!m.empty()) out.push_back(EapolFrameLocked(mac, &s, m));
        }
    }
    for (auto& m : out) send_(std::move(m));
}

uint64_t ApRsn::HandshakeTimeouts() const {
    std::lock_guard lock(mutex_);
    return handshakeTimeouts_;
}

void ApRsn::Forget(const Mac& sta) {
    std::lock_guard lock(mutex_);
    const auto it = stations_.find(sta);
    if (it == stations_.end()) return;
    it->second.ptk.Clear();
    stations_.erase(it);
    // The station that left may have been the last one a rekey was waiting for.
    MaybeSwitchGroupLocked();
}

// No value means the frame was refused and counted, an empty vector that it was accepted and needs
// no reply, and anything else is the frame to send.
std::optional<std::vector<uint8_t>> ApRsn::OnEapolLocked(const Mac& sta,
                                                         std::span<const uint8_t> eapol) {
    const auto it = stations_.find(sta);
    const std::optional<EapolKeyFrame> f = ParseEapolKey(eapol);
    if (it == stations_.end() || !f.has_value()) {
        ++refusedEapol_;
        return std::nullopt;
    }
    Station& s = it->second;
    const uint16_t info = f->keyInfo;
    auto refuse = [&]() -> std::optional<std::vector<uint8_t>> {
        ++refusedEapol_;
        return std::nullopt;
    };
    // Every answer echoes the counter of the request it answers and carries
    // a MIC; nothing from a station asks for an acknowledgement.
    if ((info & kKeyInfoAck) != 0 || (info & kKeyInfoMic) == 0 ||
        (info & kKeyInfoVersionMask) != KeyDescriptorVersion(config_.akm) ||
        f->replayCounter != s.counter) {
        return refuse();
    }
    const bool pairwise = (info & kKeyInfoPairwise) != 0;
    // The secure flag separates the two pairwise answers: clear in message 2, set in message 4.
    if (pairwise && s.state == Station::State::Message1Sent && (info & kKeyInfoSecure) == 0) {
        // The PTK stays in a local until its own KCK has verified the MIC. A message 2 that fails
        // leaves the station in Message1Sent with nothing changed, so a good one can still follow.
        std::optional<Ptk> ptk =
            DerivePtk(config_.akm, config_.pairwise, pmk_.View(), bssid_, sta, s.anonce, f->nonce);
        if (!ptk.has_value() || !VerifyEapolKey(config_.akm, ptk->kck.View(), eapol)) {
            return refuse();
        }
        const auto rsne = FindKeyDataElement(f->keyData, 48);
        if (!rsne.has_value()) return refuse();
        s.ptk = std::move(*ptk);
        s.state = Station::State::Message3Sent;
        s.sentAt = os::Clock::SystemTime();
        // Message 3 gets its own full set of repeats, whatever message 1 used up.
        s.retries = 0;
        std::vector<uint8_t> m3 = Message3Locked(s);
        // The state is already Message3Sent, so Tick tries to build the message again after the
        // retry time.
        if (m3.empty()) return refuse();
        return EapolFrameLocked(sta, &s, m3);
    }
    if (pairwise && s.state == Station::State::Message3Sent && (info & kKeyInfoSecure) != 0) {
        if (!VerifyEapolKey(config_.akm, s.ptk.kck.View(), eapol)) return refuse();
        s.state = Station::State::Done;
        // Message 3 carried the GTK in use. If a rekey is running, the station still lacks the
        // next key, so it counts as unacknowledged and holds the switch back.
        s.groupAcked = !rekeying_;
        s.txPn = 0;
        s.rxPnSeen = false;
        if (rekeying_) {
            // The state is already Done, so EapolFrameLocked sends this under the new pairwise
            // key.
            std::vector<uint8_t> g = GroupMessage1Locked(s);
            if (!g.empty()) return EapolFrameLocked(sta, &s, g);
        }
        return std::vector<uint8_t>{};
    }
    // Requiring an open acknowledgement means a second copy of the answer is refused rather than
    // handled twice.
    if (!pairwise && s.state == Station::State::Done && !s.groupAcked &&
        (info & kKeyInfoSecure) != 0) {
        if (!VerifyEapolKey(config_.akm, s.ptk.kck.View(), eapol)) return refuse();
        s.groupAcked = true;
        MaybeSwitchGroupLocked();
        return std::vector<uint8_t>{};
    }
    return refuse();
}

// Only stations in Done are waited for. One still in its handshake gets the GTK in use with
// message 3, and with no station in Done the switch happens at once.
void ApRsn::MaybeSwitchGroupLocked() {
    if (!rekeying_) return;
    for (const auto& [mac, s] : stations_) {
        if (s.state == Station::State::Done && !s.groupAcked) return;
    }
    gtk_ = std::move(nextGtk_);
    nextGtk_.Clear();
    gtkId_ = nextGtkId_;
    // Packet numbers restart only together with a new key: CCMP must not use the same number twice
    // under one key.
    groupTxPn_ = 0;
    rekeying_ = false;
}

void ApRsn::RekeyGroup() {
    std::vector<std::vector<uint8_t>> out;
    {
        std::lock_guard lock(mutex_);
        // Group data stays on gtk_ meanwhile. Calling this again during a rekey replaces the
        // pending key and asks every finished station anew; answers to the first round then fail
        // the counter check.
        nextGtk_ = RandomKey(16);
        nextGtkId_ = gtkId_ == 1 ? 2 : 1;
        // Must be set before the loop, because GroupKeyDataLocked looks at it to choose the
        // pending key.
        rekeying_ = true;
        for (auto& [mac, s] : stations_) {
            if (s.state != Station::State::Done) continue;
            s.groupAcked = false;
            std::vector<uint8_t> g = GroupMessage1Locked(s);
            if (!g.empty()) out.push_back(EapolFrameLocked(mac, &s, g));
        }
        // Completes the rekey right away when no station has finished its handshake.
        MaybeSwitchGroupLocked();
    }
    for (auto& m : out) send_(std::move(m));
}

// The result says whether the frame was meant for this BSS, not whether it was accepted: dropped
// frames also return true.
bool ApRsn::OnData(std::span<const uint8_t> mpdu) {
    const auto v = ReadDataFrame(mpdu);
    if (!v.has_value() || !v->toDs || v->fromDs || v->a1 != bssid_) return false;
    std::optional<std::vector<uint8_t>> reply;
    {
        std::lock_guard lock(mutex_);
        const auto it = stations_.find(v->a2);
        Station* s = it == stations_.end() ? nullptr : &it->second;
        std::vector<uint8_t> plain;
        bool wasProtected = false;
        uint64_t pn = 0;
        if (v->isProtected) {
            // The PTK exists from message 2 on, but protected data is taken only after message 4
            // has confirmed it.
            if (s == nullptr || s->ptk.tk.empty() || s->state != Station::State::Done) {
                ++droppedData_;
                return true;
            }
            auto d = DecryptMpdu(FrameCipherOf(config_.pairwise), s->ptk.tk.View(), mpdu);
            // Packet numbers must rise but may skip: after 7, both 7 and 6 are dropped and 9
            // passes. rxPnSeen lets the first frame have any number.
            if (!d.has_value() || (s->rxPnSeen && d->packetNumber <= s->rxPn)) {
                ++droppedData_;
                return true;
            }
            // Moved on only after decryption succeeded, so a damaged frame cannot push the replay
            // limit ahead.
            s->rxPn = d->packetNumber;
            s->rxPnSeen = true;
            plain = std::move(d->mpdu);
            wasProtected = true;
            pn = s->rxPn;
        } else {
            plain.assign(mpdu.begin(), mpdu.end());
        }
        // Reads the plaintext copy this time; p->payload points into `plain`, which must stay
        // alive until the payload has been handled or copied.
        const auto p = ReadDataFrame(plain);
        if (!p.has_value()) {
            ++droppedData_;
            return true;
        }
        // EAPOL goes to the handshake whether it came protected or not; OnEapolLocked checks the
        // MIC itself.
        if (p->etherType == kEtherTypeEapol) {
            reply = OnEapolLocked(v->a2, p->payload);
        } else if (s != nullptr && s->state == Station::State::Done && !wasProtected) {
            ++droppedData_;  // plaintext data once the keys are in place
        } else {
            // Plaintext from stations without finished keys is recorded too, with packet number 0.
            received_.push_back(
                {v->a2, p->etherType, {p->payload.begin(), p->payload.end()}, wasProtected, pn});
        }
    }
    if (reply.has_value() && !reply->empty()) send_(std::move(*reply));
    return true;
}

bool ApRsn::SendData(const Mac& sta, uint16_t etherType, std::span<const uint8_t> payload, bool qos,
                     uint8_t tid) {
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(mutex_);
        const auto it = stations_.find(sta);
        DataFrameSpec spec;
        spec.a1 = sta;
        spec.a2 = bssid_;
        spec.a3 = bssid_;
        spec.fromDs = true;
        spec.qos = qos;
        spec.tid = tid;
        spec.sequence = NextSequenceLocked();
        spec.etherType = etherType;
        out = BuildDataFrame(spec, payload);
        // A station in Done gets encrypted data, a known one short of Done gets none, and one that
        // never started a handshake gets plaintext. A refused frame has still used up a sequence
        // number.
        if (it != stations_.end() && it->second.state == Station::State::Done) {
            Station& s = it->second;
            auto p =
                EncryptMpdu(FrameCipherOf(config_.pairwise), s.ptk.tk.View(), 0, ++s.txPn, out);
            if (!p.has_value()) return false;
            out = std::move(*p);
        } else if (pmk_.empty() == false && it != stations_.end()) {
            return false;  // a handshake in progress: no data yet
        }
    }
    send_(std::move(out));
    return true;
}

bool ApRsn::SendGroupData(uint16_t etherType, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(mutex_);
        DataFrameSpec spec;
        spec.a1 = kBroadcastMac;
        spec.a2 = bssid_;
        spec.a3 = bssid_;
        spec.fromDs = true;
        spec.sequence = NextSequenceLocked();
        spec.etherType = etherType;
        // During a rekey this is still the old key with its running packet number, since not every
        // station has confirmed the next one.
        auto p = EncryptMpdu(FrameCipher::Ccmp128, gtk_.View(), gtkId_, ++groupTxPn_,
                             BuildDataFrame(spec, payload));
        if (!p.has_value()) return false;
        out = std::move(*p);
    }
    send_(std::move(out));
    return true;
}

std::optional<std::vector<uint8_t>> ApRsn::ProtectManagement(std::span<const uint8_t> mpdu) {
    if (mpdu.size() < 24 || ((mpdu[0] >> 2) & 3) != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const Mac a1 = MacAt(mpdu, 4);
    // The lowest bit of the first address byte marks a group address. Group frames keep their body
    // readable and gain a MIC element.
    if ((a1[0] & 1) != 0) {
        if (!config_.pmf) return std::nullopt;
        return AddMmie(BipCipherOf(config_.groupMgmt), igtk_.View(), igtkId_, ++ipn_, mpdu);
    }
    const auto it = stations_.find(a1);
    if (it == stations_.end() || it->second.state != Station::State::Done) return std::nullopt;
    Station& s = it->second;
    // Shares txPn with data frames because both use the same key; a separate counter would repeat
    // packet numbers under it.
    return EncryptMpdu(FrameCipherOf(config_.pairwise), s.ptk.tk.View(), 0, ++s.txPn, mpdu);
}

std::optional<std::vector<uint8_t>> ApRsn::UnprotectManagement(std::span<const uint8_t> mpdu) {
    if (mpdu.size() < 24 || ((mpdu[0] >> 2) & 3) != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = stations_.find(MacAt(mpdu, 10));
    if (it == stations_.end() || it->second.state != Station::State::Done) return std::nullopt;
    Station& s = it->second;
    auto d = DecryptMpdu(FrameCipherOf(config_.pairwise), s.ptk.tk.View(), mpdu);
    // Management frames have their own replay limit, so data with higher numbers does not shut
    // them out: with data at 50 and management at 10, number 11 passes. The limit starts at 0, so
    // the first number must be at least 1.
    if (!d.has_value() || d->packetNumber <= s.mgmtRxPn) return std::nullopt;
    s.mgmtRxPn = d->packetNumber;
    return std::move(d->mpdu);
}

// Returns a copy taken under the lock. Nothing removes entries, so an index stays valid for the
// life of the object.
std::vector<ApRsn::Received> ApRsn::ReceivedData() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t ApRsn::ReceivedCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

bool ApRsn::HandshakeDone(const Mac& sta) const {
    std::lock_guard lock(mutex_);
    const auto it = stations_.find(sta);
    return it != stations_.end() && it->second.state == Station::State::Done;
}

// False while a station is in its handshake; becomes true with message 4, unless a rekey is
// running and the group answer is still due.
bool ApRsn::GroupAcknowledged(const Mac& sta) const {
    std::lock_guard lock(mutex_);
    const auto it = stations_.find(sta);
    return it != stations_.end() && it->second.groupAcked;
}

// Keeps giving the old id during a rekey until the switch is made.
uint8_t ApRsn::GroupKeyId() const {
    std::lock_guard lock(mutex_);
    return gtkId_;
}

std::vector<uint8_t> ApRsn::GroupKey() const {
    std::lock_guard lock(mutex_);
    return {gtk_.View().begin(), gtk_.View().end()};
}

// Filled from message 2 on, so a key here does not mean that the handshake is done. Empty for an
// unknown station.
std::vector<uint8_t> ApRsn::TemporalKey(const Mac& sta) const {
    std::lock_guard lock(mutex_);
    const auto it = stations_.find(sta);
    if (it == stations_.end()) return {};
    return {it->second.ptk.tk.View().begin(), it->second.ptk.tk.View().end()};
}

// Also counts EAPOL from unknown stations, frames that do not parse, and a message 3 that could
// not be built.
uint64_t ApRsn::RefusedEapol() const {
    std::lock_guard lock(mutex_);
    return refusedEapol_;
}

// Also counts frames for this BSS whose body has no LLC/SNAP header.
uint64_t ApRsn::DroppedData() const {
    std::lock_guard lock(mutex_);
    return droppedData_;
}

}  // namespace sim
