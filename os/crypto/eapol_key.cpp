/*
 * Turns EAPOL-Key frames into bytes and back, authenticates them, and builds and searches the key
 * data they carry. A sender joins KDEs and elements, passes them through WrapKeyData, stores the
 * result in keyData, calls BuildEapolKey and signs last, because the MIC covers the length fields
 * and key data too. A receiver runs the reverse: ParseEapolKey for the fields, VerifyEapolKey on
 * the raw bytes, UnwrapKeyData, then FindKde and the Read functions. The functions share no state,
 * and nothing here sets or checks the key information bits, so keeping them in step with the MIC
 * and the wrapping is up to the caller.
 */
#include "os/crypto/eapol_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace os::crypto {
namespace {

constexpr uint8_t kOui[3] = {0x00, 0x0F, 0xAC};
constexpr uint8_t kEidVendor = 0xDD;

// Appends the low bytes of value, most significant first: 0x1234 with bytes = 2 gives 0x12, 0x34.
// Higher bits are dropped silently.
void PutBe(std::vector<uint8_t>& v, uint64_t value, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Does no bounds check; callers must have established that at + bytes lies within b.
uint64_t GetBe(std::span<const uint8_t> b, size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
    return v;
}

void PutSuite(std::vector<uint8_t>& v, uint8_t type) {
    v.insert(v.end(), std::begin(kOui), std::end(kOui));
    v.push_back(type);
}

// Walks elements (id, length, body) and calls found(id, whole element) until
// it returns true; false when the walk ends or meets an element cut short.
template <typename F>
bool WalkElements(std::span<const uint8_t> data, F found) {
    size_t at = 0;
    while (at + 2 <= data.size()) {
        const uint8_t id = data[at];
        const size_t length = data[at + 1];
        // Tested before the length check and the callback, so the zeros that follow the padding
        // byte are never taken for elements with id 0. A lone 0xDD in the last byte ends the walk
        // through the loop condition instead, as no length byte follows it.
        if (id == kEidVendor && length == 0) return false;  // key-data padding
        if (at + 2 + length > data.size()) return false;
        if (found(id, data.subspan(at, 2 + length))) return true;
        at += 2 + length;
    }
    return false;
}

}  // namespace

uint16_t KeyDescriptorVersion(Akm akm) {
    switch (akm) {
        case Akm::Psk:
            return 2;
        case Akm::PskSha256:
            return 3;
        case Akm::Sae:
        case Akm::Owe:
            return 0;
    }
    // Reached only by a value outside the listed enumerators.
    return 0;
}

std::vector<uint8_t> BuildEapolKey(const EapolKeyFrame& f) {
    std::vector<uint8_t> v;
    v.reserve(kKeyFixedBytes + f.keyData.size());
    v.push_back(f.protocolVersion);
    v.push_back(kEapolTypeKey);
    // The length field leaves out the 4-byte EAPOL header: 95 fixed bytes plus the key data, so 22
    // bytes of key data give 117 in a 121-byte frame.
    PutBe(v, kKeyFixedBytes - kEapolHeaderBytes + f.keyData.size(), 2);
    v.push_back(kKeyDescriptorRsn);
    PutBe(v, f.keyInfo, 2);
    PutBe(v, f.keyLength, 2);
    PutBe(v, f.replayCounter, 8);
    v.insert(v.end(), f.nonce.begin(), f.nonce.end());
    v.insert(v.end(), f.iv.begin(), f.iv.end());
    v.insert(v.end(), f.rsc.begin(), f.rsc.end());
    v.insert(v.end(), 8, 0);  // reserved
    v.insert(v.end(), f.mic.begin(), f.mic.end());
    PutBe(v, f.keyData.size(), 2);
    v.insert(v.end(), f.keyData.begin(), f.keyData.end());
    return v;
}

std::optional<EapolKeyFrame> ParseEapolKey(std::span<const uint8_t> b) {
    if (b.size() < kKeyFixedBytes) return std::nullopt;
    if (b[1] != kEapolTypeKey || b[4] != kKeyDescriptorRsn) return std::nullopt;
    const size_t bodyLength = static_cast<size_t>(GetBe(b, 2, 2));
    // The lower bound also keeps the subtraction in the key-data check from wrapping below zero.
    // With 121 bytes received and a body length of 117, at most 117 - 95 = 22 bytes of key data
    // are accepted.
    if (bodyLength < kKeyFixedBytes - kEapolHeaderBytes ||
        bodyLength > b.size() - kEapolHeaderBytes) {
        return std::nullopt;
    }
    const size_t keyDataLength = static_cast<size_t>(GetBe(b, kKeyDataLengthOffset, 2));
    if (keyDataLength > bodyLength - (kKeyFixedBytes - kEapolHeaderBytes)) return std::nullopt;
    EapolKeyFrame f;
    f.protocolVersion = b[0];
    f.keyInfo = static_cast<uint16_t>(GetBe(b, 5, 2));
    f.keyLength = static_cast<uint16_t>(GetBe(b, 7, 2));
    f.replayCounter = GetBe(b, 9, 8);
    std::copy_n(b.begin() + 17, 32, f.nonce.begin());
    std::copy_n(b.begin() + 49, 16, f.iv.begin());
    std::copy_n(b.begin() + 65, 8, f.rsc.begin());
    std::copy_n(b.begin() + kKeyMicOffset, kKeyMicBytes, f.mic.begin());
    const auto data = b.subspan(kKeyFixedBytes, keyDataLength);
    f.keyData.assign(data.begin(), data.end());
    return f;
}

// The MIC is computed over the whole vector, while VerifyEapolKey stops at the length field, so
// the frame must end where its body ends for the two to agree. If the MIC can't be computed, the
// frame is left with a zeroed MIC field.
bool SignEapolKey(Akm akm, std::span<const uint8_t> kck, std::vector<uint8_t>& frame) {
    if (frame.size() < kKeyFixedBytes) return false;
    std::fill_n(frame.begin() + kKeyMicOffset, kKeyMicBytes, 0);
    const auto mic = EapolMic(akm, kck, frame);
    if (!mic.has_value()) return false;
    std::copy(mic->begin(), mic->end(), frame.begin() + kKeyMicOffset);
    return true;
}

bool VerifyEapolKey(Akm akm, std::span<const uint8_t> kck, std::span<const uint8_t> frame) {
    if (frame.size() < kKeyFixedBytes) return false;
    // The MIC covers the EAPOL frame as its length field gives it.
    const size_t length =
        std::min(frame.size(), kEapolHeaderBytes + static_cast<size_t>(GetBe(frame, 2, 2)));
    if (length < kKeyFixedBytes) return false;
    // The sender computed the MIC with its field zeroed, so that is redone on a copy; the received
    // MIC stays intact in frame for the comparison.
    std::vector<uint8_t> copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
    std::fill_n(copy.begin() + kKeyMicOffset, kKeyMicBytes, 0);
    const auto mic = EapolMic(akm, kck, copy);
    return mic.has_value() &&
           CRYPTO_memcmp(mic->data(), frame.data() + kKeyMicOffset, kKeyMicBytes) == 0;
}

std::vector<uint8_t> Kde(uint8_t type, std::span<const uint8_t> payload) {
    // The length byte counts the OUI, the type and the payload, but not the id and itself: a
    // 16-byte PMKID gives 20. It has room for payloads up to 251 bytes.
    std::vector<uint8_t> v = {kEidVendor, static_cast<uint8_t>(4 + payload.size())};
    PutSuite(v, type);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

std::vector<uint8_t> GtkKde(uint8_t keyId, bool tx, std::span<const uint8_t> gtk) {
    // Bits 0-1 hold the key id and bit 2 the transmit flag, so key 1 with tx set becomes 5.
    // ReadGtkKde masks the flag off again.
    std::vector<uint8_t> p = {static_cast<uint8_t>((keyId & 3) | (tx ? 4 : 0)), 0};
    p.insert(p.end(), gtk.begin(), gtk.end());
    std::vector<uint8_t> kde = Kde(kKdeGtk, p);
    OPENSSL_cleanse(p.data(), p.size());
    return kde;
}

std::vector<uint8_t> IgtkKde(uint8_t keyId, uint64_t ipn, std::span<const uint8_t> igtk) {
    std::vector<uint8_t> p = {keyId, 0};
    for (size_t i = 0; i < 6; ++i) p.push_back(static_cast<uint8_t>(ipn >> (8 * i)));
    p.insert(p.end(), igtk.begin(), igtk.end());
    std::vector<uint8_t> kde = Kde(kKdeIgtk, p);
    OPENSSL_cleanse(p.data(), p.size());
    return kde;
}

// The result is a view into keyData, valid only as long as those bytes are.
std::optional<std::span<const uint8_t>> FindKde(std::span<const uint8_t> keyData, uint8_t type) {
    std::optional<std::span<const uint8_t>> out;
    WalkElements(keyData, [&](uint8_t id, std::span<const uint8_t> e) {
        // Six bytes cover id, length, OUI and type; a shorter vendor element is skipped rather
        // than ending the search. At exactly six the payload found is empty, which differs from
        // none.
        if (id != kEidVendor || e.size() < 6) return false;
        if (!std::equal(std::begin(kOui), std::end(kOui), e.begin() + 2) || e[5] != type) {
            return false;
        }
        out = e.subspan(6);
        return true;
    });
    return out;
}

// Matches on the id alone, so asking for 0xDD returns the first vendor element or KDE whatever its
// OUI.
std::optional<std::span<const uint8_t>> FindKeyDataElement(std::span<const uint8_t> keyData,
                                                           uint8_t id) {
    std::optional<std::span<const uint8_t>> out;
    WalkElements(keyData, [&](uint8_t eid, std::span<const uint8_t> e) {
        if (eid != id) return false;
        out = e;
        return true;
    });
    return out;
}

std::optional<GroupKey> ReadGtkKde(std::span<const uint8_t> p) {
    // Key id byte, reserved byte, then a 16- or 32-byte key.
    if (p.size() != 2 + 16 && p.size() != 2 + 32) return std::nullopt;
    GroupKey k;
    k.keyId = p[0] & 3;
    k.key = SecretBytes(p.subspan(2));
    return k;
}

std::optional<GroupKey> ReadIgtkKde(std::span<const uint8_t> p) {
    // Key id (2, little-endian), IPN (6, little-endian), 16- or 32-byte key.
    if (p.size() != 8 + 16 && p.size() != 8 + 32) return std::nullopt;
    const uint16_t keyId = static_cast<uint16_t>(p[0] | p[1] << 8);
    // Only 4 and 5 are IGTK key ids; 0 to 3 belong to the pairwise and group data keys.
    if (keyId != 4 && keyId != 5) return std::nullopt;
    GroupKey k;
    k.keyId = static_cast<uint8_t>(keyId);
    for (size_t i = 0; i < 6; ++i) k.packetNumber |= static_cast<uint64_t>(p[2 + i]) << (8 * i);
    k.key = SecretBytes(p.subspan(8));
    return k;
}

std::vector<uint8_t> RsnElement(Akm akm, Cipher pairwise, bool pmfCapable, bool pmfRequired,
                                Cipher groupMgmt) {
    // Element id, length (set at the end), version 1.
    std::vector<uint8_t> e;
    e.reserve(2 + 26);
    for (uint8_t b : {uint8_t{48}, uint8_t{0}, uint8_t{1}, uint8_t{0}}) e.push_back(b);
    PutSuite(e, static_cast<uint8_t>(Cipher::Ccmp128));
    e.push_back(1);
    e.push_back(0);
    PutSuite(e, static_cast<uint8_t>(pairwise));
    e.push_back(1);
    e.push_back(0);
    PutSuite(e, static_cast<uint8_t>(akm));
    // Required implies capable, so pmfRequired alone sets both bits, 0xC0.
    const bool mfpc = pmfCapable || pmfRequired;
    e.push_back(static_cast<uint8_t>((mfpc ? 0x80 : 0) | (pmfRequired ? 0x40 : 0)));
    e.push_back(0);
    // BIP-CMAC-128 is what a peer assumes when the field is absent, so it is left out. Any other
    // cipher needs the PMKID count first, since the fields are recognised by position alone.
    if (mfpc && groupMgmt != Cipher::BipCmac128) {
        e.push_back(0);  // no PMKIDs
        e.push_back(0);
        PutSuite(e, static_cast<uint8_t>(groupMgmt));
    }
    // 20 without the group management cipher, 26 with it.
    e[1] = static_cast<uint8_t>(e.size() - 2);
    return e;
}

std::optional<std::vector<uint8_t>> WrapKeyData(std::span<const uint8_t> kek,
                                                std::span<const uint8_t> plain) {
    std::vector<uint8_t> padded(plain.begin(), plain.end());
    // Key data that already fits gets no padding: a GTK KDE with a 16-byte key is 24 bytes and
    // stays so, while an IGTK KDE with one is 30 and grows to 32 by 0xDD, 0x00. Empty input
    // becomes 0xDD and fifteen zeros.
    if (padded.size() < 16 || padded.size() % 8 != 0) {
        padded.push_back(kEidVendor);
        while (padded.size() < 16 || padded.size() % 8 != 0) padded.push_back(0);
    }
    auto wrapped = AesKeyWrap(kek, padded);
    OPENSSL_cleanse(padded.data(), padded.size());
    return wrapped;
}

std::optional<SecretBytes> UnwrapKeyData(std::span<const uint8_t> kek,
                                         std::span<const uint8_t> wrapped) {
    // The wrapping doesn't record the original length, so a 30-byte IGTK KDE comes back as 32
    // bytes.
    return AesKeyUnwrap(kek, wrapped);
}

}  // namespace os::crypto
