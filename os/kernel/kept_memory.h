// Large mappings kept after their free for the next block of the same size
// (the pool's large blocks, the bus's large common buffers): between owners
// a kept mapping is out of bounds to the host, so that a use after the free
// faults.
//
// Under AddressSanitizer the mapping is poisoned instead of protected: a
// protection change drops the pages from the processor's view, and the next
// owner's first pass over them then takes a fault per page, which cost more
// than the rest of an open; a use after the free is still reported, with
// the access's stack. Elsewhere the pages are made inaccessible.
#pragma once
#include <sys/mman.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QVO_KEPT_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVO_KEPT_POISON 1
#endif
#endif

#ifdef QVO_KEPT_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace os {

// Makes a kept mapping inaccessible; false when it could not be (the caller
// unmaps it then).
inline bool HideKeptMapping(void* base, size_t length) {
#ifdef QVO_KEPT_POISON
    ASAN_POISON_MEMORY_REGION(base, length);
    return true;
#else
    return mprotect(base, length, PROT_NONE) == 0;
#endif
}

// Makes a kept mapping usable again for its next owner.
inline bool ShowKeptMapping(void* base, size_t length) {
#ifdef QVO_KEPT_POISON
    ASAN_UNPOISON_MEMORY_REGION(base, length);
    return true;
#else
    return mprotect(base, length, PROT_READ | PROT_WRITE) == 0;
#endif
}

}  // namespace os
