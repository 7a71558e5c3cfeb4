// The system's cryptographically strong random source.
#pragma once
#include <cstdint>
#include <span>

namespace os {

// Fills the bytes; false when the source failed (the bytes are then zero).
bool RandomBytes(std::span<uint8_t> out);

}  // namespace os
