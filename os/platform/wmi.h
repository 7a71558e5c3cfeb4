// WMI data blocks: a driver looks up the block-open service by its routine
// name (an older system may not offer it), opens a block by its class GUID
// with the access it wants, queries all its data (first without a buffer to
// learn the size the answer needs) and releases the block object.
//
// The stand-in answers the platform's raw SMBIOS table class from a table a
// test installs; with none installed the class is absent. The all-data
// record it writes is the stand-in's own:
//   u32 total size; u32 data offset (from the record's start); u32 instance
//   count (1); u32 data size; zeros up to the data offset; the data.
// The raw SMBIOS data is, as the system publishes it: u8 calling method,
// u8 SMBIOS major version, u8 minor version, u8 DMI revision, u32 table
// size, then the structure table of that size.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "os/kernel/pnp.h"
#include "os/status.h"

namespace os {

inline constexpr Guid kSmbiosRawDataGuid = {0x8F680850, 0xA584, 0x11D1,
                                            {0xBF, 0x38, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};
inline constexpr uint32_t WMIGUID_QUERY = 0x0001;
inline constexpr NTSTATUS STATUS_WMI_GUID_NOT_FOUND = MakeStatus(0xC0000295);

inline constexpr uint32_t kWmiAllDataSizeAt = 0;
inline constexpr uint32_t kWmiAllDataOffsetAt = 4;
inline constexpr uint32_t kWmiAllDataInstancesAt = 8;
inline constexpr uint32_t kWmiAllDataLengthAt = 12;
inline constexpr uint32_t kWmiAllDataOffset = 0x40;

// Whether the system offers a routine by this name (the block-open service
// is "IoWMIOpenBlock"); null when it does not.
void* MmGetSystemRoutineAddress(std::u16string_view name);

NTSTATUS IoWMIOpenBlock(const Guid& guid, uint32_t desiredAccess, void** dataBlockObject);
// size: in, the buffer's length; out, the length the answer needs. Without
// a buffer, or one too short: STATUS_BUFFER_TOO_SMALL and the size.
NTSTATUS IoWMIQueryAllData(void* dataBlockObject, uint32_t* size, void* buffer);
// Releases a block object from IoWMIOpenBlock.
void ObDereferenceObject(void* object);

namespace wmi {

// The raw SMBIOS data the class answers: the record header and the table.
std::vector<uint8_t> SmbiosData(std::span<const uint8_t> table, uint8_t major = 3,
                                uint8_t minor = 4, uint8_t dmiRevision = 0);
void SetRawSmbiosData(std::vector<uint8_t> data);
void SetBlockOpenServiceAvailable(bool available);
// The next open fails with this status (once).
void FailNextOpen(NTSTATUS status);
// Forgets the table, the failures and the service switch; the block
// objects still open are not released.
void Reset();
// Block objects opened and not yet released.
uint32_t OpenObjects();

}  // namespace wmi
}  // namespace os
