// What the running firmware keeps of the host's network and peer commands:
// its network (BSS) instances, the BSS information and station records it
// was given, and its key table. The tables are filled from the named fields
// of either framing (cmd_fields), so both register generations land in the
// same state. The radio reads the key table to protect and unprotect frames.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/firmware/cmd_fields.h"

namespace sim::fw {

struct FwNetwork {
    bool active = false;
    uint8_t bssIndex = 0xFF;
    std::array<uint8_t, 6> address{};
    uint8_t wlanIndex = 0;
    uint32_t activations = 0;
    uint32_t deactivations = 0;
};

struct FwKey {
    uint8_t bssIndex = 0;
    uint8_t wlanIndex = 0;
    uint8_t keyIndex = 0;
    uint8_t cipher = 0;  // the firmware's cipher id
    bool pairwise = false;
    std::array<uint8_t, 6> peer{};
    std::vector<uint8_t> key;  // the key length's bytes (TKIP: key and MIC keys)
};

struct FwTables {
    std::map<uint8_t, FwNetwork> networks;                 // by own-MAC index
    std::map<uint8_t, CommandFields> bssInfo;              // by BSS index
    std::map<uint8_t, CommandFields> staRecs;              // by WLAN index
    std::map<std::pair<uint8_t, uint8_t>, FwKey> keys;     // by WLAN index, key index
    std::map<uint8_t, std::vector<uint8_t>> beacons;       // templates by BSS index
    uint32_t defaultKeyIndex = 0;
    // The multicast filter of each BSS index: the addresses it passes, 6
    // bytes each.
    std::map<uint8_t, std::vector<uint8_t>> multicast;
    // The legacy station record names the firmware's record index beside
    // the WLAN index; a legacy removal by record index finds the peer here.
    std::map<uint8_t, uint8_t> staRecIndexToWlan;

    // Applies one decoded command; commands of other kinds change nothing.
    void Apply(const CommandFields& fields);
    void Clear() { *this = FwTables{}; }
    std::optional<FwKey> Key(uint8_t wlanIndex, uint8_t keyIndex) const;
    // The network of a BSS index; none when the firmware never heard of it.
    std::optional<FwNetwork> Network(uint8_t bssIndex) const;
};

}  // namespace sim::fw
