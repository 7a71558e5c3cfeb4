// The firmware's network-list offload: the list of networks the host gave
// (the older chips' command 0x62 of 1,288 bytes, or the scheduled-scan
// elements of the newer chips' unified scan command 0x16) and its switch
// (0x61, or the unified element 4: 0 starts, 1 stops). While the host
// sleeps with the offload running, the firmware looks for the listed
// networks on the listed channels (sim/firmware/firmware_nlo.cpp).
//
// Both forms are outside input: every count and length is checked against
// its field and the command before anything is taken; a list that does not
// add up is refused with the reason and leaves the last good one in place.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/firmware/fw_wire.h"
#include "sim/firmware/scan.h"

namespace sim::fw {

inline constexpr uint8_t kLegacyNloSwitch = 0x61;
inline constexpr uint8_t kLegacyNloList = 0x62;
inline constexpr size_t kLegacyNloListLength = 1288;
inline constexpr uint16_t kUniSchedScanTagHead = 0x03;
inline constexpr uint16_t kUniSchedScanTagSwitch = 0x04;
inline constexpr uint8_t kNloHiddenFlag = 0x80;

struct NloNetworkEntry {
    std::vector<uint8_t> ssid;
    uint8_t flags = 0;    // bit 7 hidden; the authentication the host accepts
    uint16_t cipher = 0;  // the cipher it accepts
};

struct NloList {
    uint8_t sequence = 0;
    std::vector<NloNetworkEntry> networks;
    std::vector<ScanChannelEntry> channels;  // none: every channel the firmware knows
    std::array<uint32_t, 4> values{};        // the timing values, as the host sent them
};

// Decoders; false with the reason when the list does not add up.
bool DecodeLegacyNloList(std::span<const uint8_t> payload, NloList* out, std::string* why);
// The unified command's payload: fixed part (sequence, BSS index, two
// reserved bytes), then its elements.
bool DecodeUnifiedNloList(std::span<const uint8_t> payload, NloList* out, std::string* why);

// The listed network a heard beacon or probe response names by its SSID
// element, if any.
const NloNetworkEntry* NloMatch(const NloList& list, std::span<const uint8_t> mpdu);

// What the firmware keeps of the host's offload commands.
class NloModel {
  public:
    explicit NloModel(Generation generation) : generation_(generation) {}
    // True when the command is the offload's; its effect applied.
    bool OnCommand(const Command& c);
    const std::optional<NloList>& List() const { return list_; }
    bool Running() const { return running_; }
    // Lists refused, with the last reason.
    uint32_t Refused() const { return refused_; }
    const std::string& LastRefusal() const { return lastRefusal_; }
    void Reset() {
        list_.reset();
        running_ = false;
    }

  private:
    void TakeList(bool decoded, NloList list, const std::string& why);
    Generation generation_;
    std::optional<NloList> list_;
    bool running_ = false;
    uint32_t refused_ = 0;
    std::string lastRefusal_;
};

}  // namespace sim::fw
