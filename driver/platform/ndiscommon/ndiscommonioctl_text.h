// The private requests that answer with text (station status, Wi-Fi Direct
// status, beam-forming report and profile tag) and the escape they print
// names from the air with.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the first min(length, field) bytes of an SSID as text: printable
// characters as they are, a backslash doubled, every other byte as \xHH;
// always NUL-terminated inside `room` (a name that does not fit is cut).
void EscapeSsid(const uint8_t* ssid, uint32_t length, uint32_t field, char* out, size_t room);
