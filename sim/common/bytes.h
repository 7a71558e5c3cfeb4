// Little-endian reads and writes at explicit offsets of a byte span. Every
// access is bounds-checked: an access past the end reads 0, writes nothing and
// clears ok(), so a parser of outside input checks one flag at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

constexpr uint32_t Swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t U8(size_t offset) { return static_cast<uint8_t>(Get(offset, 1)); }
    uint16_t U16(size_t offset) { return static_cast<uint16_t>(Get(offset, 2)); }
    uint32_t U32(size_t offset) { return static_cast<uint32_t>(Get(offset, 4)); }
    uint64_t U64(size_t offset) { return Get(offset, 8); }
    // Big-endian: the byte at offset is the most significant.
    uint32_t U32Be(size_t offset) { return Swap32(U32(offset)); }
    bool ok() const { return ok_; }
    size_t size() const { return bytes_.size(); }

private:
    uint64_t Get(size_t offset, size_t width) {
        if (offset > bytes_.size() || width > bytes_.size() - offset) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes_[offset + i]} << (8 * i);
        return v;
    }
    std::span<const uint8_t> bytes_;
    bool ok_ = true;
};

class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> bytes) : bytes_(bytes) {}

    void U8(size_t offset, uint8_t v) { Put(offset, v, 1); }
    void U16(size_t offset, uint16_t v) { Put(offset, v, 2); }
    void U32(size_t offset, uint32_t v) { Put(offset, v, 4); }
    void U64(size_t offset, uint64_t v) { Put(offset, v, 8); }
    void U32Be(size_t offset, uint32_t v) { Put(offset, Swap32(v), 4); }
    // Copies bytes to offset; nothing is written unless all of them fit.
    void Bytes(size_t offset, std::span<const uint8_t> bytes) {
        if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
            ok_ = false;
            return;
        }
        for (size_t i = 0; i < bytes.size(); ++i) bytes_[offset + i] = bytes[i];
    }
    bool ok() const { return ok_; }

private:
    void Put(size_t offset, uint64_t v, size_t width) {
        if (offset > bytes_.size() || width > bytes_.size() - offset) {
            ok_ = false;
            return;
        }
        for (size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::span<uint8_t> bytes_;
    bool ok_ = true;
};

}  // namespace sim
