/*
 * Builds the pools, buffer lists and memory descriptors that carry network frames. A pool handle
 * is a tagged record checked by its magic number; each list drawn from it is a single allocation
 * holding the list, its one buffer, a descriptor and, if the pool provides it, the data. The list
 * keeps a pointer to its pool, which freeing uses to find the tag and drop the count of lists out,
 * so a pool must outlive its lists. Atomic counters of live pools and descriptors back the leak
 * queries at the end.
 */
#include "os/ndis/nbl.h"

#include <new>

#include "os/kernel/pool.h"
#include "os/kernel/verifier.h"

namespace {

constexpr uint32_t kMdlTag = os::PoolTag("Mdl ");
constexpr uint32_t kPoolRecordTag = os::PoolTag("NblP");

struct NblPool {
    uint32_t Magic = 0;
    uint32_t Tag = 0;
    bool WithNetBuffer = false;
    bool ListPool = true;
    uint32_t DataSize = 0;  // data each NET_BUFFER gets of its own when given none
    std::atomic<uint32_t> Outstanding{0};
};
constexpr uint32_t kPoolMagic = 0x4E424C50;

// A list and its one NET_BUFFER in one block.
struct NblBlock {
    // Must stay the first member: NdisFreeNetBufferList casts the list pointer straight back to
    // the block.
    NET_BUFFER_LIST List;
    NET_BUFFER Buffer;
    MDL OwnMdl;          // over the data behind the block, when the pool gives data
    uint32_t Bytes = 0;  // the block's allocation, data included
};

std::atomic<uint32_t> gLivePools{0};
std::atomic<uint32_t> gLiveMdls{0};

// Turns a handle into its pool, or reports and returns null for a null handle or a wrong magic.
// The magic is read through the pointer, so the handle must point to readable memory.
NblPool* PoolOf(NDIS_HANDLE handle) {
    auto* pool = static_cast<NblPool*>(handle);
    if (pool == nullptr || pool->Magic != kPoolMagic) {
        os::VerifierFail("NBL pool %p is not a pool", handle);
        return nullptr;
    }
    return pool;
}

NDIS_HANDLE MakePool(uint32_t tag, bool withNetBuffer, bool listPool, uint32_t dataSize = 0) {
    void* mem = os::PoolAllocate(sizeof(NblPool), kPoolRecordTag);
    if (mem == nullptr) return nullptr;
    // Pool memory is raw, so placement new runs the member initialisers, the atomic's included;
    // FreePool calls the destructor by hand to match.
    auto* pool = new (mem) NblPool();
    pool->Magic = kPoolMagic;
    pool->Tag = tag;
    pool->WithNetBuffer = withNetBuffer;
    pool->ListPool = listPool;
    pool->DataSize = dataSize;
    gLivePools.fetch_add(1);
    return pool;
}

void FreePool(NDIS_HANDLE handle) {
    NblPool* pool = PoolOf(handle);
    if (pool == nullptr) return;
    // The report doesn't stop the free. Every list still out holds a pointer to this pool, so
    // callers must return all lists first.
    if (pool->Outstanding.load() != 0) {
        os::VerifierFail("NBL pool freed with %u lists still out", pool->Outstanding.load());
    }
    pool->Magic = 0;
    pool->~NblPool();
    os::PoolFree(pool, kPoolRecordTag, sizeof(NblPool));
    gLivePools.fetch_sub(1);
}

// Counts the pages touched by a range, going by its first and last byte. A range starting 4000
// bytes into a page and 200 long ends at byte 4199, so it spans 2 pages. Length 0 counts as 1
// page, which also avoids the wrap of length - 1.
uint32_t SpanPages(const uint8_t* va, uint32_t length) {
    const auto start = reinterpret_cast<uintptr_t>(va);
    const uintptr_t first = start / NDIS_PAGE_SIZE;
    const uintptr_t last = (start + (length == 0 ? 0 : length - 1)) / NDIS_PAGE_SIZE;
    return static_cast<uint32_t>(last - first + 1);
}

}  // namespace

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE,
                                          const NET_BUFFER_LIST_POOL_PARAMETERS* p) {
    if (p == nullptr || p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        p->Header.Revision != NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        p->Header.Size != NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1) {
        os::VerifierFail("NBL pool parameters with a wrong header");
        return nullptr;
    }
    // The data size counts only when the pool also supplies the NET_BUFFER, since the data is
    // reached through that buffer.
    return MakePool(p->PoolTag, p->fAllocateNetBuffer != 0, true,
                    p->fAllocateNetBuffer != 0 ? p->DataSize : 0);
}

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE, const NET_BUFFER_POOL_PARAMETERS* p) {
    if (p == nullptr || p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        p->Header.Revision != NET_BUFFER_POOL_PARAMETERS_REVISION_1 ||
        p->Header.Size != NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1) {
        os::VerifierFail("NET_BUFFER pool parameters with a wrong header");
        return nullptr;
    }
    // Marked as not a list pool, so NdisAllocateNetBufferAndNetBufferList refuses this handle.
    return MakePool(p->PoolTag, true, false);
}

void NdisFreeNetBufferListPool(NDIS_HANDLE pool) { FreePool(pool); }
void NdisFreeNetBufferPool(NDIS_HANDLE pool) { FreePool(pool); }

NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE handle, uint16_t contextSize,
                                                       uint16_t backfill, MDL* mdl,
                                                       uint32_t dataOffset, uint32_t dataLength) {
    NblPool* pool = PoolOf(handle);
    if (pool == nullptr) return nullptr;
    if (!pool->ListPool || !pool->WithNetBuffer || contextSize != 0 || backfill != 0) {
        os::VerifierFail("NBL with NET_BUFFER from a pool that cannot give one");
        return nullptr;
    }
    // Without memory descriptors of the caller's, a pool with a data size
    // gives the buffer that much data of its own.
    const uint32_t own = mdl == nullptr ? pool->DataSize : 0;
    // Subtracting after the offset check keeps the sum from overflowing. With 2048 bytes of data,
    // offset 2000 leaves 48, so a length of 100 is refused. A caller's own descriptor chain isn't
    // checked against the offset or length.
    if (own != 0 && (dataOffset > own || dataLength > own - dataOffset)) {
        os::VerifierFail("NET_BUFFER of %u+%u bytes from a pool of %u-byte data", dataOffset,
                         dataLength, own);
        return nullptr;
    }
    const uint32_t bytes = static_cast<uint32_t>(sizeof(NblBlock)) + own;
    void* mem = os::PoolAllocate(bytes, pool->Tag);
    if (mem == nullptr) return nullptr;
    auto* block = new (mem) NblBlock();
    block->Bytes = bytes;
    if (own != 0) {
        // The data starts right behind the block, in the same allocation, so it lives exactly as
        // long as the list.
        MmInitializeMdl(&block->OwnMdl, reinterpret_cast<uint8_t*>(block + 1), own);
        MmBuildMdlForNonPagedPool(&block->OwnMdl);
        mdl = &block->OwnMdl;
    }
    block->List.FirstNetBuffer = &block->Buffer;
    block->List.Pool = pool;
    // The current descriptor starts as the head of the chain, which is why both offsets take the
    // same value; this expects the data to start within the first descriptor.
    block->Buffer.MdlChain = mdl;
    block->Buffer.CurrentMdl = mdl;
    block->Buffer.DataOffset = dataOffset;
    block->Buffer.CurrentMdlOffset = dataOffset;
    block->Buffer.DataLength = dataLength;
    pool->Outstanding.fetch_add(1);
    return &block->List;
}

void NdisFreeNetBufferList(NET_BUFFER_LIST* list) {
    if (list == nullptr) return;
    NblPool* pool = PoolOf(list->Pool);
    if (pool == nullptr) return;
    auto* block = reinterpret_cast<NblBlock*>(list);
    pool->Outstanding.fetch_sub(1);
    const uint32_t tag = pool->Tag;
    // Copied out before the destructor ends the block's life; the free needs the full size, data
    // included.
    const uint32_t bytes = block->Bytes;
    block->~NblBlock();
    os::PoolFree(block, tag, bytes);
}

NDIS_STATUS NdisRetreatNetBufferDataStart(NET_BUFFER* nb, uint32_t bytes, uint32_t, void* allocate) {
    if (nb == nullptr) return STATUS_INVALID_PARAMETER;
    // Only the unused space in front of the data: the stand-in has no
    // routine to chain new memory in front.
    if (allocate != nullptr || nb->DataOffset < bytes || nb->CurrentMdlOffset < bytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    nb->DataOffset -= bytes;
    nb->CurrentMdlOffset -= bytes;
    nb->DataLength += bytes;
    return STATUS_SUCCESS;
}

MDL* NdisAllocateMdl(NDIS_HANDLE, void* virtualAddress, uint32_t length) {
    void* mem = os::PoolAllocate(sizeof(MDL), kMdlTag);
    if (mem == nullptr) return nullptr;
    auto* mdl = new (mem) MDL();
    MmInitializeMdl(mdl, virtualAddress, length);
    MmBuildMdlForNonPagedPool(mdl);
    gLiveMdls.fetch_add(1);
    return mdl;
}

// Frees the descriptor alone; the memory it describes remains the caller's.
void NdisFreeMdl(MDL* mdl) {
    if (mdl == nullptr) return;
    mdl->~MDL();
    os::PoolFree(mdl, kMdlTag, sizeof(MDL));
    gLiveMdls.fetch_sub(1);
}

void MmInitializeMdl(MDL* mdl, void* virtualAddress, uint32_t length) {
    auto* va = static_cast<uint8_t*>(virtualAddress);
    const auto address = reinterpret_cast<uintptr_t>(va);
    mdl->Next = nullptr;
    // Splits the address into page start and offset: 0x12345 becomes StartVa 0x12000 and
    // ByteOffset 0x345.
    mdl->StartVa = va - address % NDIS_PAGE_SIZE;
    mdl->ByteOffset = static_cast<uint32_t>(address % NDIS_PAGE_SIZE);
    mdl->ByteCount = length;
    // Re-pointing clears the mapping and flags, so MmBuildMdlForNonPagedPool has to be called
    // again afterwards.
    mdl->MappedSystemVa = nullptr;
    mdl->MdlFlags = 0;
    // Adds one pointer-sized entry for each page spanned to the descriptor's own size.
    mdl->Size = static_cast<uint32_t>(sizeof(MDL) + sizeof(uintptr_t) * SpanPages(va, length));
}

void MmBuildMdlForNonPagedPool(MDL* mdl) {
    // Page start plus offset gives back the address passed to MmInitializeMdl; nothing new is
    // mapped.
    mdl->MappedSystemVa = mdl->StartVa + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

namespace os::ndis {
// A bad handle is reported and reads as 0, so 0 alone doesn't prove the handle was a live pool.
uint32_t NetBufferListsOutstanding(NDIS_HANDLE handle) {
    NblPool* pool = PoolOf(handle);
    return pool == nullptr ? 0 : pool->Outstanding.load();
}
uint32_t LiveNetBufferListPools() { return gLivePools.load(); }
uint32_t LiveMdls() { return gLiveMdls.load(); }
}  // namespace os::ndis
