// The chip's efuse as the running firmware reads it out for the host: 16-byte
// blocks by address, zero where nothing was burnt. Reads come as the legacy
// extended command 0xED/1 (query) or as element 1 of the unified efuse
// command 0x2D (query option); the same command with the set flag (set
// option) burns the block it carries: a burnt bit stays set, as in a
// one-time-programmable store, so a block only ever gains bits. Both answer
// with the block as it now reads. The free-block query (legacy 0xED/0x4F,
// answered by extended event 0x4D; unified element 3, answered in element 1)
// reports the blocks left and the blocks the store has.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/firmware/fw_wire.h"
#include "sim/firmware/rom.h"

namespace sim::fw {

inline constexpr size_t kEfuseBlockBytes = 16;
inline constexpr uint8_t kLegacyExtEfuseRead = 0x01;
inline constexpr uint8_t kUniEventEfuseControl = 0x48;
inline constexpr uint32_t kEfuseBlockCount = 64;

class EfuseModel {
  public:
    void SetBlock(uint32_t address, std::array<uint8_t, kEfuseBlockBytes> bytes) {
        blocks_[address] = bytes;
    }
    std::array<uint8_t, kEfuseBlockBytes> Block(uint32_t address) const;

    // True when the command is an efuse access: *answer then holds the
    // answer, or stays empty for an access of the wrong size (logged).
    bool OnCommand(const Command& c, std::optional<Answer>* answer, ErrorLog& errors);
    // Writes the host burnt, in order: block address and the 16 bytes it sent.
    struct Write {
        uint32_t address;
        std::array<uint8_t, kEfuseBlockBytes> bytes;
    };
    const std::vector<Write>& Writes() const { return writes_; }

  private:
    bool OnFreeBlocks(const Command& c, std::optional<Answer>* answer, ErrorLog& errors) const;

    std::map<uint32_t, std::array<uint8_t, kEfuseBlockBytes>> blocks_;
    std::vector<Write> writes_;
};

}  // namespace sim::fw
