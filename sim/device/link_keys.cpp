/*
 * Stores link keys by station-table entry and by group key index, and applies them to frames in
 * both directions. On transmit, Protect picks the key by whether the frame is group-addressed and
 * advances that key's packet number. On receive, ApplyReceiveKeys filters by address, calls
 * Unprotect, and turns its outcome into a frame to pass up or to drop. One mutex guards both maps,
 * the packet numbers and the failure count, and stays held during the cipher work, so a key cannot
 * be replaced or erased while in use.
 */
#include "sim/device/link_keys.h"

#include <algorithm>

#include "sim/crypto/frame_crypto.h"

namespace sim {
namespace {

bool IsBip(LinkCipher c) {
    return c == LinkCipher::BipCmac128 || c == LinkCipher::BipGmac256;
}
// Everything but GCMP-256 becomes CCMP-128, BIP ciphers included, so callers must rule those out
// first.
FrameCipher FrameCipherOf(LinkCipher c) {
    return c == LinkCipher::Gcmp256 ? FrameCipher::Gcmp256 : FrameCipher::Ccmp128;
}
BipCipher BipCipherOf(LinkCipher c) {
    return c == LinkCipher::BipGmac256 ? BipCipher::Gmac256 : BipCipher::Cmac128;
}
// Ten bytes reach to the end of address 1, whose first octet carries the group bit.
bool GroupAddressed(std::span<const uint8_t> m) {
    return m.size() >= 10 && (m[4] & 1) != 0;
}
// Reads the first octet unchecked, so callers test the length before. 0x80, a beacon, gives 0 for
// management; 0x88, QoS data, gives 2.
uint8_t FrameType(std::span<const uint8_t> m) {
    return (m[0] >> 2) & 3;
}

}  // namespace

size_t LinkKeyLength(LinkCipher cipher) {
    return cipher == LinkCipher::Ccmp128 || cipher == LinkCipher::BipCmac128 ? 16 : 32;
}

// Installing over an existing entry replaces the key and restarts its packet number, so the first
// frame under the new key carries 1.
bool LinkKeyTable::SetPairwise(uint8_t wlanIndex, LinkCipher cipher, std::span<const uint8_t> key) {
    if (IsBip(cipher) || key.size() != LinkKeyLength(cipher)) return false;
    std::lock_guard lock(mutex_);
    Entry& e = pairwise_[wlanIndex];
    e.cipher = cipher;
    e.key = os::crypto::SecretBytes(key);
    e.txPn = 0;
    return true;
}

bool LinkKeyTable::SetGroup(uint8_t keyIndex, LinkCipher cipher, std::span<const uint8_t> key) {
    const bool management = keyIndex == 4 || keyIndex == 5;
    // The index and the kind of cipher must agree: CCMP at index 4 is refused, and so is BIP at
    // index 1.
    if (keyIndex == 0 || keyIndex > 5 || management != IsBip(cipher) ||
        key.size() != LinkKeyLength(cipher)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    Entry& e = group_[keyIndex];
    e.cipher = cipher;
    e.key = os::crypto::SecretBytes(key);
    e.txPn = 0;
    return true;
}

void LinkKeyTable::RemovePairwise(uint8_t wlanIndex) {
    std::lock_guard lock(mutex_);
    pairwise_.erase(wlanIndex);  // the entry's SecretBytes zeroes itself
}

void LinkKeyTable::RemoveGroup(uint8_t keyIndex) {
    std::lock_guard lock(mutex_);
    group_.erase(keyIndex);
}

void LinkKeyTable::Clear() {
    std::lock_guard lock(mutex_);
    pairwise_.clear();
    group_.clear();
}

bool LinkKeyTable::HasPairwise(uint8_t wlanIndex) const {
    std::lock_guard lock(mutex_);
    return pairwise_.count(wlanIndex) != 0;
}

bool LinkKeyTable::HasGroup(uint8_t keyIndex) const {
    std::lock_guard lock(mutex_);
    return group_.count(keyIndex) != 0;
}

// Returns a copy, so the result stays valid after the lock is released and the entry is removed.
std::optional<std::vector<uint8_t>> LinkKeyTable::PairwiseKey(uint8_t wlanIndex) const {
    std::lock_guard lock(mutex_);
    const auto it = pairwise_.find(wlanIndex);
    if (it == pairwise_.end()) return std::nullopt;
    return std::vector<uint8_t>(it->second.key.View().begin(), it->second.key.View().end());
}

std::optional<std::vector<uint8_t>> LinkKeyTable::GroupKey(uint8_t keyIndex) const {
    std::lock_guard lock(mutex_);
    const auto it = group_.find(keyIndex);
    if (it == group_.end()) return std::nullopt;
    return std::vector<uint8_t>(it->second.key.View().begin(), it->second.key.View().end());
}

size_t LinkKeyTable::Count() const {
    std::lock_guard lock(mutex_);
    return pairwise_.size() + group_.size();
}

uint64_t LinkKeyTable::MicFailures() const {
    std::lock_guard lock(mutex_);
    return micFailures_;
}

// The caller's wlanIndex matters only for unicast frames; group-addressed ones look through group_
// instead. None means a frame shorter than a 24-byte header, no suitable key, or a failed cipher
// step.
std::optional<std::vector<uint8_t>> LinkKeyTable::Protect(uint8_t wlanIndex,
                                                          std::span<const uint8_t> mpdu) {
    if (mpdu.size() < 24) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!GroupAddressed(mpdu)) {
        const auto it = pairwise_.find(wlanIndex);
        if (it == pairwise_.end()) return std::nullopt;
        Entry& e = it->second;
        // Raising the number under the lock gives each frame its own, which CCMP and GCMP depend
        // on: a number must not repeat under one key.
        return EncryptMpdu(FrameCipherOf(e.cipher), e.key.View(), 0, ++e.txPn, mpdu);
    }
    const bool management = FrameType(mpdu) == 0;
    // std::map iterates in ascending order, so the first entry of the right kind is the one with
    // the lowest index.
    for (auto& [index, e] : group_) {
        if (management != IsBip(e.cipher)) continue;
        if (management) return AddMmie(BipCipherOf(e.cipher), e.key.View(), index, ++e.txPn, mpdu);
        return EncryptMpdu(FrameCipherOf(e.cipher), e.key.View(), index, ++e.txPn, mpdu);
    }
    return std::nullopt;
}

// The outcome starts as NoKey, so every early return that does not set it reports that no key
// applied.
LinkKeyTable::RxResult LinkKeyTable::Unprotect(std::optional<uint8_t> wlanIndex,
                                               std::span<const uint8_t> mpdu) {
    RxResult r;
    if (mpdu.size() < 24) return r;
    const bool isProtected = (mpdu[1] & 0x40) != 0;
    std::lock_guard lock(mutex_);
    if (!isProtected) {
        // A group management frame ending in an MMIE of an installed key.
        if (!GroupAddressed(mpdu) || FrameType(mpdu) != 0) return r;
        for (const auto& [index, e] : group_) {
            if (!IsBip(e.cipher)) continue;
            const auto mmie = ReadMmie(BipCipherOf(e.cipher), mpdu);
            // An MMIE naming another key is no failure: the search goes on, and if no entry
            // matches, the frame counts as having no key.
            if (!mmie.has_value() || mmie->keyId != index) continue;
            if (CheckMmie(BipCipherOf(e.cipher), e.key.View(), mpdu).has_value()) {
                r.outcome = RxOutcome::Verified;
            } else {
                r.outcome = RxOutcome::Failed;
                ++micFailures_;
            }
            return r;
        }
        return r;
    }
    const auto security = SecurityHeaderOf(mpdu);
    if (!security.has_value()) return r;
    const Entry* e = nullptr;
    // A group frame names its key in the security header; a unicast one is matched by its sender's
    // table entry alone. BIP entries are skipped because FrameCipherOf would treat them as CCMP.
    if (GroupAddressed(mpdu)) {
        const auto it = group_.find(security->first);
        if (it != group_.end() && !IsBip(it->second.cipher)) e = &it->second;
    } else if (wlanIndex.has_value()) {
        const auto it = pairwise_.find(*wlanIndex);
        if (it != pairwise_.end()) e = &it->second;
    }
    if (e == nullptr) return r;
    auto d = DecryptMpduKeepingSecurityHeader(FrameCipherOf(e->cipher), e->key.View(), mpdu);
    if (!d.has_value()) {
        r.outcome = RxOutcome::Failed;
        ++micFailures_;
        return r;
    }
    r.mpdu = std::move(*d);
    r.outcome = RxOutcome::Decrypted;
    return r;
}

std::optional<AirFrame> ApplyReceiveKeys(LinkKeyTable& keys, const RadioRx& radio,
                                         const AirFrame& frame, RxCipherOutcome* outcome) {
    RxCipherOutcome ignored = RxCipherOutcome::Decrypted;
    // Gives the code below something to write to even when the caller passed no outcome. It starts
    // as Decrypted, which also stands for frames that needed no key.
    RxCipherOutcome& result = outcome != nullptr ? *outcome : ignored;
    result = RxCipherOutcome::Decrypted;
    if (frame.mpdu.size() < 24) return frame;
    MacAddress a1{}, a2{};
    std::copy_n(frame.mpdu.begin() + 4, 6, a1.begin());
    std::copy_n(frame.mpdu.begin() + 10, 6, a2.begin());
    // Unicast frames to any of the chip's addresses go through its keys: its
    // own, a BSS it runs as access point, another port's (a Wi-Fi Direct
    // client's link, for one).
    if ((a1[0] & 1) == 0 && a1 != radio.OwnAddress() && !radio.IsApAddress(a1) &&
        !radio.IsPortAddress(a1)) {
        return frame;
    }
    const bool isProtected = (frame.mpdu[1] & 0x40) != 0;
    // Address 2, the transmitter, selects the pairwise key.
    LinkKeyTable::RxResult r = keys.Unprotect(radio.WlanIndexOf(a2), frame.mpdu);
    switch (r.outcome) {
        case LinkKeyTable::RxOutcome::Failed:
            if (!radio.Options().passSecurityErrors) return std::nullopt;
            result = RxCipherOutcome::MicFailure;
            return frame;
        case LinkKeyTable::RxOutcome::NoKey:
            // An unprotected frame without a key is ordinary; only a protected one is reported as
            // a key miss.
            if (isProtected) result = RxCipherOutcome::KeyMiss;
            return frame;
        case LinkKeyTable::RxOutcome::Verified:
            return frame;
        case LinkKeyTable::RxOutcome::Decrypted:
            break;
    }
    // Copied field by field so that the encrypted body is not duplicated just to be replaced. A
    // field added to AirFrame needs a line here too.
    AirFrame out;
    out.channel = frame.channel;
    out.rate = frame.rate;
    out.signalDbm = frame.signalDbm;
    out.timeUs = frame.timeUs;
    out.mpdu = std::move(r.mpdu);
    return out;
}

}  // namespace sim
