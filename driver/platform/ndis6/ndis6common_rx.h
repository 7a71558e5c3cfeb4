// The receive hand-off to the OS: the pre-built receive records and their
// NBL pools, the wrap of one received frame (no copy) with its 802.11
// receive context, and the per-port batches that go to the OS together.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Built once at bring-up; STATUS_INSUFFICIENT_RESOURCES when a pool or the
// placeholder cannot be made, or when a record cannot be built (the records
// built so far stay usable).
NTSTATUS NdisCommonInitAllocNBLs(AdapterContext* adapter);
// At halt, after the receive path stopped and the OS gave every frame back.
void NdisCommonInitFreeNBLs(AdapterContext* adapter);

// Fills the 48-byte native 802.11 receive context; a time stamp of 0 is none.
void Ndis6CommonFillReceiveContext(AdapterContext* adapter, PortContext* port, uint8_t* context,
                                   uint64_t timeStamp);
// Wraps one received frame (the packet's header pointer and frame length
// describe it) and hands it to the OS, alone or in the port's batch. The
// packet is always consumed.
void Ndis6CommonReportEthFrameToLLC(AdapterContext* adapter, PortContext* port,
                                    RxDmaqPacket* packet, uint8_t userPriority, bool fcsFailure,
                                    bool indicateNow);
// The bus-neutral entry: drops the frame while the OS's receive data path is
// stopped.
void NdisCommonReportEthFrameToLLC(AdapterContext* adapter, PortContext* port,
                                   RxDmaqPacket* packet, uint8_t userPriority, bool fcsFailure,
                                   bool indicateNow);
// Hands the port's collected batch to the OS (under the port's batch lock).
void Ndis6CommonFlushPortBatch(AdapterContext* adapter, uint32_t portIndex);
// Open on a thread while it holds a port's reorder lock outside a receive
// run (an age-out, a block-ack request, an agreement's end, a reassembled
// frame): the frames it hands over join their port's batch, and a batch that
// fell due meanwhile goes to the OS when the outermost hold ends, after the
// caller let the lock go. The OS may call back into the data path from an
// announcement, so it is never told under that lock. Declared before the lock
// is taken.
class RxBatchHold {
  public:
    explicit RxBatchHold(AdapterContext* adapter);
    ~RxBatchHold();
    RxBatchHold(const RxBatchHold&) = delete;
    RxBatchHold& operator=(const RxBatchHold&) = delete;

  private:
    AdapterContext* adapter_;
};

// Receive records on the free list.
uint32_t NdisCommonRxRecordsFree(AdapterContext* adapter);
// Puts a record back on the free list (its packet already returned).
void NdisCommonRxRecordFree(AdapterContext* adapter, NblElement* record);
// NdisCommonRxRecordFree for a run of records: one free-list acquisition.
void NdisCommonRxRecordFreeRun(AdapterContext* adapter, NblElement* const* records, uint32_t n);
// The same with the free-list lock held, the record already cleared.
void NdisCommonRxRecordFreeLocked(RxPathContext* rx, NblElement* record);
// Takes up to `count` free records under one free-list acquisition.
uint32_t NdisCommonRxRecordTakeRun(AdapterContext* adapter, NblElement** records, uint32_t count);

// Copies a frame into a free copy record and prepares a packet of transmit
// pool 0 for it on the port: the caller sends the packet (XmitSendPacket),
// and its completion gives the record back. Null, with everything taken
// given back, for a frame over NBL_COPY_BUFFER_SIZE bytes, with no free copy
// record or packet, or when the transmit preparation refuses the frame.
TxDmaqPacket* Ndis6CommonAllocateNdisNetBufferList(AdapterContext* adapter, PortContext* port,
                                                   const uint8_t* frame, uint32_t length);
// The same by port number, at the bus-neutral layer.
TxDmaqPacket* NdisCommonAllocateNdisNetBufferList(AdapterContext* adapter, uint32_t portNumber,
                                                  const uint8_t* frame, uint32_t length);
// The transmit completion's part for a driver copy: its record back to the
// copy free list (the packet, its scatter-gather list already freed, stays
// the caller's to free).
void NdisCommonCopyRecordRelease(AdapterContext* adapter, TxDmaqPacket* packet);
// Copy records on the copy free list.
uint32_t NdisCommonCopyRecordsFree(AdapterContext* adapter);

struct RxRun;
// Joins a receive run's chain of indications to its port's batch under one
// batch-lock acquisition; with flushAll the whole batch then goes to the OS.
void Ndis6CommonJoinRunChain(AdapterContext* adapter, RxRun* run, bool flushAll);
