/*
 * Protects and opens 802.11 frames. For data and management MPDUs, MacHeaderLength finds the body,
 * Aad and Nonce derive the cipher inputs from the header and packet number, and Aead runs OpenSSL
 * in place; sender and receiver must derive identical inputs or the MIC fails. For BIP, the MMIE
 * sits at the frame's end and BipMic computes its MIC, through CMAC or through Aead with an empty
 * body. Packet numbers are not remembered between calls, so choosing fresh ones and detecting
 * replays rest with the caller.
 */
#include "sim/crypto/frame_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "os/crypto/wpa.h"

namespace sim {
namespace {

constexpr uint16_t kFcProtected = 0x4000;
constexpr uint16_t kFcOrder = 0x8000;
constexpr uint8_t kEidMmie = 76;

// The field is little-endian and its length is not checked here, so callers must ensure two bytes.
// Bytes 88 41 give 0x4188, a protected QoS data frame.
uint16_t FrameControl(std::span<const uint8_t> m) {
    return static_cast<uint16_t>(m[0] | m[1] << 8);
}
// 0 is management, 1 control and 2 data; 0x4188 gives 2.
uint8_t FrameType(uint16_t fc) {
    return (fc >> 2) & 3;
}
// Bit 7 is the top subtype bit, which marks the QoS variants of a data frame.
bool IsQosData(uint16_t fc) {
    return FrameType(fc) == 2 && (fc & 0x80) != 0;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A few header bytes built on the stack: the AAD (at most 30 bytes) and the
// nonce (13 or 12), per frame without a heap allocation each.
struct Bytes {
    // Push and Append do not check the bound. The longest AAD is 2 (frame control) + 18 (three
    // addresses) + 2 (sequence control) + 6 (fourth address) + 2 (QoS control) = 30 bytes.
    std::array<uint8_t, 32> data{};
    size_t size = 0;
    void Push(uint8_t b) { data[size++] = b; }
    void Append(std::span<const uint8_t> from) {
        std::copy(from.begin(), from.end(), data.begin() + static_cast<std::ptrdiff_t>(size));
        size += from.size();
    }
    std::span<const uint8_t> View() const { return {data.data(), size}; }
};

// The additional authenticated data of CCMP and GCMP: frame control with
// the bits that may change on a retry masked, the addresses, the sequence
// control without the sequence number, the fourth address and the TID of
// the QoS control.
Bytes Aad(std::span<const uint8_t> m) {
    const uint16_t fc = FrameControl(m);
    uint16_t masked = fc & ~uint16_t{0x3800};  // retry, power management, more data
    if (FrameType(fc) == 2) {
        // Bit 7 stays, so QoS and plain data frames still authenticate differently.
        masked &= ~uint16_t{0x0070};  // data subtype bits 4-6
        if (IsQosData(fc)) masked &= ~kFcOrder;
    }
    masked |= kFcProtected;
    Bytes aad;
    aad.Push(static_cast<uint8_t>(masked));
    aad.Push(static_cast<uint8_t>(masked >> 8));
    // Bytes 4 to 21 are addresses 1 to 3. The duration in bytes 2 and 3 is left out because it may
    // change on a retry.
    aad.Append(m.subspan(4, 18));
    // The low four bits are the fragment number: sequence control bytes 35 12 become 05 00.
    aad.Push(m[22] & 0x0F);
    aad.Push(0);
    // To DS and From DS both set means a fourth address at offset 24, which moves the QoS control
    // from 24 to 30.
    const bool fourAddresses = FrameType(fc) == 2 && (fc & 0x0300) == 0x0300;
    if (fourAddresses) aad.Append(m.subspan(24, 6));
    if (IsQosData(fc)) {
        const size_t qc = fourAddresses ? 30 : 24;
        aad.Push(m[qc] & 0x0F);
        aad.Push(0);
    }
    return aad;
}

// CCMP gets 1 flags byte + 6 address bytes + 6 packet number bytes = 13; GCMP has no flags byte
// and gets 12. The header must already have been measured by MacHeaderLength, as the offsets are
// not checked here.
Bytes Nonce(FrameCipher cipher, std::span<const uint8_t> m, uint64_t pn) {
    Bytes nonce;
    const uint16_t fc = FrameControl(m);
    if (cipher == FrameCipher::Ccmp128) {
        uint8_t flags = 0;
        if (IsQosData(fc)) {
            const size_t qc = (fc & 0x0300) == 0x0300 ? 30 : 24;
            // The TID is part of the nonce. IsQosData already implies a data frame, so testing the
            // two DS bits is enough to find the QoS control.
            flags = m[qc] & 0x0F;
        }
        if (FrameType(fc) == 0) flags |= 0x10;  // a management frame
        nonce.Push(flags);
    }
    // Address 2, the transmitter, keeps nonces apart between stations that share a key.
    nonce.Append(m.subspan(10, 6));
    // Most significant byte first, unlike the security header: 0x010203040506 is pushed as 01 02
    // 03 04 05 06.
    for (size_t i = 6; i-- > 0;) nonce.Push(static_cast<uint8_t>(pn >> (8 * i)));
    return nonce;
}

// The ciphers are fetched from the provider once: an init given the
// built-in handle looks its implementation up by name every time.
const EVP_CIPHER* Evp(FrameCipher cipher) {
    // Function-local statics are initialized once even when several threads arrive together. A
    // failed fetch falls back to the built-in handle below.
    static EVP_CIPHER* const ccm = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
    static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == FrameCipher::Ccmp128) return ccm != nullptr ? ccm : EVP_aes_128_ccm();
    return gcm != nullptr ? gcm : EVP_aes_256_gcm();
}

// A context per thread rather than one allocated and freed per frame (the
// simulated device and the tests run on several threads). It is reset as
// each use ends, so that no key stays in it between frames.
class ThreadCtx {
public:
    ThreadCtx() {
        // The thread owns the context and ThreadCtx only borrows it. Two live ThreadCtx objects on
        // one thread would share it, and the first to end would reset the other's state, so uses
        // must not nest.
        thread_local const Ctx held(EVP_CIPHER_CTX_new());
        ctx_ = held.get();
    }
    ~ThreadCtx() {
        if (ctx_ != nullptr) EVP_CIPHER_CTX_reset(ctx_);
    }
    ThreadCtx(const ThreadCtx&) = delete;
    ThreadCtx& operator=(const ThreadCtx&) = delete;
    EVP_CIPHER_CTX* get() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// One AEAD pass: encrypts (or decrypts and checks the tag) body in place.
bool Aead(FrameCipher cipher, bool encrypt, std::span<const uint8_t> key,
          std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<uint8_t> body,
          std::span<uint8_t> tag) {
    // OpenSSL takes lengths as int.
    if (body.size() > INT_MAX) return false;
    const ThreadCtx ctx;
    if (!ctx) return false;
    const bool ccm = cipher == FrameCipher::Ccmp128;
    int n = 0;
    // Selects the cipher and direction only. Key and nonce follow in a second init, because the
    // nonce length, and for CCM the tag length, must be set first.
    if (EVP_CipherInit_ex(ctx.get(), Evp(cipher), nullptr, nullptr, nullptr, encrypt) != 1) {
        return false;
    }
    const int ivCtrl = ccm ? EVP_CTRL_CCM_SET_IVLEN : EVP_CTRL_GCM_SET_IVLEN;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), ivCtrl, static_cast<int>(nonce.size()), nullptr) != 1) {
        return false;
    }
    // When encrypting, the null pointer sets only the tag length; when decrypting, the expected
    // tag is handed over as well.
    if (ccm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, static_cast<int>(tag.size()),
                                   encrypt ? nullptr : tag.data()) != 1) {
        return false;
    }
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
        return false;
    }
    // CCM encodes the message length in its first authenticated block, so the total must be
    // announced before the AAD.
    if (ccm &&
        EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, static_cast<int>(body.size())) != 1) {
        return false;
    }
    if (EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    // GCM needs the expected tag only before the final call, which compares it.
    if (!ccm && !encrypt &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1) {
        return false;
    }
    // A null input pointer has a special meaning to OpenSSL's update, so an empty body gets a real
    // address. With length 0 the byte is not written. CCM still needs this update for an empty
    // body, while GCM can skip it.
    static uint8_t empty = 0;
    uint8_t* data = body.empty() ? &empty : body.data();
    // CCM checks its tag in this update when decrypting.
    if ((ccm || !body.empty()) &&
        EVP_CipherUpdate(ctx.get(), data, &n, data, static_cast<int>(body.size())) != 1) {
        return false;
    }
    // When decrypting, GCM has already written plaintext into body before the tag is compared
    // here, so after a false result the caller must discard the buffer.
    if (!ccm && EVP_CipherFinal_ex(ctx.get(), data + body.size(), &n) != 1) return false;
    if (encrypt) {
        const int get = ccm ? EVP_CTRL_CCM_GET_TAG : EVP_CTRL_GCM_GET_TAG;
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), get, static_cast<int>(tag.size()), tag.data()) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

