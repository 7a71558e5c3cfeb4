#include "driver/platform/ndis6/n6indicate.h"

#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"

namespace {
NblElement* RecordOf(NET_BUFFER_LIST* nbl) {
    return nbl == nullptr ? nullptr : static_cast<NblElement*>(nbl->MiniportReserved[1]);
}
}  // namespace

void PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                   uint32_t portIndex, uint32_t count) {
    N6PlatformIndicateRecvPktToNdis(adapter, first, portIndex, count);
}

uint32_t N6PlatformRxFramesHeldByOs(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->RxPathContext == nullptr) return 0;
    return adapter->RxPathContext->HeldByOs.load();
}

void N6PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                     uint32_t portIndex, uint32_t count) {
    RxPathContext* rx = adapter->RxPathContext;
    NblElement* record = RecordOf(first);
    if (record == nullptr || portIndex >= MAX_PORT_NUM || count == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "receive indication without a frame record");
        return;
    }
    rx->HeldByOs.fetch_add(count);
    RxIndicationHistoryEntry& h = rx->History[rx->HistoryIndex % RX_INDICATION_HISTORY];
    h.Frame = first;
    h.PortIndex = portIndex;
    h.AbovePassive = KeGetCurrentIrql() > PASSIVE_LEVEL;
    h.FrameCount = count;
    h.QueueTag = record->QueueTag;
    rx->HistoryIndex = static_cast<uint8_t>((rx->HistoryIndex + 1) % RX_INDICATION_HISTORY);
    record->BatchCount = count;

    const uint32_t state = rx->DataPathRxState.load();
    if (state == DATAPATH_RX_RUNNING || state == DATAPATH_RX_PAUSED) {
        RxPortQueue& q = rx->Queue[portIndex];
        NdisAcquireSpinLock(&q.Lock);
        record->Next = nullptr;
        if (q.Tail == nullptr) {
            q.Head = record;
        } else {
            q.Tail->Next = record;
        }
        q.Tail = record;
        ++q.Count;
        NdisReleaseSpinLock(&q.Lock);
        if (state == DATAPATH_RX_RUNNING && rx->OsApi.RxInorderDataIndication != nullptr) {
            uint32_t level = WDI_RX_INDICATION_LEVEL_NEXT;
            os::wdi::WdiRxThrottleParameters throttle{};
            os::wdi::WdiRxThrottleParameters* throttleArg = nullptr;
            if (rx->HostFipsMode[portIndex] != 0) {
                level = WDI_RX_INDICATION_LEVEL_FIPS;
            } else if (rx->FirstIndication == 0) {
                level = WDI_RX_INDICATION_LEVEL_FIRST;
                throttle.MaxNblsToIndicate = 0xFFFFFFFF;
                throttle.MorePending = 0;
                throttleArg = &throttle;
                rx->FirstIndication = 1;
            }
            NDIS_STATUS status = STATUS_SUCCESS;
            rx->OsApi.RxInorderDataIndication(rx->OsApi.DataPathHandle, level,
                                              os::wdi::kWdiPeerAll,
                                              static_cast<uint16_t>(portIndex), throttleArg,
                                              &status);
            if (status == os::wdi::kStatusNdisPaused) {
                rx->DataPathRxState.store(DATAPATH_RX_PAUSED);
                // The announced batch stays queued until the OS resumes.
                NdisAcquireSpinLock(&q.CountLock);
                ++q.HeldWhilePaused;
                NdisReleaseSpinLock(&q.CountLock);
            }
        } else if (state == DATAPATH_RX_PAUSED) {
            NdisAcquireSpinLock(&q.CountLock);
            ++q.HeldWhilePaused;
            NdisReleaseSpinLock(&q.CountLock);
        }
        return;
    }
    // Nobody takes frames: every frame of the chain is recycled at once.
    NET_BUFFER_LIST* nbl = first;
    for (uint32_t i = 0; i < count && nbl != nullptr; ++i) {
        NET_BUFFER_LIST* next = nbl->Next;
        NblElement* e = RecordOf(nbl);
        if (e != nullptr) {
            if (e->RxPacket != nullptr) RxDmaqFree(adapter, e->RxPacket);
            NdisCommonRxRecordFree(adapter, e);
        }
        rx->HeldByOs.fetch_sub(1);
        nbl = next;
    }
}
