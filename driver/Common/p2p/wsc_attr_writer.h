#pragma once
// Big-endian WSC attributes (type, length, value) into a bounded buffer; a
// write that does not fit spoils the whole, so a caller checks `ok` once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

struct WscAttrWriter {
    std::span<uint8_t> out;
    size_t at = 0;
    bool ok = true;

    void Attr(uint16_t type, std::span<const uint8_t> v) {
        if (!ok || v.size() > 0xFFFF || at + 4 + v.size() > out.size()) {
            ok = false;
            return;
        }
        out[at] = static_cast<uint8_t>(type >> 8);
        out[at + 1] = static_cast<uint8_t>(type);
        out[at + 2] = static_cast<uint8_t>(v.size() >> 8);
        out[at + 3] = static_cast<uint8_t>(v.size());
        if (!v.empty()) std::memcpy(out.data() + at + 4, v.data(), v.size());
        at += 4 + v.size();
    }
    void U8(uint16_t type, uint8_t v) { Attr(type, std::span<const uint8_t>(&v, 1)); }
    void U16(uint16_t type, uint16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        Attr(type, b);
    }
    void Text(uint16_t type, const char* text, size_t capacity) {
        Attr(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text),
                                            strnlen(text, capacity)));
    }
};