size_t FrameKeyLength(FrameCipher cipher) {
    return cipher == FrameCipher::Ccmp128 ? 16 : 32;
}
size_t FrameMicLength(FrameCipher cipher) {
    return cipher == FrameCipher::Ccmp128 ? 8 : 16;
}
size_t BipKeyLength(BipCipher cipher) {
    return cipher == BipCipher::Cmac128 ? 16 : 32;
}

// The first size check covers the fixed fields read from here on; the last one covers the optional
// parts. A QoS data frame with four addresses and HT control has 24 + 6 + 2 + 4 = 36 bytes.
std::optional<size_t> MacHeaderLength(std::span<const uint8_t> mpdu) {
    if (mpdu.size() < 24) return std::nullopt;
    const uint16_t fc = FrameControl(mpdu);
    size_t length = 24;
    switch (FrameType(fc)) {
        case 0:
            // In a management frame the order bit announces a 4-byte HT control field; in data
            // frames it counts only for QoS ones.
            if ((fc & kFcOrder) != 0) length += 4;
            break;
        case 2:
            if ((fc & 0x0300) == 0x0300) length += 6;
            if (IsQosData(fc)) {
                length += 2;
                if ((fc & kFcOrder) != 0) length += 4;
            }
            break;
        default:
            return std::nullopt;
    }
    if (mpdu.size() < length) return std::nullopt;
    return length;
}

