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
inline constexpr uint32_t WMIGUID_NOTIFICATION = 0x0004;
inline constexpr uint32_t WMIGUID_EXECUTE = 0x0010;

// The platform's SAR sensor: a data block whose methods answer a u32, and
// the block whose events tell that the sensor changed.
inline constexpr Guid kSarSensorGuid = {0xB2526ED4, 0xCB45, 0x49FA,
                                        {0x92, 0x30, 0x8D, 0x2F, 0xE8, 0xAF, 0xB8, 0xEC}};
inline constexpr Guid kSarSensorNotifyGuid = {0x1E2A0DA0, 0x2B9E, 0x424F,
                                              {0x9C, 0x87, 0xB1, 0xDA, 0xC3, 0xF4, 0xE9, 0xDA}};
inline constexpr NTSTATUS STATUS_WMI_GUID_NOT_FOUND = MakeStatus(0xC0000295);

inline constexpr uint32_t kWmiAllDataSizeAt = 0;
inline constexpr uint32_t kWmiAllDataOffsetAt = 4;
inline constexpr uint32_t kWmiAllDataInstancesAt = 8;
inline constexpr uint32_t kWmiAllDataLengthAt = 12;
inline constexpr uint32_t kWmiAllDataOffset = 0x40;
// Where the record keeps the offset of its instance-name offsets (one u32
// per instance, from the record's start); each name is a u16 byte length
// followed by that many bytes of UTF-16.
inline constexpr uint32_t kWmiAllDataNamesAt = 16;

// An event of a notification block, as its callback receives it.
struct WmiEventRecord {
    Guid Class{};
};
using WmiNotificationCallback = void (*)(const WmiEventRecord* event, void* context);

// Whether the system offers a routine by this name (the block-open service
// is "IoWMIOpenBlock"); null when it does not.
void* MmGetSystemRoutineAddress(std::u16string_view name);

NTSTATUS IoWMIOpenBlock(const Guid& guid, uint32_t desiredAccess, void** dataBlockObject);
// size: in, the buffer's length; out, the length the answer needs. Without
// a buffer, or one too short: STATUS_BUFFER_TOO_SMALL and the size.
NTSTATUS IoWMIQueryAllData(void* dataBlockObject, uint32_t* size, void* buffer);
// Releases a block object from IoWMIOpenBlock. Releasing a notification
// block ends its events: none starts afterwards, but one already running
// on its thread runs on.
void ObDereferenceObject(void* object);
// Calls a method of one instance of a data block; buffer holds inSize bytes
// of input and receives up to *outSize bytes of output.
NTSTATUS IoWMIExecuteMethod(void* dataBlockObject, std::u16string_view instanceName,
                            uint32_t methodId, uint32_t inSize, uint32_t* outSize, void* buffer);
// Sets the callback of a notification block (null: none).
NTSTATUS IoWMISetNotificationCallback(void* object, WmiNotificationCallback callback,
                                      void* context);

namespace wmi {

// The raw SMBIOS data the class answers: the record header and the table.
std::vector<uint8_t> SmbiosData(std::span<const uint8_t> table, uint8_t major = 3,
                                uint8_t minor = 4, uint8_t dmiRevision = 0);
void SetRawSmbiosData(std::vector<uint8_t> data);
void SetBlockOpenServiceAvailable(bool available);
// The next open fails with this status (once).
void FailNextOpen(NTSTATUS status);
// The SAR sensor block is present with this instance name; its all-data
// record is the stand-in's (or raw bytes, for malformed records).
void SetSensorBlock(std::u16string instanceName);
void SetSensorRecord(std::vector<uint8_t> record);
std::vector<uint8_t> SensorRecord(std::u16string_view instanceName);
// What a sensor method answers: a status and the u32 value.
void SetSensorMethod(uint32_t methodId, NTSTATUS status, uint32_t value);
// While held, a call of the method waits (on its caller's thread) until
// the hold is lifted; SensorMethodWaiters counts the calls waiting.
void HoldSensorMethod(uint32_t methodId, bool hold);
uint32_t SensorMethodWaiters();
// Calls of sensor methods so far.
uint32_t SensorMethodCalls(uint32_t methodId);
// Delivers an event of the notification block on a thread of its own, and
// returns at once; WaitNotifications waits until every delivery returned.
void Notify(const Guid& guid);
void WaitNotifications();
// Forgets the table, the failures and the service switch; the block
// objects still open are not released.
void Reset();
// Block objects opened and not yet released.
uint32_t OpenObjects();

}  // namespace wmi
}  // namespace os
