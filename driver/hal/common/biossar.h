// The platform's power tables, read through the ACPI driver below the
// adapter: each ZQ* method answers a flat package of integers, checked
// against its method's rule and kept one byte per element in the adapter's
// SarPlatformTables with a validity or enable byte.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "os/status.h"

struct AdapterContext;

inline constexpr NTSTATUS STATUS_ACPI_INVALID_DATA = MakeStatus(0xC00002D1);
inline constexpr NTSTATUS STATUS_SAR_NO_LOWER_DEVICE = MakeStatus(0xC0010008);
inline constexpr NTSTATUS STATUS_SAR_NO_MEMORY = MakeStatus(0xC00000A0);

// Checks an evaluation's output record (the bytes the request returned)
// for a method and copies the low byte of each element into out, never
// more than out's size. zqclValid selects the long forms of ZQDS and ZQGS.
// Every element is checked against the returned length; nothing past it
// is read. *count receives the package's element count when accepted.
NTSTATUS SarParseAcpiAnswer(std::string_view method, uint8_t zqclValid,
                            std::span<const uint8_t> answer, std::span<uint8_t> out,
                            uint32_t* count);

// Evaluates one method (four characters) and stores its package in buffer
// (length bytes). Passive level.
NTSTATUS SarACPIGetPowerTable(AdapterContext* adapter, std::string_view method, uint32_t length,
                              uint8_t* buffer, uint32_t* count = nullptr);

// Reads every table at bring-up, in order; one failed method leaves its
// table invalid and does not stop the others. Always STATUS_SUCCESS.
NTSTATUS SarGetSarPwrTbl(AdapterContext* adapter);

// Resets the sensor flags and settles the Ethernet-detection setting
// (automatic: from ZQFG code 9 on Finch, on elsewhere). Returns 0.
uint8_t SarGetBrixEthMode(AdapterContext* adapter);

// The platform's D3cold switches: the AD3C byte and ZQFG's feature codes
// as read at bring-up (none when the tables were not read).
void AcpiReadD3Switches(AdapterContext* adapter, uint8_t* ad3cEnable, uint8_t* features,
                        uint32_t* count, uint32_t capacity);
