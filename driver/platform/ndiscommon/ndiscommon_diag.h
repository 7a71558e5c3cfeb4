// Diagnostic services: whole-file reads from the drivers directory,
// time-stamped file names, local and elapsed time, hex and SSID dumps into
// the trace, and the value-to-name decoders traces use.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t kLoadDataTag = os::PoolTag("53ZQ");
inline constexpr uint32_t kMaxSsidLength = 32;

// A counted wide string with room to grow; lengths in bytes.
struct CountedWideString {
    char16_t* Buffer = nullptr;
    uint16_t Length = 0;
    uint16_t MaximumLength = 0;
};

// The whole file in a new pool block (tag "53ZQ"; the caller frees it with
// NdisFreeMemory), or null. size gets the bytes read once the file opened;
// a short read returns null with the short count in size. A file longer
// than maxSize (the most the caller can use) is neither allocated nor read:
// null, size 0.
uint8_t* LoadDataFromPath(const char16_t* path, uint32_t* size, uint32_t maxSize);

// Appends "_year_month_day_hour_minute_second" (local time, no leading zeros).
NTSTATUS BuildFileNameWithTimeFields(CountedWideString* name);
void GetLocalTimeFields(os::TimeFields* fields);
uint32_t GetTimeElapsedInMsec(AdapterContext* adapter, uint64_t start);

// One row of a hex dump (at most 16 bytes): "xx " per byte, ": " after the
// 8th, three blanks per missing byte, a blank, then the ASCII column when
// asked for ('.' for bytes outside 0x20..0x7E and for '%').
std::string FormatHexDumpRow(std::span<const uint8_t> row, bool ascii);
void DBGDumpHex(uint32_t, uint32_t, const char* message, uint32_t length, const uint8_t* data,
                bool ascii);
// The SSID is cut to 32 bytes.
void DBGDumpSsid(const char* message, const uint8_t* ssid, uint32_t length);

const char* DecodeCipherName(uint32_t cipher);
const char* DecodePhyMode(uint32_t phyMode);
const char* decodeAuthAlgorithm(uint32_t algorithm);
const char* decodeCipherAlgorithm(uint32_t cipher);
const char* DecodeWdiP2pActionFrameType(uint32_t type);
const char* DecodeP2pFrameType(uint32_t type);
const char* DecodeIeName(AdapterContext* adapter, uint32_t id);