std::optional<std::vector<uint8_t>> EncryptMpdu(FrameCipher cipher, std::span<const uint8_t> key,
                                                uint8_t keyId, uint64_t packetNumber,
                                                std::span<const uint8_t> mpdu) {
    const auto headerLength = MacHeaderLength(mpdu);
    if (!headerLength.has_value() || key.size() != FrameKeyLength(cipher) || keyId > 3) {
        return std::nullopt;
    }
    const size_t micLength = FrameMicLength(cipher);
    // The result grows in wire order: MAC header, security header, body, MIC. The header stays at
    // offset 0, so Aad and Nonce can read it from out.
    std::vector<uint8_t> out(mpdu.begin(),
                             mpdu.begin() + static_cast<std::ptrdiff_t>(*headerLength));
    out[1] |= kFcProtected >> 8;
    const uint64_t pn = packetNumber;
    // The packet number is split around a zero byte and the key id byte, whose 0x20 is the
    // extended IV bit. Number 0x010203040506 with key id 1 gives 06 05 00 60 04 03 02 01. Only the
    // low 48 bits are carried, here and in the nonce.
    out.insert(out.end(), {static_cast<uint8_t>(pn), static_cast<uint8_t>(pn >> 8), 0,
                           static_cast<uint8_t>(0x20 | keyId << 6), static_cast<uint8_t>(pn >> 16),
                           static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 32),
                           static_cast<uint8_t>(pn >> 40)});
    const size_t bodyAt = out.size();
    out.insert(out.end(), mpdu.begin() + static_cast<std::ptrdiff_t>(*headerLength), mpdu.end());
    // Makes room for the MIC before any span is taken, since a later resize could move the buffer.
    out.resize(out.size() + micLength);
    const Bytes aad = Aad(out);
    const Bytes nonce = Nonce(cipher, out, pn);
    const std::span<uint8_t> all(out);
    const size_t bodyLength = out.size() - bodyAt - micLength;
    if (!Aead(cipher, true, key, nonce.View(), aad.View(), all.subspan(bodyAt, bodyLength),
              all.subspan(bodyAt + bodyLength, micLength))) {
        return std::nullopt;
    }
    return out;
}

// Does not look at the protected bit, so on an unprotected frame the result would be made of body
// bytes; Decrypt tests the bit first.
std::optional<std::pair<uint8_t, uint64_t>> SecurityHeaderOf(std::span<const uint8_t> mpdu) {
    const auto headerLength = MacHeaderLength(mpdu);
    if (!headerLength.has_value() || mpdu.size() < *headerLength + kSecurityHeaderBytes) {
        return std::nullopt;
    }
    const auto h = mpdu.subspan(*headerLength, kSecurityHeaderBytes);
    if ((h[3] & 0x20) == 0) return std::nullopt;  // extended IV is always set here
    // Reverses the layout written by EncryptMpdu, skipping h[2] and the key id byte h[3].
    const uint64_t pn = uint64_t{h[0]} | uint64_t{h[1]} << 8 | uint64_t{h[4]} << 16 |
                        uint64_t{h[5]} << 24 | uint64_t{h[6]} << 32 | uint64_t{h[7]} << 40;
    return std::make_pair(static_cast<uint8_t>(h[3] >> 6), pn);
}

