// Access-point area of the adapter and port records.
#pragma once
#include <atomic>
#include <cstdint>

struct PortContext;

inline constexpr uint32_t AP_ACL_SLOTS = 64;
inline constexpr uint32_t AP_ACL_POLICY_OFF = 0;
inline constexpr uint32_t AP_ACL_POLICY_ALLOW = 1;  // any other value denies listed peers

inline constexpr uint32_t AP_EXTRA_IE_MAX = 256;  // the OS's own beacon elements
inline constexpr uint32_t AP_BEACON_MAX = 600;     // the firmware's template room
inline constexpr uint32_t AP_CHALLENGE_LENGTH = 128;
inline constexpr uint32_t GO_START_IDLE = 1;
inline constexpr uint32_t GO_START_STARTED = 2;

struct ApPortRegion {
    std::atomic<uint8_t> ApStarted{0};  // the access-point role runs
    std::atomic<uint8_t> GoStarted{0};  // the Wi-Fi Direct group-owner role runs
    // The group owner's start: idle or started, the SSID it announces, a
    // hidden SSID, the band the OS asked for and its own beacon elements.
    uint32_t GoStartState = GO_START_IDLE;
    uint8_t GoSsid[32] = {};
    uint8_t GoSsidLength = 0;
    uint8_t HideSsid = 0;
    uint8_t HotspotBand = 0;  // 0 any, 1 2.4 GHz, 2 5 GHz, 3 6 GHz
    uint8_t ApExtraIes[AP_EXTRA_IE_MAX] = {};
    uint32_t ApExtraIesLength = 0;
    // The beacon template the firmware sends, and where its TIM starts.
    uint8_t BeaconEnabled = 0;
    uint8_t BeaconFrame[AP_BEACON_MAX] = {};
    uint32_t BeaconLength = 0;
    uint16_t BeaconTimOffset = 0;
    // Shared-key authentication: the last challenge and whom it went to.
    uint8_t ChallengeText[AP_CHALLENGE_LENGTH] = {};
    uint8_t ChallengeAddr[6] = {};
    uint8_t BasicRateIndex = 0;         // legacy rate index for group and unknown peers
    uint32_t AclPolicy = AP_ACL_POLICY_OFF;
    uint32_t AclCount = 0;
    uint8_t AclEntries[AP_ACL_SLOTS][8] = {};  // a MAC address in the first 6 bytes
};

// The software WEP encoder's work state: RC4 over IV and key, and the
// running CRC-32 of the plaintext given since the frame started.
struct WepRc4State {
    uint8_t I = 0;
    uint8_t J = 0;
    uint8_t S[256] = {};
};
struct WepWorkState {
    WepRc4State Rc4;
    uint32_t Crc = 0;
    uint8_t Seed[3 + 13] = {};  // IV then key
};

struct ApRegion {
    PortContext* ApPort = nullptr;  // the port that runs the access point
    WepWorkState WepWork;
};
