// Receive pool and queue operations on runs of packets: a receive pass takes
// its fresh buffers, queues what the ring filled and dequeues it again under
// one lock acquisition per run instead of one per packet.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Up to `count` packets of the pool into packets[]; returns how many. Fewer
// than asked marks the pool starved, as a failed RxDmaqAlloc does.
uint32_t RxDmaqAllocRun(AdapterContext* adapter, uint32_t pool, RxDmaqPacket** packets,
                        uint32_t count);
// Appends packets[0..count) to the ring's processing queue, in order.
void RxProcqEnqueueRun(AdapterContext* adapter, RxDmaqPacket* const* packets, uint32_t count,
                       uint32_t ring);
// Takes up to `count` packets from the head of the ring's processing queue.
uint32_t RxProcqDequeueRun(AdapterContext* adapter, uint32_t ring, RxDmaqPacket** packets,
                           uint32_t count);
