// Private requests of the control device that set what the scanning and
// group-owner code read. Not served yet: each answers STATUS_NOT_SUPPORTED
// and changes nothing.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The group owner's preferred channels (a list-present byte and two band
// entries of 264 bytes); written and needed are the bytes it took and asks.
inline NTSTATUS FuncSetGoPreferredCH(AdapterContext*, std::span<const uint8_t> /*request*/,
                                     uint32_t* written, uint32_t* needed) {
    if (written != nullptr) *written = 0;
    if (needed != nullptr) *needed = 0;
    return STATUS_NOT_SUPPORTED;
}
