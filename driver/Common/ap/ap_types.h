// Access-point area of the adapter and port records.
#pragma once
#include <atomic>
#include <cstdint>

struct PortContext;

inline constexpr uint32_t AP_ACL_SLOTS = 64;
inline constexpr uint32_t AP_ACL_POLICY_OFF = 0;
inline constexpr uint32_t AP_ACL_POLICY_ALLOW = 1;  // any other value denies listed peers

struct ApPortRegion {
    std::atomic<uint8_t> ApStarted{0};  // the access-point role runs
    std::atomic<uint8_t> GoStarted{0};  // the Wi-Fi Direct group-owner role runs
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
