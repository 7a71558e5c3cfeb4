// The firmware's answers to the host's beam-forming profile reads (legacy
// extended command 0xED/0x1E, query): a profile-tag read (action 5, the
// profile index in byte 1) is answered by extended event 0x35 of kind 16
// with the 56-byte tag of that profile; a report read (action 7) by the
// same event of kind 17 with the 136-byte beam-forming report. Each event
// carries its kind and three zero bytes ahead of the record, and the
// command's sequence number. The records
// are made up from the request alone, the same for the same request, so
// that tests can compare what the host keeps and prints with them.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/firmware/fw_wire.h"
#include "sim/firmware/rom.h"

namespace sim::fw {

inline constexpr uint8_t kLegacyExtBfProfile = 0x1E;
inline constexpr uint8_t kLegacyEventBf = 0x35;
inline constexpr uint8_t kBfTagRead = 5;
inline constexpr uint8_t kBfReportRead = 7;
inline constexpr size_t kBfTagBytes = 56;
inline constexpr size_t kBfReportBytes = 136;

// The tag the firmware holds for a profile: explicit, 80 MHz, single user,
// two rows and two columns, grouping 1, valid, resource units 0 to 36; the
// streams' SNR bytes 20 to 27.
std::vector<uint8_t> BfProfileTag(uint16_t profile);
// The report a read of the given first parameter byte answers with.
std::vector<uint8_t> BfReport(uint8_t parameter);

// The event that answers the command (its sequence left to the caller), or
// none for any other command or a record too short to hold its parameters.
std::optional<Answer> BfProfileEvent(const Command& c);

}  // namespace sim::fw
