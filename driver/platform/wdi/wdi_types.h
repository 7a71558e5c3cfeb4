// WDI state of the adapter record: registration hand-over, OID history and
// dispatch, the pending task, the aborted scan-task list.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/ndis/miniport.h"
#include "os/ndis/ndis.h"
#include "os/wdi/message.h"
#include "os/wdi/tlv.h"
#include "os/wdi/wdi.h"

struct AdapterContext;
struct PortContext;

using TlvContext = os::wdi::TlvContext;
using WdiMessageHeader = os::wdi::WdiMessageHeader;

inline constexpr uint32_t WDI_ADAPTER_ALLOCATED = 0x1;
inline constexpr uint32_t WDI_ADAPTER_RELEASED = 0x2;

inline constexpr uint32_t WDI_MILESTONE_ALLOCATED = 0x1;

inline constexpr uint32_t WDI_MAX_PORTS = 5;
inline constexpr uint32_t OID_HISTORY_SIZE = 10;
// Direct OID requests being dispatched at one time that are known as direct.
inline constexpr uint32_t WDI_DIRECT_REQUEST_SLOTS = 8;
inline constexpr uint32_t WDI_TASK_TABLE_SIZE = 20;
inline constexpr uint32_t WDI_PROPERTY_TABLE_SIZE = 27;
inline constexpr uint16_t WDI_TASK_ROW_NONE = 255;

// Completion-sent slots of the task control block.
inline constexpr uint32_t WDI_COMPLETION_SLOT_SCAN = 0;
inline constexpr uint32_t WDI_COMPLETION_SLOT_CONNECT = 1;
inline constexpr uint32_t WDI_COMPLETION_SLOT_ROAM = 2;
inline constexpr uint32_t WDI_COMPLETION_SLOT_P2P_DISCOVER = 3;
inline constexpr uint32_t WDI_COMPLETION_SLOT_COUNT = 4;

// Most entries the aborted scan-task list keeps; the oldest goes first.
inline constexpr uint32_t ABORT_TASK_TID_LIST_MAX = 32;

struct OidHistoryEntry {
    uint64_t TimeMs = 0;
    uint32_t Oid = 0;
    uint32_t Direct = 0;
    uint8_t Completed = 0;
    uint32_t Status = 0;
};

struct WdiTaskControlBlock {
    uint32_t CurrentTaskOid = 0;
    uint8_t Direct = 0;
    std::atomic<uint32_t> CompletionSent[WDI_COMPLETION_SLOT_COUNT] = {};
    void* RequestId = nullptr;
    uint8_t Active = 0;
    WdiMessageHeader HeaderCopy{};
    NDIS_OID_REQUEST RequestCopy{};
    uint8_t* PrivateMessage = nullptr;  // the whole message, "99ZQ"
    uint32_t PrivateMessageLength = 0;
    uint32_t TransactionId = 0;
    uint16_t RowIndex = WDI_TASK_ROW_NONE;
    // Tells the tasks apart: a new number for every task stored, never 0.
    uint32_t TaskSerial = 0;
    std::atomic<uint8_t> Pending{0};
    std::atomic<uint8_t> AbortRequested{0};
};

struct AbortTaskTidEntry {
    AbortTaskTidEntry* Flink = nullptr;
    AbortTaskTidEntry* Blink = nullptr;
    uint32_t TransactionId = 0;
    uint8_t Aborted = 0;
};

// The configuration values the WDI front end reads, with their defaults.
struct WdiSettings {
    uint8_t AbortTaskImprovement = 0;
    uint8_t EnableSystemEventLog = 1;
    uint32_t FwStallRecovery = 7;
    uint8_t DmaRemappingEn = 0;
    uint8_t RebootScanEnhancement = 1;
};

struct WdiRegion {
    std::atomic<uint32_t> WdiAdapterState{0};
    os::wdi::WdiInitParameters OsWdiInitParameters{};
    TlvContext TlvCtx{};
    uint32_t WdiMilestone = 0;
    // Written by open, close and shutdown; read by the command path and
    // error recovery on their own threads.
    std::atomic<uint8_t> WdiClosing{0};
    std::atomic<uint8_t> WdiShuttingDown{0};
    WdiSettings WdiConfig{};

    // OID entry and dispatch.
    OidHistoryEntry OidHistory[OID_HISTORY_SIZE] = {};
    uint32_t OidHistoryNext = 0;
    // The direct OID requests under dispatch, by request: the mark belongs to
    // a request, so one direct request arriving while a plain one is on its
    // way never makes the plain one's task run inline.
    std::atomic<const NDIS_OID_REQUEST*> DirectOidRequests[WDI_DIRECT_REQUEST_SLOTS] = {};
    void* TaskParamBuffer[WDI_TASK_TABLE_SIZE] = {};
    void* PropertyParamBuffer[WDI_PROPERTY_TABLE_SIZE] = {};

    // The pending task.
    WdiTaskControlBlock TaskCb{};
    NDIS_SPIN_LOCK TaskLock;
    NDIS_SPIN_LOCK TaskMessageLock;
    std::atomic<uint8_t> ScanAbortMark{0};
    std::atomic<uint32_t> AbortedScanTransactionId{0};
    std::atomic<uint8_t> DisconnectWait[WDI_MAX_PORTS] = {};
    // Per port: the OID request waiting for the port's work item, the item
    // and the routine it runs.
    std::atomic<NDIS_OID_REQUEST*> PortQueuedOidRequest[WDI_MAX_PORTS] = {};
    NDIS_IO_WORKITEM PortWorkItem[WDI_MAX_PORTS];
    void (*PortWorkRoutine[WDI_MAX_PORTS])(PortContext* port, void* context) = {};
    // What the item hands its routine: the task it was queued for.
    void* PortWorkContext[WDI_MAX_PORTS] = {};
    // Port work items queued or running, under PortWorkLock; PortWorkIdle is
    // set exactly while there are none. Halt waits for it.
    NDIS_SPIN_LOCK PortWorkLock;
    uint32_t PortWorkActive = 0;
    KEVENT PortWorkIdle;

    // Aborted scan-task list: a circular list through AbortTaskTidHead.
    AbortTaskTidEntry AbortTaskTidHead{};
    NDIS_SPIN_LOCK AbortTaskTidLock;
    uint32_t AbortTaskTidCount = 0;
    uint8_t AbortTaskTidListReady = 0;
};
