// Access-point area of the adapter and port records.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

struct PortContext;

inline constexpr uint32_t AP_ACL_SLOTS = 64;
inline constexpr uint32_t AP_ACL_POLICY_OFF = 0;
inline constexpr uint32_t AP_ACL_POLICY_ALLOW = 1;  // any other value denies listed peers

inline constexpr uint32_t AP_EXTRA_IE_MAX = 256;  // the OS's own beacon elements
inline constexpr uint32_t AP_BEACON_MAX = 600;     // the firmware's template room
inline constexpr uint32_t AP_CHALLENGE_LENGTH = 128;
inline constexpr uint32_t AP_RSN_BODY_MAX = 90;
inline constexpr uint32_t AP_ASSOC_RSP_IE_MAX = 512;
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
    // The TIM the beacon carries: the DTIM count of the last beacon built
    // and the traffic bitmap, bit n for WLAN index n (bit 0 of word 0:
    // group traffic buffered). The transmit path sets bits, so they are
    // atomic.
    uint8_t DtimCount = 0;
    std::atomic<uint32_t> TimBitmap[2] = {};
    // Clients in power save now (group frames wait for the DTIM while any
    // is), and a mark that the TIM changed since the firmware's template.
    std::atomic<uint32_t> DozingClients{0};
    std::atomic<uint8_t> TimChanged{0};
    // Group frames wait in the port's group queue while any client dozes
    // and go out after the next DTIM beacon. The firmware counts DTIMs from
    // the count of the template it began beaconing with, at the time it got
    // it: that time and count give every later DTIM on the host's clock.
    std::atomic<uint8_t> ApGroupBuffering{0};
    int64_t ApBeaconStartTime = 0;  // system time, 100 ns units; 0 not beaconing
    uint8_t ApFirstDtimCount = 0;
    PlatformTimer ApDtimTimer;
    // When this port last answered a frame of a stranger with a
    // deauthentication (system time; 0 never). Receive rings race on it.
    std::atomic<uint64_t> LastClassErrorDeauthTime{0};
    // Shared-key authentication: the last challenge and whom it went to.
    uint8_t ChallengeText[AP_CHALLENGE_LENGTH] = {};
    uint8_t ChallengeAddr[6] = {};
    uint8_t BasicRateIndex = 0;         // legacy rate index for group and unknown peers
    uint8_t AdhocMaxRateIndex = 0;      // the highest legacy rate index of an ad hoc network
    // Security elements the access point announces and checks clients'
    // against: the group cipher, a first body (WPA in the WPA and mixed
    // modes, RSN otherwise) and a second (RSN in the mixed modes).
    uint32_t ApGroupCipher = 0;
    uint8_t ApRsnFirstLength = 0;
    uint8_t ApRsnFirst[AP_RSN_BODY_MAX] = {};
    uint8_t ApRsnSecondLength = 0;
    uint8_t ApRsnSecond[AP_RSN_BODY_MAX] = {};
    uint8_t ApPreAuth = 0;
    // The OS's elements of its last association answer, bounded by what
    // the response frame has room for.
    uint8_t ApAssocRspIes[AP_ASSOC_RSP_IE_MAX] = {};
    uint32_t ApAssocRspIesLength = 0;
    // ERP and HT protection of the BSS: the ERP byte (bit 0 non-ERP
    // present, 1 use protection, 2 Barker preamble), its change mark for the
    // beacon, the protection mode (0 automatic, 1 always), when a legacy BSS
    // was last heard, the capability word the beacon carries, the HT
    // operation protection word and the kinds of clients present.
    uint8_t ErpInfo = 0;
    uint8_t ErpChanged = 0;
    uint32_t ErpProtectionMode = 0;
    uint64_t LastLegacyBssTime = 0;
    uint16_t ApCapabilityInfo = 0;
    uint8_t ApShortSlot = 1;
    uint8_t ApShortPreamble = 1;
    uint16_t ApHtProtection = 0;
    uint8_t NonHtPresent = 0;
    uint8_t NonGfPresent = 0;
    uint8_t Only20Present = 0;
    uint32_t ProtectionUpdates = 0;  // times the protection was reprogrammed
    uint8_t ApBssInfoSent = 0;        // the BSS information went since the start
    uint8_t ApClientEcsa = 0;
    uint32_t AclPolicy = AP_ACL_POLICY_OFF;
    uint32_t AclCount = 0;
    uint8_t AclEntries[AP_ACL_SLOTS][8] = {};  // a MAC address in the first 6 bytes
    // The receive path's port values: the hold byte (data, association
    // requests and authentication frames dropped while set), no forwarding
    // between clients, no privacy-exemption check, the second address that
    // becomes address 3 of frames a station port in a driver-run group
    // delivers, the sequence number of the last EAPOL frame, the frames
    // that changed a client's power-save state, and whether a legacy
    // client's retries were seen.
    std::atomic<uint8_t> ApRxHold{0};
    std::atomic<uint8_t> NoIntraBssDistribution{0};
    std::atomic<uint8_t> PrivacyExemptionBypass{0};
    uint8_t ApSecondAddress[6] = {};
    std::atomic<uint32_t> ApEapolSequence{0};
    std::atomic<uint32_t> ApPsIndications{0};
    std::atomic<uint8_t> ApLegacyPeer{0};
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
    // The ad hoc network the adapter beacons for: the rates its beacon last
    // announced (supported and extended) and its ATIM window.
    uint8_t AdhocRates[8] = {};
    uint8_t AdhocRatesLength = 0;
    uint8_t AdhocExtRates[8] = {};
    uint8_t AdhocExtRatesLength = 0;
    uint16_t AdhocAtimWindow = 0;
    WepWorkState WepWork;
    // EAPOL frames clients send go to the MLME queue instead of the OS
    // while set.
    std::atomic<uint32_t> ApEapolToMlme{0};
    // What the access points' receive path took in: every frame (and its
    // bytes without the FCS), those without a descriptor error, the data
    // frames past the sender checks, and the frames forwarded between
    // clients.
    std::atomic<uint64_t> ApRxPackets{0};
    std::atomic<uint64_t> ApRxBytes{0};
    std::atomic<uint64_t> ApRxGood{0};
    std::atomic<uint64_t> ApRxData{0};
    std::atomic<uint64_t> ApRxBridged{0};
};
