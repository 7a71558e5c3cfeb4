// Link encryption of 802.11 MPDUs as a chip (or an access point) does it:
// CCMP-128 and GCMP-256 for data and unicast management frames (AAD and
// nonce built from the MAC header, the 8-byte security header behind it),
// and BIP-CMAC-128 / BIP-GMAC-256 for group-addressed management frames
// (the MMIE at the end of the body). Through OpenSSL's libcrypto.
//
// A frame heard on the air is outside input: every length is checked and a
// frame that does not decrypt or verify gives none, never a partial result.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

enum class FrameCipher : uint8_t { Ccmp128, Gcmp256 };
enum class BipCipher : uint8_t { Cmac128, Gmac256 };

inline constexpr size_t kSecurityHeaderBytes = 8;
size_t FrameKeyLength(FrameCipher cipher);  // 16 or 32
size_t FrameMicLength(FrameCipher cipher);  // 8 or 16
size_t BipKeyLength(BipCipher cipher);      // 16 or 32

// The MAC header length of a data or management MPDU (addresses, QoS and
// HT control included); none for a control frame or a frame shorter than it.
std::optional<size_t> MacHeaderLength(std::span<const uint8_t> mpdu);

// The protected MPDU of a plaintext one: protected bit set, security header
// with the packet number and key id, encrypted body and MIC. None when the
// key length or the header does not fit.
std::optional<std::vector<uint8_t>> EncryptMpdu(FrameCipher cipher, std::span<const uint8_t> key,
                                                uint8_t keyId, uint64_t packetNumber,
                                                std::span<const uint8_t> mpdu);

struct DecryptedMpdu {
    std::vector<uint8_t> mpdu;  // header (protected bit cleared) and plaintext body
    uint64_t packetNumber = 0;
    uint8_t keyId = 0;
};
// None when the frame is not protected, is shorter than its header, security
// header and MIC, lacks the extended-IV bit, or fails its MIC.
std::optional<DecryptedMpdu> DecryptMpdu(FrameCipher cipher, std::span<const uint8_t> key,
                                         std::span<const uint8_t> mpdu);
// The same frame as a chip hands a decrypted one up: the header as it came
// (protected bit set), the security header, the plaintext body; the MIC
// removed. None on the same grounds.
std::optional<std::vector<uint8_t>> DecryptMpduKeepingSecurityHeader(
    FrameCipher cipher, std::span<const uint8_t> key, std::span<const uint8_t> mpdu);
// The key id and packet number of a protected MPDU's security header.
std::optional<std::pair<uint8_t, uint64_t>> SecurityHeaderOf(std::span<const uint8_t> mpdu);

// A management frame with the MMIE appended (key id 4 or 5, IPN).
std::optional<std::vector<uint8_t>> AddMmie(BipCipher cipher, std::span<const uint8_t> igtk,
                                            uint16_t keyId, uint64_t ipn,
                                            std::span<const uint8_t> frame);
struct MmieInfo {
    uint16_t keyId = 0;
    uint64_t ipn = 0;
};
// The MMIE of the frame's last bytes, without checking it.
std::optional<MmieInfo> ReadMmie(BipCipher cipher, std::span<const uint8_t> frame);
// The MMIE checked against the IGTK; none when absent, cut short or wrong.
std::optional<MmieInfo> CheckMmie(BipCipher cipher, std::span<const uint8_t> igtk,
                                  std::span<const uint8_t> frame);

}  // namespace sim
