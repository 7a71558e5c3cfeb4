// A memory descriptor over one virtually contiguous range, and its system
// address.
#pragma once
#include <cstdint>

struct MDL {
    MDL* Next = nullptr;
    uint8_t* StartVa = nullptr;  // page-aligned start of the range
    uint32_t ByteOffset = 0;     // first byte within that page
    uint32_t ByteCount = 0;
    uint8_t* MappedSystemVa = nullptr;  // set once built for non-paged memory
    uint16_t MdlFlags = 0;
    uint32_t Size = 0;  // bytes of the descriptor, for the pages it spans
};
inline constexpr uint16_t MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum MM_PAGE_PRIORITY : uint32_t { LowPagePriority = 0, NormalPagePriority = 16 };
inline constexpr uint32_t MdlMappingNoExecute = 0x40000000;

// The range's first byte as the system sees it, mapping it first if need
// be; null when a fresh mapping fails (os::io::FailNextMdlMapping).
uint8_t* MmGetSystemAddressForMdlSafe(MDL* mdl, uint32_t priority);
