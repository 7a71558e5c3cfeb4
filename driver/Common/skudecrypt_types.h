// Channel-plan records of the regulatory domain: one channel range, one
// country's enabled ranges, and a plan for a set of countries.
#pragma once
#include <cstdint>

inline constexpr uint32_t DOMAIN_SUBBAND_SLOTS = 12;

struct DomainSubband {
    uint8_t OperatingClass = 0;
    uint8_t Band = 0;  // 1 = 2.4 GHz, 2 = 5 GHz, 3 = 6 GHz, 0 = empty slot
    uint8_t ChannelStep = 0;
    uint8_t FirstChannel = 0;
    uint8_t ChannelCount = 0;
    uint8_t Reserved = 0;
    uint16_t ChannelFlags = 0;  // 0x2 passive scan only, 0x8 radar detection
};

struct DomainCountryOverride {
    uint16_t CountryCode = 0;  // first letter * 256 + second letter
    uint8_t SlotEnabled[DOMAIN_SUBBAND_SLOTS] = {};
};

struct DomainGroup {
    const uint16_t* CountryList = nullptr;
    uint32_t CountryCount = 0;
    uint32_t OverrideCount = 0;
    const DomainCountryOverride* Overrides = nullptr;
    DomainSubband Subbands[DOMAIN_SUBBAND_SLOTS] = {};
};

// The power-limit texts the adapter keeps from its two files for the life
// of the adapter: index 0 holds the 2.4/5 GHz limits, index 1 the 6 GHz
// limits. Each buffer holds exactly the text (deciphered or copied, up to
// its first zero byte) and the length kept is the text's. A missing,
// refused or empty file leaves a null buffer and length 0.
inline constexpr uint32_t SKU_FILE_2G5G = 0;
inline constexpr uint32_t SKU_FILE_6G = 1;
inline constexpr uint32_t SKU_FILE_COUNT = 2;

struct SkuFileRegion {
    uint8_t* SkuText[SKU_FILE_COUNT] = {};
    uint32_t SkuLength[SKU_FILE_COUNT] = {};
};
