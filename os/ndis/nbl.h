// NET_BUFFER_LIST, NET_BUFFER and memory descriptors as the driver builds and
// the OS reads them, with the pools they come from. A pool counts what it has
// handed out; freeing a pool that still has lists out, or a list into a pool
// it does not come from, is a verifier error.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/ndis/ndis.h"

// A memory descriptor over one virtually contiguous range.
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
inline constexpr uint32_t NDIS_PAGE_SIZE = 4096;

struct NET_BUFFER {
    NET_BUFFER* Next = nullptr;
    MDL* CurrentMdl = nullptr;
    uint32_t CurrentMdlOffset = 0;
    uint32_t DataLength = 0;
    MDL* MdlChain = nullptr;
    uint32_t DataOffset = 0;
};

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

MDL* NdisAllocateMdl(NDIS_HANDLE handle, void* virtualAddress, uint32_t length);
void NdisFreeMdl(MDL* mdl);
// Re-points a descriptor at another range (the pages it spans set its size).
void MmInitializeMdl(MDL* mdl, void* virtualAddress, uint32_t length);
void MmBuildMdlForNonPagedPool(MDL* mdl);
// The range's first byte as the system sees it; null before it is mapped.
inline uint8_t* MmGetSystemAddressForMdlSafe(MDL* mdl, uint32_t /*priority*/) {
    return mdl == nullptr ? nullptr : mdl->MappedSystemVa;
}

namespace os::ndis {
// Lists a pool has handed out and not had back.
uint32_t NetBufferListsOutstanding(NDIS_HANDLE pool);
// Lists with the OS's frames: every pool and descriptor made and not freed.
uint32_t LiveNetBufferListPools();
uint32_t LiveMdls();
}  // namespace os::ndis
