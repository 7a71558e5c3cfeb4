// A TLV message shape with every kind of field (a fixed value, an optional
// byte array, an optional array of words), for exercising the TLV engine
// itself beside the library's own messages.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/wdi/tlv.h"

namespace tlvshape {

struct Shape {
    uint32_t Presence;
    uint16_t Fixed;
    uint8_t Pad[2];
    os::wdi::TlvArray Bytes;
    os::wdi::TlvArray Words;
};
inline constexpr uint16_t kFixedType = 0x10;
inline constexpr uint16_t kBytesType = 0x11;
inline constexpr uint16_t kWordsType = 0x12;
inline constexpr os::wdi::TlvField kShapeFields[] = {
    {kFixedType, os::wdi::TlvFieldKind::Value, false, offsetof(Shape, Fixed), 2},
    {kBytesType, os::wdi::TlvFieldKind::Array, true, offsetof(Shape, Bytes), 1},
    {kWordsType, os::wdi::TlvFieldKind::Array, true, offsetof(Shape, Words), 4},
};
inline constexpr os::wdi::TlvMessage kShape{"SHAPE", sizeof(Shape), kShapeFields};

}  // namespace tlvshape
