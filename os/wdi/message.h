// The framing every WDI request and status indication shares: a 16-byte
// message header followed by TLVs, each a u16 type, a u16 length and the
// value. All fields are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "os/bytes.h"

namespace os::wdi {

struct WdiMessageHeader {
    uint16_t PortId = 0;
    uint16_t Reserved = 0;
    uint32_t Status = 0;
    uint32_t TransactionId = 0;
    uint32_t IhvSpecificId = 0;
};
static_assert(sizeof(WdiMessageHeader) == 16);
static_assert(offsetof(WdiMessageHeader, Status) == 4);
static_assert(offsetof(WdiMessageHeader, TransactionId) == 8);
static_assert(offsetof(WdiMessageHeader, IhvSpecificId) == 12);

inline constexpr uint32_t kWdiMessageHeaderSize = sizeof(WdiMessageHeader);
inline constexpr uint16_t kWdiPortIdAdapter = 0xFFFF;  // adapter-wide indications
inline constexpr uint32_t kStatusFieldOffset = offsetof(WdiMessageHeader, Status);

struct WdiTlvHeader {
    uint16_t Type = 0;
    uint16_t Length = 0;  // of the value only
};
static_assert(sizeof(WdiTlvHeader) == 4);
inline constexpr uint32_t kWdiTlvHeaderSize = sizeof(WdiTlvHeader);

inline bool ReadMessageHeader(ByteReader& r, WdiMessageHeader* h) {
    return r.U16(&h->PortId) && r.U16(&h->Reserved) && r.U32(&h->Status) &&
           r.U32(&h->TransactionId) && r.U32(&h->IhvSpecificId);
}
inline bool ReadMessageHeader(std::span<const uint8_t> bytes, WdiMessageHeader* h) {
    ByteReader r(bytes);
    return ReadMessageHeader(r, h);
}
inline bool WriteMessageHeader(ByteWriter& w, const WdiMessageHeader& h) {
    return w.U16(h.PortId) && w.U16(h.Reserved) && w.U32(h.Status) && w.U32(h.TransactionId) &&
           w.U32(h.IhvSpecificId);
}
inline bool WriteMessageHeader(std::span<uint8_t> bytes, const WdiMessageHeader& h) {
    ByteWriter w(bytes);
    return WriteMessageHeader(w, h);
}

inline bool ReadTlvHeader(ByteReader& r, WdiTlvHeader* h) { return r.U16(&h->Type) && r.U16(&h->Length); }
inline bool WriteTlvHeader(ByteWriter& w, const WdiTlvHeader& h) { return w.U16(h.Type) && w.U16(h.Length); }

}  // namespace os::wdi
