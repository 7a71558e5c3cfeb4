// 802.11 management frames as the simulated radio world builds and reads
// them: beacons and probe responses of an access point, probe requests of a
// scanning station, and a bounded walk over the elements of a frame body.
// Written from the standard's layouts with the simulator's own code, never
// with the driver's builders, so that a mistake on either side shows.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/air/air_frame.h"

namespace sim {

using Mac = std::array<uint8_t, 6>;
inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Management subtypes (frame control byte 0 = subtype << 4).
inline constexpr uint8_t kSubtypeProbeReq = 4;
inline constexpr uint8_t kSubtypeProbeRsp = 5;
inline constexpr uint8_t kSubtypeBeacon = 8;

// Element ids.
inline constexpr uint8_t kEidSsid = 0;
inline constexpr uint8_t kEidRates = 1;
inline constexpr uint8_t kEidDsParams = 3;
inline constexpr uint8_t kEidTim = 5;
inline constexpr uint8_t kEidCountry = 7;
inline constexpr uint8_t kEidPowerConstraint = 32;
inline constexpr uint8_t kEidPowerCapability = 33;
inline constexpr uint8_t kEidChannelSwitch = 37;
inline constexpr uint8_t kEidHtCap = 45;
inline constexpr uint8_t kEidRsn = 48;
inline constexpr uint8_t kEidExtRates = 50;
inline constexpr uint8_t kEidHtOp = 61;
inline constexpr uint8_t kEidVhtCap = 191;
inline constexpr uint8_t kEidVhtOp = 192;
inline constexpr uint8_t kEidExtension = 255;
inline constexpr uint8_t kExtHeCap = 35;
inline constexpr uint8_t kExtHeOp = 36;
inline constexpr uint8_t kExtHe6GhzCap = 59;

// Owe: opportunistic wireless encryption (AKM 18; ap_auth checks the
// station's Diffie-Hellman element and answers with its own).
enum class ApSecurity : uint8_t { Open, Wpa2Psk, Wpa3Sae, Owe };

// What a BSS announces about itself.
struct BssDescription {
    Mac bssid{};
    std::string ssid;
    bool hidden = false;  // beacons carry an empty SSID
    AirChannel channel;
    uint16_t beaconIntervalTu = 100;
    uint8_t dtimPeriod = 1;
    bool ht = false;
    bool vht = false;
    bool he = false;
    ApSecurity security = ApSecurity::Open;
    bool pmfRequired = false;
    std::string country;  // two letters, empty: no country element
    // The maximum power (dBm) the country element gives every channel
    // range; none: the band's usual maxima.
    std::optional<uint8_t> countryMaxPower;
    // Spectrum management: the capability bit, and the power constraint
    // element (dB) when one is given.
    bool spectrumManagement = false;
    // The regulatory information of a 6 GHz BSS's HE operation: 0 indoor,
    // 1 standard power.
    uint8_t sixGhzRegulatoryInfo = 0;
    std::optional<uint8_t> powerConstraint;
    // Elements put as they stand at the end of beacons and probe responses
    // (a reduced neighbour report, for one: ap_neighbours).
    std::vector<uint8_t> extraElements;
    // Sends no beacon and answers only probe requests addressed to its
    // BSSID, naming its SSID or carrying its short SSID (ap_neighbours).
    bool directedProbesOnly = false;
    // What the running BSS announces of its operation (AccessPoint's
    // operation changes): an HT BSS on a 40 MHz channel that runs 20 MHz
    // only (its capabilities keep 40 MHz), the HT protection mode (0-3), a
    // WMM parameter element with this parameter-set count (none: no
    // element), and a channel switch announcement.
    bool narrowedTo20 = false;
    // The HE MAC capabilities announce TWT responder support.
    bool twtResponder = false;
    uint8_t htProtection = 0;
    std::optional<uint8_t> edcaSetCount;
    struct ChannelSwitch {
        uint8_t channel = 0;
        uint8_t count = 0;
    };
    std::optional<ChannelSwitch> channelSwitch;
};

// The frame body after the header (timestamp, interval, capability,
// elements). A beacon carries the TIM and, when hidden, an empty SSID.
std::vector<uint8_t> BssBody(const BssDescription& bss, uint64_t tsfUs, bool beacon);
std::vector<uint8_t> BeaconFrame(const BssDescription& bss, uint64_t tsfUs, uint16_t seq);
std::vector<uint8_t> ProbeResponseFrame(const BssDescription& bss, const Mac& to, uint64_t tsfUs,
                                        uint16_t seq);
// A probe request: SSID (empty: wildcard), the band's rates, then the
// caller's extra elements unchanged.
std::vector<uint8_t> ProbeRequestFrame(const Mac& from, const Mac& bssid,
                                       std::span<const uint8_t> ssid, AirBand band,
                                       std::span<const uint8_t> extraElements, uint16_t seq);

// The BSS's rate elements and its HT, VHT and HE elements, as its beacons
// carry them (for association responses).
void AppendRateElements(std::vector<uint8_t>& body, const BssDescription& bss);
void AppendCapabilityElements(std::vector<uint8_t>& body, const BssDescription& bss);

// The rate a management frame goes out at: 1 Mb/s CCK on 2.4 GHz, 6 Mb/s
// OFDM elsewhere.
AirRate ManagementRate(AirBand band);

// What a receiver reads of a management frame; none for anything shorter
// than a management header or not a management frame.
struct MgmtView {
    uint8_t subtype = 0;
    Mac a1{}, a2{}, a3{};
    std::span<const uint8_t> body;
    bool isProtected = false;
};
std::optional<MgmtView> ReadMgmt(std::span<const uint8_t> mpdu);
// The first element with the id (and extension id for 255) within the
// elements, bounded by their length; none when absent or cut short.
std::optional<std::span<const uint8_t>> FindElement(std::span<const uint8_t> elements, uint8_t id,
                                                    int extensionId = -1);

// Centre frequency of a channel number in a band.
uint16_t ChannelCenterMhz(AirBand band, uint8_t number);
AirChannel MakeChannel(AirBand band, uint8_t number, uint16_t widthMhz = 20);

}  // namespace sim
