// A receive pool of a fuzz rig (pool 0 unless told otherwise): the given
// packets, all free, in the ring of pointers the pool keeps its free packets
// in (as the pool builder leaves them), so that the driver's own take and
// give-back work on them.
#pragma once
#include <cstdint>
#include <vector>

#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"

class FuzzRxPool {
  public:
    void Fill(HifPciContext* hif, RxDmaqPacket* packets, uint32_t count, uint32_t poolNumber = 0) {
        ring_.assign(count, nullptr);
        RxDmaqPool& pool = hif->Dmaq.RxPool[poolNumber];
        DmaqQueueInit(&pool.Free);
        pool.Built = count;
        pool.FreeRing = ring_.data();
        pool.FreeCapacity = count;
        pool.FreeFirst = 0;
        for (uint32_t i = 0; i < count; ++i) {
            packets[i].PoolNumber = poolNumber;
            packets[i].InFreeRing = true;
            ring_[i] = &packets[i];
        }
        pool.Free.Count = count;
    }

  private:
    std::vector<RxDmaqPacket*> ring_;
};
