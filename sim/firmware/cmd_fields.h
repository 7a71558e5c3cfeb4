// What the running firmware understands from a command, whichever framing
// carried it: the legacy command of the older generation and its unified
// twin of the newer one decode into the same named fields, so a translation
// that moves, drops or mistranslates a field shows up as a difference. Both
// decoders are written here from the device's side, with explicit offsets,
// independently of the driver's builders.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/firmware/fw_wire.h"

namespace sim::fw {

struct CommandFields {
    std::string kind;  // the request's name, the same in both framings
    std::map<std::string, uint64_t> values;
    std::map<std::string, std::vector<uint8_t>> blobs;
    bool operator==(const CommandFields&) const = default;
};

// Decodes a running-form legacy command or a unified command; nothing for a
// command this table does not know or one too short for its fields.
std::optional<CommandFields> DecodeCommandFields(const Command& command);

}  // namespace sim::fw
