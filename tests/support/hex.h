// Byte strings written as hex text in golden-bytes tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// "0A 0b0C" -> {0x0A, 0x0B, 0x0C}; blanks are ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// The hex text of n zero bytes.
inline std::string Zeros(size_t n) { return std::string(2 * n, '0'); }
