// The chip's efuse as the running firmware reads it out for the host: 16-byte
// blocks by address, zero where nothing was burnt. Reads come as the legacy
// extended command 0xED/1 or as element 1 of the unified efuse command 0x2D.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "sim/firmware/fw_wire.h"
#include "sim/firmware/rom.h"

namespace sim::fw {

inline constexpr size_t kEfuseBlockBytes = 16;
inline constexpr uint8_t kLegacyExtEfuseRead = 0x01;
inline constexpr uint8_t kUniEventEfuseControl = 0x48;

class EfuseModel {
  public:
    void SetBlock(uint32_t address, std::array<uint8_t, kEfuseBlockBytes> bytes) {
        blocks_[address] = bytes;
    }
    std::array<uint8_t, kEfuseBlockBytes> Block(uint32_t address) const;

    // True when the command is an efuse read: *answer then holds the answer,
    // or stays empty for a read of the wrong size (logged).
    bool OnCommand(const Command& c, std::optional<Answer>* answer, ErrorLog& errors) const;

  private:
    std::map<uint32_t, std::array<uint8_t, kEfuseBlockBytes>> blocks_;
};

}  // namespace sim::fw
