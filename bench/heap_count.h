// Heap allocations made by the benchmark binary (its global operator new
// counts them), beside the stand-in pool's own count: what a path allocates
// per frame is both.
#pragma once
#include <cstdint>

namespace benchrig {
uint64_t HeapAllocationCount();
}  // namespace benchrig
