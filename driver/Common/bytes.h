// Little-endian readers and writers over byte spans: every wire format the
// driver builds or parses goes through these, so that no offset arithmetic on
// outside input can leave the span it was given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Reads at explicit offsets; a read that does not fit sets the failed mark
// and yields 0, so a parser checks Ok() once after a group of reads.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t Size() const { return bytes_.size(); }
    bool Ok() const { return ok_; }
    bool Has(size_t offset, size_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    uint8_t U8(size_t offset) { return Fits(offset, 1) ? bytes_[offset] : 0; }
    uint16_t U16(size_t offset) {
        if (!Fits(offset, 2)) return 0;
        return static_cast<uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
    }
    uint32_t U32(size_t offset) {
        if (!Fits(offset, 4)) return 0;
        return static_cast<uint32_t>(bytes_[offset]) |
               (static_cast<uint32_t>(bytes_[offset + 1]) << 8) |
               (static_cast<uint32_t>(bytes_[offset + 2]) << 16) |
               (static_cast<uint32_t>(bytes_[offset + 3]) << 24);
    }
    // Big-endian, for the few file formats written that way.
    uint32_t U32Be(size_t offset) {
        if (!Fits(offset, 4)) return 0;
        return (static_cast<uint32_t>(bytes_[offset]) << 24) |
               (static_cast<uint32_t>(bytes_[offset + 1]) << 16) |
               (static_cast<uint32_t>(bytes_[offset + 2]) << 8) |
               static_cast<uint32_t>(bytes_[offset + 3]);
    }
    // The bytes [offset, offset + length), or an empty span when they do not fit.
    std::span<const uint8_t> Bytes(size_t offset, size_t length) {
        if (!Fits(offset, length)) return {};
        return bytes_.subspan(offset, length);
    }
    // Everything from offset on (empty when offset is past the end).
    std::span<const uint8_t> Tail(size_t offset) {
        if (!Fits(offset, 0)) return {};
        return bytes_.subspan(offset);
    }

private:
    bool Fits(size_t offset, size_t length) {
        if (Has(offset, length)) return true;
        ok_ = false;
        return false;
    }
    std::span<const uint8_t> bytes_;
    bool ok_ = true;
};

// Writes at explicit offsets; a write that does not fit writes nothing and
// sets the failed mark.
class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> bytes) : bytes_(bytes) {}

    size_t Size() const { return bytes_.size(); }
    bool Ok() const { return ok_; }

    void U8(size_t offset, uint8_t value) {
        if (Fits(offset, 1)) bytes_[offset] = value;
    }
    void U16(size_t offset, uint16_t value) {
        if (!Fits(offset, 2)) return;
        bytes_[offset] = static_cast<uint8_t>(value);
        bytes_[offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    void U32(size_t offset, uint32_t value) {
        if (!Fits(offset, 4)) return;
        for (size_t i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void Bytes(size_t offset, std::span<const uint8_t> data) {
        if (data.empty() || !Fits(offset, data.size())) return;
        std::memcpy(bytes_.data() + offset, data.data(), data.size());
    }

private:
    bool Fits(size_t offset, size_t length) {
        if (offset <= bytes_.size() && length <= bytes_.size() - offset) return true;
        ok_ = false;
        return false;
    }
    std::span<uint8_t> bytes_;
    bool ok_ = true;
};
