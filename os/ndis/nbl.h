// The OS's frame records as a miniport sees them: memory descriptors (MDL),
// NET_BUFFERs (one MSDU each) and NET_BUFFER_LISTs (one frame of one or more
// MSDUs), and the scatter-gather list the OS builds for one NET_BUFFER when a
// miniport maps it for a transfer to the device.
//
// The records are plain data the OS side owns; the stand-in builds them in
// tests and in the WDI host's data path. Mapping an MSDU gives each memory
// descriptor's bytes (from the current offset on, for the first) a bus
// address of their own, so the device reads the OS's buffer itself.
#pragma once
#include <cstdint>

#include "os/ndis/ndis.h"

struct MDL {
    MDL* Next = nullptr;
    uint8_t* MappedSystemVa = nullptr;  // null: no system mapping yet
    uint8_t* StartVa = nullptr;         // the bytes the descriptor describes
    uint32_t ByteCount = 0;
};

struct NET_BUFFER {
    NET_BUFFER* Next = nullptr;
    MDL* MdlChain = nullptr;
    MDL* CurrentMdl = nullptr;
    uint32_t CurrentMdlOffset = 0;
    uint32_t DataLength = 0;
    void* MiniportReserved[4] = {};
};

// 802.1Q information: the user priority (the TID of a WMM frame) in bits 16-19.
inline constexpr uint32_t NBL_8021Q_PRIORITY_SHIFT = 16;
inline constexpr uint32_t NBL_8021Q_PRIORITY_MASK = 0xF;

struct NET_BUFFER_LIST {
    NET_BUFFER_LIST* Next = nullptr;
    NET_BUFFER* FirstNetBuffer = nullptr;
    void* MiniportReserved[2] = {};
    NDIS_STATUS Status = 0;
    uint32_t Flags = 0;
    uint32_t Ieee8021QInfo = 0;
    void* MediaSpecificInfo = nullptr;
    void* WdiFrameMetadata = nullptr;
};

// Maps a memory descriptor into system space (normal or high priority);
// null when the mapping fails.
uint8_t* MmGetSystemAddressForMdlSafe(MDL* mdl, uint32_t priority);

struct SCATTER_GATHER_ELEMENT {
    uint64_t Address;
    uint32_t Length;
    uint32_t Reserved;
};
struct SCATTER_GATHER_LIST {
    uint32_t NumberOfElements;
    uint32_t Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
};
static_assert(sizeof(SCATTER_GATHER_ELEMENT) == 16);

// The list that fits `size` bytes holds this many elements.
constexpr uint32_t SgListCapacity(uint32_t size) {
    return size < 8 + sizeof(SCATTER_GATHER_ELEMENT)
               ? 0
               : (size - 8) / static_cast<uint32_t>(sizeof(SCATTER_GATHER_ELEMENT));
}

// The miniport's scatter-gather callback (registered with the SG DMA handle).
using MINIPORT_PROCESS_SG_LIST = void (*)(void* deviceObject, void* reserved,
                                          SCATTER_GATHER_LIST* list, void* context);

// Builds the list of the NET_BUFFER's bytes in `sgBuffer` and calls the
// registered callback with it and `context` before returning. Called at
// DISPATCH_LEVEL. STATUS_INSUFFICIENT_RESOURCES when the list does not fit
// the buffer or a range cannot be mapped (the callback is not called then).
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE sgDmaHandle, NET_BUFFER* netBuffer,
                                         void* context, uint32_t flags, void* sgBuffer,
                                         uint32_t sgBufferSize);
void NdisMFreeNetBufferSGList(NDIS_HANDLE sgDmaHandle, SCATTER_GATHER_LIST* list,
                              NET_BUFFER* netBuffer);

namespace os::ndis {
// Test control of the stand-in: the next n list allocations are refused;
// every element is split at this many bytes (0: one element per descriptor).
void FailNextSgLists(uint32_t n);
void SetSgElementSplit(uint32_t bytes);
}  // namespace os::ndis
