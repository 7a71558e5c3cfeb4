// EAPOL-Key frames of the 4-way and group-key handshakes (the RSN key
// descriptor with a 16-byte MIC), their key-data elements (GTK, IGTK and
// PMKID KDEs, the RSN element) and the MIC and key-data protection on top.
// Frames from the other side are outside input: the parser checks every
// length against what arrived and never reads past it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/crypto/wpa.h"

namespace os::crypto {

inline constexpr uint16_t kEtherTypeEapol = 0x888E;
inline constexpr uint8_t kEapolTypeKey = 3;
inline constexpr uint8_t kKeyDescriptorRsn = 2;

// Key information bits.
inline constexpr uint16_t kKeyInfoVersionMask = 0x0007;
inline constexpr uint16_t kKeyInfoPairwise = 0x0008;
inline constexpr uint16_t kKeyInfoInstall = 0x0040;
inline constexpr uint16_t kKeyInfoAck = 0x0080;
inline constexpr uint16_t kKeyInfoMic = 0x0100;
inline constexpr uint16_t kKeyInfoSecure = 0x0200;
inline constexpr uint16_t kKeyInfoError = 0x0400;
inline constexpr uint16_t kKeyInfoRequest = 0x0800;
inline constexpr uint16_t kKeyInfoEncryptedData = 0x1000;

// Fixed layout: 4-byte EAPOL header, then the descriptor.
inline constexpr size_t kEapolHeaderBytes = 4;
inline constexpr size_t kKeyMicOffset = 81;
inline constexpr size_t kKeyMicBytes = 16;
inline constexpr size_t kKeyDataLengthOffset = 97;
inline constexpr size_t kKeyFixedBytes = 99;  // through the key-data length

// The key descriptor version of key information for an AKM: 2 (HMAC-SHA1
// MIC, AES key wrap) for AKM 2, 3 (AES-CMAC) for AKM 6, 0 (defined by the
// AKM) for 8 and 18.
uint16_t KeyDescriptorVersion(Akm akm);

struct EapolKeyFrame {
    uint8_t protocolVersion = 2;
    uint16_t keyInfo = 0;
    uint16_t keyLength = 0;
    uint64_t replayCounter = 0;
    Nonce nonce{};
    std::array<uint8_t, 16> iv{};
    std::array<uint8_t, 8> rsc{};
    std::array<uint8_t, 16> mic{};
    std::vector<uint8_t> keyData;
};

// The frame bytes (EAPOL header included) as they stand.
std::vector<uint8_t> BuildEapolKey(const EapolKeyFrame& frame);
// None when the bytes are not a whole RSN EAPOL-Key frame: too short for
// the fixed fields, a body length beyond what arrived, key data beyond the
// body, another packet type or descriptor. Bytes after the body are ignored.
std::optional<EapolKeyFrame> ParseEapolKey(std::span<const uint8_t> bytes);

// Writes the MIC over the frame (MIC field zeroed first) into its place.
bool SignEapolKey(Akm akm, std::span<const uint8_t> kck, std::vector<uint8_t>& frame);
// The MIC of the frame checked in constant time; false for a frame shorter
// than its fixed fields.
bool VerifyEapolKey(Akm akm, std::span<const uint8_t> kck, std::span<const uint8_t> frame);

// Key data: KDE and element builders and a bounded walk.
inline constexpr uint8_t kKdeGtk = 1;
inline constexpr uint8_t kKdePmkid = 4;
inline constexpr uint8_t kKdeIgtk = 9;
std::vector<uint8_t> Kde(uint8_t type, std::span<const uint8_t> payload);
std::vector<uint8_t> GtkKde(uint8_t keyId, bool tx, std::span<const uint8_t> gtk);
std::vector<uint8_t> IgtkKde(uint8_t keyId, uint64_t ipn, std::span<const uint8_t> igtk);
// The payload of the first KDE of the type (after OUI and type); none when
// absent or when the walk meets an element cut short.
std::optional<std::span<const uint8_t>> FindKde(std::span<const uint8_t> keyData, uint8_t type);
// The first element with the id, header included.
std::optional<std::span<const uint8_t>> FindKeyDataElement(std::span<const uint8_t> keyData,
                                                           uint8_t id);

// What a GTK or IGTK KDE carries.
struct GroupKey {
    uint8_t keyId = 0;
    uint64_t packetNumber = 0;  // IPN of an IGTK (little-endian on the wire)
    SecretBytes key;
};
std::optional<GroupKey> ReadGtkKde(std::span<const uint8_t> payload);
std::optional<GroupKey> ReadIgtkKde(std::span<const uint8_t> payload);

// The RSN element a station or access point of this simulation announces:
// CCMP group cipher, one pairwise cipher, one AKM, PMF bits, and the group
// management cipher when management protection is capable.
std::vector<uint8_t> RsnElement(Akm akm, Cipher pairwise, bool pmfCapable, bool pmfRequired,
                                Cipher groupMgmt = Cipher::BipCmac128);

// Key data wrapped with the KEK: padded (0xDD then zeros) to a multiple of
// 8 bytes and at least 16, then RFC 3394.
std::optional<std::vector<uint8_t>> WrapKeyData(std::span<const uint8_t> kek,
                                                std::span<const uint8_t> plain);
// The unwrapped key data with the padding kept (the KDE walk stops at 0xDD
// with length 0); none on an integrity failure.
std::optional<SecretBytes> UnwrapKeyData(std::span<const uint8_t> kek,
                                         std::span<const uint8_t> wrapped);

}  // namespace os::crypto
