// The transmit-power limits the running firmware holds: it takes the
// host's per-rate (legacy id 0x5D, or the unified 0x2C whose element 1
// carries the same record) and legacy (0x95) power-limit commands, written
// here from the device's side with explicit offsets:
//
//   0      0
//   1      kind: 1 legacy, 0 per-rate
//   2-3    0
//   4      n, the channel entries that follow
//   5      band: 1 2.4 GHz, 2 5 GHz, 3 6 GHz
//   6      1 in the band's last piece, else 0
//   7      0
//   8-9    country, two ASCII letters; 10-43 zero
//   44...  n entries: channel, then the channel's limits (signed bytes);
//          70 bytes (V1), 162 (V2), 450 (V3) for 0x5D, 33 for 0x95
//
// The pieces of one band collect until the last one; then they replace the
// band's set for that form. A piece that starts with the band's first
// channel starts the band again. Pieces of two countries, a channel the band does
// not have, or a band that ends with channels missing are findings, and the
// set under way is dropped, so a half-applied set never shows as applied.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/fw_wire.h"

namespace sim::fw {

enum class PowerLimitForm : uint8_t { V1, V2, V3, Legacy };
const char* PowerLimitFormName(PowerLimitForm form);

struct PowerLimitBand {
    std::array<char, 2> country{};
    std::map<uint8_t, std::vector<int8_t>> channels;  // channel -> its limits
    bool operator==(const PowerLimitBand&) const = default;
};

using PowerLimitKey = std::pair<PowerLimitForm, uint8_t>;  // form, band

class PowerLimitStore {
  public:
    // Takes a command when it is a power-limit command (true); why gets a
    // finding when it is malformed or out of order.
    bool OnCommand(const Command& command, std::string* why);
    // The sets whose last piece arrived, by form and band.
    const std::map<PowerLimitKey, PowerLimitBand>& Applied() const { return applied_; }
    // Pieces taken, and sets completed, since the start.
    uint32_t Pieces() const { return pieces_; }
    uint32_t Completed() const { return completed_; }
    void Clear() { *this = PowerLimitStore{}; }

  private:
    bool Take(std::span<const uint8_t> record, uint8_t commandId, std::string* why);
    std::map<PowerLimitKey, PowerLimitBand> applied_;
    std::map<PowerLimitKey, PowerLimitBand> pending_;
    uint32_t pieces_ = 0;
    uint32_t completed_ = 0;
};

// The channels of a band the limits cover, in order.
std::vector<uint8_t> PowerLimitChannels(uint8_t band);

}  // namespace sim::fw