namespace {

// The plaintext of a protected MPDU: its header, with the security header
// behind it when keepSecurityHeader, then the body, decrypted where it
// lands in the result (one copy of the body, no buffer of its own). None
// on the same grounds as DecryptMpdu.
std::optional<std::vector<uint8_t>> Decrypt(FrameCipher cipher, std::span<const uint8_t> key,
                                            std::span<const uint8_t> mpdu,
                                            bool keepSecurityHeader, uint64_t* packetNumber,
                                            uint8_t* keyId) {
    const auto headerLength = MacHeaderLength(mpdu);
    const size_t micLength = FrameMicLength(cipher);
    // The order matters: a missing header length stops the test before FrameControl reads the
    // frame or the length is dereferenced. Passing the size test also keeps the bodyLength
    // subtraction from wrapping.
    if (!headerLength.has_value() || key.size() != FrameKeyLength(cipher) ||
        (FrameControl(mpdu) & kFcProtected) == 0 ||
        mpdu.size() < *headerLength + kSecurityHeaderBytes + micLength) {
        return std::nullopt;
    }
    const auto security = SecurityHeaderOf(mpdu);
    if (!security.has_value()) return std::nullopt;
    const size_t bodyAt = *headerLength + kSecurityHeaderBytes;
    const size_t bodyLength = mpdu.size() - bodyAt - micLength;
    const size_t keptHeader = keepSecurityHeader ? bodyAt : *headerLength;
    std::vector<uint8_t> out(keptHeader + bodyLength);
    std::copy_n(mpdu.begin(), keptHeader, out.begin());
    std::copy_n(mpdu.begin() + static_cast<std::ptrdiff_t>(bodyAt), bodyLength,
                out.begin() + static_cast<std::ptrdiff_t>(keptHeader));
    // Sized for the longer GCMP tag; CCMP uses the first 8 bytes. A copy is needed because Aead
    // takes a writable tag and mpdu is const.
    std::array<uint8_t, 16> tag{};
    std::copy(mpdu.end() - static_cast<std::ptrdiff_t>(micLength), mpdu.end(), tag.begin());
    // Built from the frame as received. The kept security header is not part of the AAD, so both
    // output forms verify alike.
    const Bytes aad = Aad(mpdu);
    const Bytes nonce = Nonce(cipher, mpdu, security->second);
    if (!Aead(cipher, false, key, nonce.View(), aad.View(),
              std::span<uint8_t>(out).subspan(keptHeader), std::span<uint8_t>(tag.data(), micLength))) {
        // Nothing of a frame that failed is handed on, not even in part.
        return std::nullopt;
    }
    // Written only after the tag has verified, so a failed frame reports no number or key id.
    if (packetNumber != nullptr) *packetNumber = security->second;
    if (keyId != nullptr) *keyId = security->first;
    return out;
}

}  // namespace

std::optional<DecryptedMpdu> DecryptMpdu(FrameCipher cipher, std::span<const uint8_t> key,
                                         std::span<const uint8_t> mpdu) {
    DecryptedMpdu out;
    auto plain = Decrypt(cipher, key, mpdu, false, &out.packetNumber, &out.keyId);
    if (!plain.has_value()) return std::nullopt;
    out.mpdu = std::move(*plain);
    // Done after decryption, because the AAD was computed with the bit set. A second header byte
    // of 0x41 becomes 0x01.
    out.mpdu[1] &= static_cast<uint8_t>(~(kFcProtected >> 8));
    return out;
}

std::optional<std::vector<uint8_t>> DecryptMpduKeepingSecurityHeader(
    FrameCipher cipher, std::span<const uint8_t> key, std::span<const uint8_t> mpdu) {
    return Decrypt(cipher, key, mpdu, true, nullptr, nullptr);
}

