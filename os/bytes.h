// Bounds-checked little-endian reading and writing of wire formats. A read or
// write that would leave the buffer fails and leaves the cursor where it was;
// once failed, a reader or writer stays failed so a sequence of steps can be
// checked once at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace os {

// Position and failure state shared by the reader and the writer.
class ByteCursor {
public:
    size_t Position() const { return pos_; }
    bool Ok() const { return ok_; }

protected:
    explicit ByteCursor(size_t size) : size_(size) {}
    size_t Left() const { return ok_ ? size_ - pos_ : 0; }
    bool Has(size_t n) {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }

    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class ByteReader : public ByteCursor {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : ByteCursor(bytes.size()), bytes_(bytes) {}

    size_t Remaining() const { return Left(); }

    bool U8(uint8_t* v) { return Le(v); }
    bool U16(uint16_t* v) { return Le(v); }
    bool U32(uint32_t* v) { return Le(v); }
    bool U64(uint64_t* v) { return Le(v); }

    // A view of the next n bytes; empty and failed when fewer remain.
    bool Span(size_t n, std::span<const uint8_t>* out) {
        if (!Has(n)) return false;
        *out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool Copy(void* destination, size_t n) {
        std::span<const uint8_t> s;
        if (!Span(n, &s)) return false;
        if (n != 0) std::memcpy(destination, s.data(), n);
        return true;
    }
    bool Skip(size_t n) {
        if (!Has(n)) return false;
        pos_ += n;
        return true;
    }

private:
    template <typename T>
    bool Le(T* v) {
        if (!Has(sizeof(T))) return false;
        T r = 0;
        for (size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(static_cast<T>(bytes_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        *v = r;
        return true;
    }

    std::span<const uint8_t> bytes_;
};

class ByteWriter : public ByteCursor {
public:
    explicit ByteWriter(std::span<uint8_t> bytes) : ByteCursor(bytes.size()), bytes_(bytes) {}

    size_t Remaining() const { return Left(); }

    bool U8(uint8_t v) { return Le(v); }
    bool U16(uint16_t v) { return Le(v); }
    bool U32(uint32_t v) { return Le(v); }
    bool U64(uint64_t v) { return Le(v); }
    bool Bytes(std::span<const uint8_t> s) {
        if (!Has(s.size())) return false;
        if (!s.empty()) std::memcpy(bytes_.data() + pos_, s.data(), s.size());
        pos_ += s.size();
        return true;
    }
    bool Zeros(size_t n) {
        if (!Has(n)) return false;
        if (n != 0) std::memset(bytes_.data() + pos_, 0, n);
        pos_ += n;
        return true;
    }

private:
    template <typename T>
    bool Le(T v) {
        if (!Has(sizeof(T))) return false;
        for (size_t i = 0; i < sizeof(T); ++i) bytes_[pos_ + i] = static_cast<uint8_t>(v >> (8 * i));
        pos_ += sizeof(T);
        return true;
    }

    std::span<uint8_t> bytes_;
};

}  // namespace os
