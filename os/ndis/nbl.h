// NET_BUFFER_LIST, NET_BUFFER and memory descriptors as the driver builds and
// the OS reads them (received frames) or the OS builds and the driver reads
// them (frames to send), with the pools they come from, and the
// scatter-gather list the OS builds for one NET_BUFFER when a miniport maps
// it for a transfer to the device. A pool counts what it has
// handed out; freeing a pool that still has lists out, or a list into a pool
// it does not come from, is a verifier error.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/kernel/mdl.h"
#include "os/ndis/ndis.h"

inline constexpr uint32_t NDIS_PAGE_SIZE = 4096;

struct NET_BUFFER {
    NET_BUFFER* Next = nullptr;
    MDL* CurrentMdl = nullptr;
    uint32_t CurrentMdlOffset = 0;
    uint32_t DataLength = 0;
    MDL* MdlChain = nullptr;
    uint32_t DataOffset = 0;
    void* MiniportReserved[4] = {};
};

// 802.1Q information: the user priority (the TID of a WMM frame) in bits 16-19.
inline constexpr uint32_t NBL_8021Q_PRIORITY_SHIFT = 16;
inline constexpr uint32_t NBL_8021Q_PRIORITY_MASK = 0xF;

enum NDIS_NET_BUFFER_LIST_INFO : uint32_t {
    Ieee8021QNetBufferListInfo = 0,
    MediaSpecificInformation = 1,
    MaxNetBufferListInfo = 2,
};

struct NET_BUFFER_LIST {
    NET_BUFFER_LIST* Next = nullptr;
    NET_BUFFER* FirstNetBuffer = nullptr;
    void* MiniportReserved[2] = {};
    NDIS_HANDLE SourceHandle = nullptr;
    void* NetBufferListInfo[MaxNetBufferListInfo] = {};
    NDIS_STATUS Status = 0;
    void* Pool = nullptr;  // the pool it came from
    uint32_t Flags = 0;
    void* WdiFrameMetadata = nullptr;
};

inline constexpr uint8_t NDIS_OBJECT_TYPE_DEFAULT = 0x80;
inline constexpr uint8_t NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = 1;
inline constexpr uint16_t NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = 16;
inline constexpr uint8_t NET_BUFFER_POOL_PARAMETERS_REVISION_1 = 1;
inline constexpr uint16_t NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 = 12;

struct NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header{};
    uint8_t ProtocolId = 0;
    BOOLEAN fAllocateNetBuffer = 0;
    uint16_t ContextSize = 0;
    uint32_t PoolTag = 0;
    uint32_t DataSize = 0;
};
struct NET_BUFFER_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header{};
    uint32_t PoolTag = 0;
    uint32_t DataSize = 0;
};

// Null (after a verifier report) for parameters whose header is not the
// published one; null when memory runs out.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE handle,
                                          const NET_BUFFER_LIST_POOL_PARAMETERS* parameters);
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE handle,
                                      const NET_BUFFER_POOL_PARAMETERS* parameters);
void NdisFreeNetBufferListPool(NDIS_HANDLE pool);
void NdisFreeNetBufferPool(NDIS_HANDLE pool);

// A list with one NET_BUFFER over `mdl` from a pool made with
// fAllocateNetBuffer; no context area or backfill is supported.
NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, uint16_t contextSize,
                                                       uint16_t backfill, MDL* mdl,
                                                       uint32_t dataOffset, uint32_t dataLength);
void NdisFreeNetBufferList(NET_BUFFER_LIST* list);
// Moves the buffer's data start `bytes` back into the unused space in front
// of it (a pool with a data size gives its buffers that space when asked
// for a data offset); STATUS_INSUFFICIENT_RESOURCES when there is not that
// much, or when asked to allocate more.
NDIS_STATUS NdisRetreatNetBufferDataStart(NET_BUFFER* nb, uint32_t bytes, uint32_t offsetDelta,
                                          void* allocate);

MDL* NdisAllocateMdl(NDIS_HANDLE handle, void* virtualAddress, uint32_t length);
void NdisFreeMdl(MDL* mdl);
// Re-points a descriptor at another range (the pages it spans set its size).
void MmInitializeMdl(MDL* mdl, void* virtualAddress, uint32_t length);
void MmBuildMdlForNonPagedPool(MDL* mdl);
namespace os::ndis {
// Lists a pool has handed out and not had back.
uint32_t NetBufferListsOutstanding(NDIS_HANDLE pool);
// Lists with the OS's frames: every pool and descriptor made and not freed.
uint32_t LiveNetBufferListPools();
uint32_t LiveMdls();
}  // namespace os::ndis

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