namespace {

// Element id and length (2) + key id (2) + IPN (6) + MIC, so 18 with an 8-byte MIC and 26 with a
// 16-byte one.
size_t MmieLength(BipCipher cipher) {
    return cipher == BipCipher::Cmac128 ? 18 : 26;
}

// AAD || body with the MMIE's MIC zeroed; frame is a 24-byte-header
// management frame ending in an MMIE of the cipher.
std::optional<std::vector<uint8_t>> BipInput(BipCipher cipher, std::span<const uint8_t> frame) {
    const size_t micLength = cipher == BipCipher::Cmac128 ? 8 : 16;
    const uint16_t fc = FrameControl(frame);
    const uint16_t masked = fc & ~uint16_t{0x3800};
    std::vector<uint8_t> in = {static_cast<uint8_t>(masked), static_cast<uint8_t>(masked >> 8)};
    // Bytes 4 to 21 are the three addresses. Duration and sequence control are skipped, so
    // renumbering the frame does not break its MIC.
    in.insert(in.end(), frame.begin() + 4, frame.begin() + 22);
    in.insert(in.end(), frame.begin() + 24, frame.end());
    // The MIC cannot cover itself: the receiver blanks the received one to get the same input the
    // sender had.
    std::fill(in.end() - static_cast<std::ptrdiff_t>(micLength), in.end(), 0);
    return in;
}

std::optional<std::vector<uint8_t>> BipMic(BipCipher cipher, std::span<const uint8_t> igtk,
                                           std::span<const uint8_t> frame, uint64_t ipn) {
    const auto in = BipInput(cipher, frame);
    if (!in.has_value()) return std::nullopt;
    if (cipher == BipCipher::Cmac128) {
        const auto mac = os::crypto::AesCmac(igtk, *in);
        if (!mac.has_value()) return std::nullopt;
        // AES-CMAC yields 16 bytes, of which this MIC is the first 8.
        return std::vector<uint8_t>(mac->begin(), mac->begin() + 8);
    }
    // GMAC: GCM with everything as AAD, nonce = A2 || IPN (big-endian).
    std::vector<uint8_t> nonce(frame.begin() + 10, frame.begin() + 16);
    for (size_t i = 6; i-- > 0;) nonce.push_back(static_cast<uint8_t>(ipn >> (8 * i)));
    std::vector<uint8_t> tag(16);
    // Gcmp256 is used here just to select AES-256-GCM. With an empty body the tag is the only
    // output.
    if (!Aead(FrameCipher::Gcmp256, true, igtk, nonce, *in, {}, tag)) return std::nullopt;
    return tag;
}

bool BipFrameFits(BipCipher cipher, std::span<const uint8_t> frame) {
    if (frame.size() < 24 + MmieLength(cipher) || FrameType(FrameControl(frame)) != 0) return false;
    // The order bit would mean an HT control field behind the header, while BipInput takes the
    // body to start at byte 24.
    return (FrameControl(frame) & kFcOrder) == 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> AddMmie(BipCipher cipher, std::span<const uint8_t> igtk,
                                            uint16_t keyId, uint64_t ipn,
                                            std::span<const uint8_t> frame) {
    if (igtk.size() != BipKeyLength(cipher) || frame.size() < 24 ||
        FrameType(FrameControl(frame)) != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(frame.begin(), frame.end());
    const size_t micLength = cipher == BipCipher::Cmac128 ? 8 : 16;
    out.push_back(kEidMmie);
    // The length byte excludes the id and itself: 16 for CMAC, 24 for GMAC.
    out.push_back(static_cast<uint8_t>(MmieLength(cipher) - 2));
    out.push_back(static_cast<uint8_t>(keyId));
    out.push_back(static_cast<uint8_t>(keyId >> 8));
    for (size_t i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>(ipn >> (8 * i)));
    out.resize(out.size() + micLength);
    // The MMIE must be complete first, as the MIC also covers its key id and IPN.
    const auto mic = BipMic(cipher, igtk, out, ipn);
    if (!mic.has_value()) return std::nullopt;
    std::copy(mic->begin(), mic->end(), out.end() - static_cast<std::ptrdiff_t>(micLength));
    return out;
}

std::optional<MmieInfo> ReadMmie(BipCipher cipher, std::span<const uint8_t> frame) {
    if (!BipFrameFits(cipher, frame)) return std::nullopt;
    const auto e = frame.last(MmieLength(cipher));
    // The element is looked for only in the frame's last bytes, so both id and length must match
    // there; a MMIE of the other cipher is refused.
    if (e[0] != kEidMmie || e[1] != MmieLength(cipher) - 2) return std::nullopt;
    MmieInfo info;
    info.keyId = static_cast<uint16_t>(e[2] | e[3] << 8);
    for (size_t i = 0; i < 6; ++i) info.ipn |= uint64_t{e[4 + i]} << (8 * i);
    return info;
}

std::optional<MmieInfo> CheckMmie(BipCipher cipher, std::span<const uint8_t> igtk,
                                  std::span<const uint8_t> frame) {
    const auto info = ReadMmie(cipher, frame);
    if (!info.has_value() || igtk.size() != BipKeyLength(cipher)) return std::nullopt;
    // The IPN comes from the frame itself, so a match proves it was made with the IGTK but not
    // that it is new. Whether it was seen before is for the caller to judge.
    const auto mic = BipMic(cipher, igtk, frame, info->ipn);
    if (!mic.has_value() ||
        CRYPTO_memcmp(mic->data(), frame.data() + frame.size() - mic->size(), mic->size()) != 0) {
        return std::nullopt;
    }
    return info;
}

}  // namespace sim
