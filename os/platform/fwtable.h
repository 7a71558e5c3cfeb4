// The kernel's system firmware-table access: a driver initialises it once
// and then asks a provider ("ACPI", "RSMB", ...) for one table by its
// four-character id, into a buffer of its own.
//
// The stand-in has no firmware of its own: a test or scenario installs the
// raw bytes of the tables the platform publishes. A table nobody installed
// is absent; the access itself can be made to fail.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "os/status.h"

namespace os {

// A provider or table id as the kernel spells it: the four characters of
// the signature with the first in the highest byte ('ACPI' = 0x41435049).
constexpr uint32_t FirmwareSignature(std::string_view text) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
    }
    return value;
}

inline constexpr uint32_t FIRMWARE_TABLE_PROVIDER_ACPI = FirmwareSignature("ACPI");
inline constexpr NTSTATUS STATUS_NOT_FOUND = MakeStatus(0xC0000225);

// Initialises the firmware-table access for the caller.
NTSTATUS FirmwareTableAccessInitialize();

// Copies the table into buffer. The table's length goes to returnLength
// (when given) in every answer that found it; a buffer shorter than the
// table gives STATUS_BUFFER_TOO_SMALL and nothing copied; an unknown table
// STATUS_NOT_FOUND. An ACPI table id is its signature read as a
// little-endian word ("FACP" -> 0x50434146), as the kernel takes it.
NTSTATUS QuerySystemFirmwareTable(uint32_t provider, uint32_t tableId, std::span<uint8_t> buffer,
                                  uint32_t* returnLength);

// The ACPI table id of a four-character signature.
constexpr uint32_t AcpiTableId(std::string_view signature) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<uint8_t>(i < signature.size() ? signature[i] : ' '))
                 << (8 * i);
    }
    return value;
}

namespace fwtable {

// What the platform publishes: the raw table, header included.
void SetTable(uint32_t provider, uint32_t tableId, std::vector<uint8_t> bytes);
void RemoveTable(uint32_t provider, uint32_t tableId);
// Makes FirmwareTableAccessInitialize fail with status (STATUS_SUCCESS
// lets it succeed again).
void SetAccessFailure(NTSTATUS status);
// Removes every table and the access failure.
void Clear();

// A fixed ACPI description table of the given length (at least the
// 116 bytes that reach its flags word) with the flags word at offset 112.
std::vector<uint8_t> AcpiFacp(uint32_t flags, uint32_t length = 276);

// Installs tables for one scope and removes them at its end.
class ScopedTables {
public:
    ScopedTables() = default;
    ~ScopedTables() { Clear(); }
    ScopedTables(const ScopedTables&) = delete;
    ScopedTables& operator=(const ScopedTables&) = delete;
};

}  // namespace fwtable
}  // namespace os
