// The system event log, as I/O error-log entries. An entry is allocated for an
// I/O object, filled by the driver and handed back to be written; the
// stand-in keeps every written entry in memory for tests to read back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/status.h"

inline constexpr uint32_t ERROR_LOG_MAXIMUM_SIZE = 240;

struct IO_ERROR_LOG_PACKET {
    uint8_t MajorFunctionCode;
    uint8_t RetryCount;
    uint16_t DumpDataSize;
    uint16_t NumberOfStrings;
    uint16_t StringOffset;
    uint16_t EventCategory;
    NTSTATUS ErrorCode;
    uint32_t UniqueErrorValue;
    NTSTATUS FinalStatus;
    uint32_t SequenceNumber;
    uint32_t IoControlCode;
    int64_t DeviceOffset;
    uint32_t DumpData[1];
};
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, SequenceNumber) == 24);
static_assert(offsetof(IO_ERROR_LOG_PACKET, IoControlCode) == 28);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
inline constexpr uint32_t kErrorLogDumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

// A zeroed entry of entrySize bytes (at most ERROR_LOG_MAXIMUM_SIZE), or null
// when the object is missing, the size is out of range or no memory is left.
void* IoAllocateErrorLogEntry(void* ioObject, uint8_t entrySize);
// Writes the entry to the log and takes it back.
void IoWriteErrorLogEntry(void* entry);

namespace os {

struct EventLogEntry {
    uint32_t ErrorCode = 0;
    uint32_t SequenceNumber = 0;
    uint32_t IoControlCode = 0;
    uint16_t DumpDataSize = 0;
    std::vector<uint8_t> DumpData;  // DumpDataSize bytes from the dump area
};

std::vector<EventLogEntry> EventLogEntries();
void EventLogClear();

}  // namespace os
