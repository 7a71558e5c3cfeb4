// The receive descriptor's fields as the driver reads them: kept with each
// received packet once its descriptor is parsed, so that every later step
// of the receive path reads them there instead of decoding the words again.
#pragma once
#include <cstdint>

inline constexpr uint8_t RXD_ADDR_NONE = 0;
inline constexpr uint8_t RXD_ADDR_UNICAST = 1;
inline constexpr uint8_t RXD_ADDR_MULTICAST = 2;
inline constexpr uint8_t RXD_ADDR_BROADCAST = 3;
inline constexpr uint8_t RXD_BSS_NOT_OWN = 15;
inline constexpr uint8_t RXD_NO_WLAN_INDEX = 255;
// The security engine's error bits of a received frame.
inline constexpr uint8_t RXD_ERROR_MIC = 0x1;
inline constexpr uint8_t RXD_ERROR_ICV = 0x2;
inline constexpr uint8_t RXD_ERROR_KEY_MISS = 0x4;

struct RxdLayout;

// The fields of a parsed descriptor the receive path reads.
struct RxdFields {
    uint32_t ByteCount = 0;
    uint8_t PacketType = 0;
    uint8_t WlanIndex = RXD_NO_WLAN_INDEX;
    uint8_t GroupFlags = 0;
    uint8_t KeyIndex = 0;
    uint8_t CipherMode = 0;
    uint8_t BssField = 0;
    bool HeaderTranslated = false;
    uint8_t Tid = 0;
    bool Fragment = false;
    bool Ampdu = false;
    bool FcsError = false;
    uint8_t CipherErrors = 0;  // RXD_ERROR_* bits
    uint8_t Channel = 0;
    uint8_t AddressType = 0;
    bool ToStation = false;
    bool NloMatch = false;
    uint8_t AmsduPart = 0;
};
