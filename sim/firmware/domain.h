// The regulatory domain the host gives the running firmware, and what the
// firmware does with it: it keeps every domain it was given (tests read
// them back byte for byte), and the channels of the last one are the
// channels its own scans visit (a scan that does not list its channels).
//
// Forms, written from the command formats (not the host's structs):
//   legacy 0x0F, plan form (104 bytes): u16 country (two letters); u16 0;
//     12 sub-bands of 8 bytes {operating class, band (1 2.4 GHz, 2 5 GHz,
//     3 6 GHz; 0 empty), channel step, first channel, channel count, 3
//     reserved}; u32 0. It carries no channel flags.
//   legacy 0x0F, list form (12 + 8n bytes): u16 country; u16 0; u32 0;
//     u8 2.4 GHz count, u8 5 GHz count, u8 6 GHz count, u8 0; n entries
//     {u16 channel, u16 0, u32 flags (0x2 passive, 0x8 radar)} in band
//     order, the counts telling where each band's entries are.
//   unified 0x15: fixed part {u32 country, u8, u8, u8, u8}; one element of
//     tag 2 whose body holds the three counts and a zero byte, then the
//     entries as in the list form.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/fw_wire.h"

namespace sim::fw {

inline constexpr uint8_t kLegacyDomain = 0x0F;
inline constexpr size_t kDomainPlanLength = 104;
inline constexpr uint32_t kDomainFlagPassive = 0x0002;
inline constexpr uint32_t kDomainFlagRadar = 0x0008;

struct DomainChannel {
    uint8_t band = 0;
    uint8_t number = 0;
    uint32_t flags = 0;
    bool operator==(const DomainChannel&) const = default;
};

struct DomainRecord {
    bool planForm = false;  // the 104-byte plan: no channel flags
    std::array<char, 2> country{};
    std::vector<uint8_t> payload;  // the command's payload as it arrived
    std::vector<DomainChannel> channels;
    std::array<uint8_t, 3> counts{};  // 2.4, 5, 6 GHz entries the command counts
};

bool IsDomainCommand(const Command& c);
// Decodes a domain command; nullopt with the reason when it does not add up.
std::optional<DomainRecord> DecodeDomain(const Command& c, std::string* why);

}  // namespace sim::fw
