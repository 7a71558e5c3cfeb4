// SMBIOS data through WMI: the platform's raw SMBIOS table, read through
// the system's WMI class for it. Bring-up copies four identification
// strings (product name, processor manufacturer, system manufacturer, SKU)
// into the adapter for its platform-quirk matching, and later keeps a raw
// copy of the whole record until halt.
#pragma once
#include <cstdint>
#include <span>

#include "os/status.h"

struct AdapterContext;

inline constexpr uint32_t SMBIOS_FIELD_SIZE = 64;

// Reads the table and fills the adapter's strings (they stay zero when the
// table cannot be read or holds no usable structure).
NTSTATUS SmBiosGetSysInfo(AdapterContext* adapter);
// From an SMBIOS data record (calling method, versions, u32 table size,
// table): the three type-1 strings, and the type-4 processor manufacturer.
void SmBiosSysInfoType(AdapterContext* adapter, std::span<const uint8_t> record);
void SmBiosProcessorInfoType(AdapterContext* adapter, std::span<const uint8_t> record);
// Copies string number `index` (1-based) of a structure's string set into
// output (zeroed first; left empty when the string is not found or does
// not fit with its terminating zero).
void SmBiosGetStringByIndex(std::span<const uint8_t> strings, uint8_t index, char* output,
                            uint32_t outputSize);

// Keeps the table's block object and a copy of its all-data record.
NTSTATUS SmBiosSarOpenObject(AdapterContext* adapter);
void SmBiosReleaseObject(AdapterContext* adapter);
