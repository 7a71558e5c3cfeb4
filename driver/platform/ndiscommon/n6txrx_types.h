// Transmit and receive data-path blocks of the adapter, and the transmit
// region of every port.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/dmaq_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"
#include "os/ndis/nbl.h"
#include "os/wdi/datapath_rx.h"

inline constexpr uint32_t TX_QUEUE_COUNT = 5;

// The reasons of a transmit pause, as the TX pause state keeps them.
inline constexpr uint8_t TX_PAUSE_NONE = 0;
inline constexpr uint8_t TX_PAUSE_NO_CREDIT = 1;
inline constexpr uint8_t TX_PAUSE_RECOVERY = 2;
inline constexpr uint8_t TX_PAUSE_NO_PARKING = 4;

// Free packets of TX pool 0 below which the OS gets no credit, and at which
// a paused transmission restarts.
inline constexpr uint32_t TX_RESTART_FREE_PACKETS = 1024;

struct NblElement;

// The certificate-test state: what the receive hand-off last saw of an EAP
// frame while BlockEAPStart is 1, and the marks the transmit path acts on
// and clears. Single bytes, written and read without a lock.
struct CertTestState {
    std::atomic<uint8_t> EapId{0};
    std::atomic<uint8_t> MoreFragments{0};   // 0x40 or 0
    std::atomic<uint8_t> LengthIncluded{0};  // 0x80 or 0
    std::atomic<uint8_t> EapType{0};         // 25 is PEAP
    std::atomic<uint8_t> FakeCaSeen{0};
    // Armed by a key installed while fgCertSCV is set on a connection to
    // the test network (its SSID prefix).
    std::atomic<uint8_t> ScvArmed{0};
};

// The records the driver copies a frame into to send it itself, each with
// its own buffer of the largest frame.
inline constexpr uint32_t NBL_COPY_RECORD_COUNT = 1024;
inline constexpr uint32_t NBL_COPY_BUFFER_SIZE = 2346;

// The free copy records, first in first out (taken at the head, given back
// at the tail).
struct NblCopyFreeList {
    NblElement* Head = nullptr;
    NblElement* Tail = nullptr;
    uint32_t Count = 0;
    NDIS_SPIN_LOCK Lock;
};

struct TxPathContext {
    ThreadRecord SendDataThreadAfterSER;
    std::atomic<uint8_t> TxPauseState{TX_PAUSE_NONE};
    // One drain of a queue index at a time, whatever the port.
    uint8_t DequeueBusy[TX_QUEUE_COUNT] = {};
    NDIS_SPIN_LOCK DequeueLock[TX_QUEUE_COUNT];
    std::atomic<uint32_t> SentPerQueue[4] = {};
    // MSDUs taken from the OS.
    std::atomic<uint32_t> MsduCount{0};
    std::atomic<int64_t> LastTxTime{0};
    // Packets of OS frames handed towards DMA mapping and not yet completed.
    // The outstanding packets, the frames and data frames in flight and the
    // pool's in-flight count are this one number here: every packet in
    // flight carries a data frame of the OS and comes from pool 0. A send
    // run counts its packets as it takes them from the pool, before any of
    // them can complete.
    std::atomic<uint32_t> FramesInFlight{0};
    // Send passes under way on any thread: the system error recovery's stop
    // step waits for them to end, not for the frames they left queued.
    std::atomic<uint32_t> SendPassesRunning{0};
    std::atomic<uint32_t> CompletedFrames{0};
    std::atomic<uint64_t> TxBytes{0};
    std::atomic<uint32_t> TxFrames{0};
    std::atomic<uint32_t> GroupFrames{0};
    // OS frames whose last packet is done, waiting for the next flush; owned
    // by the transmit-done report handler (one report at a time).
    NET_BUFFER_LIST* PendingChainHead = nullptr;
    NET_BUFFER_LIST* PendingChainTail = nullptr;
    NDIS_SPIN_LOCK PendingChainLock;
    // Frames the OS gave that were dropped for want of a packet or mapping.
    std::atomic<uint32_t> DroppedMsdus{0};
    // The two transmit-hang counters the diagnostics request reports. No
    // step of the transmit path declares a hang, so they stay 0 for the
    // adapter's life; the request reads them as they are.
    std::atomic<uint32_t> TxHangCount[2] = {};
    // Set while the adapter shares its radio between channels.
    std::atomic<uint8_t> MultiChannel{0};
    // Sequence of packet ids of frames whose status is wanted (1..99).
    std::atomic<uint32_t> PacketIdSeq{0};
    // Classifier state.
    std::atomic<uint8_t> EapolStartSeen{0};
    std::atomic<int64_t> LastEchoTime{0};
    std::atomic<uint32_t> RtpPort{0};  // 0: the RTP monitor is off
    std::atomic<uint16_t> RtpExpected{0};
    std::atomic<uint32_t> RtpGaps{0};
    uint8_t Initialised = 0;
    // The copy records, built with the receive records.
    NblCopyFreeList CopyFree;
    NblElement* CopyRecords = nullptr;  // NBL_COPY_RECORD_COUNT of them
    uint32_t CopyRecordsBuilt = 0;
    uint8_t CopyLockReady = 0;
};

inline constexpr uint32_t NBL_RX_RECORD_COUNT = 1024;
inline constexpr uint32_t NBL_ELEMENT_MAGIC = 0x3C713C71;
inline constexpr uint32_t NBL_PLACEHOLDER_SIZE = 8192;
inline constexpr uint32_t RX_CONTEXT_SIZE = 48;
inline constexpr uint32_t RX_INDICATION_HISTORY = 128;
inline constexpr uint32_t RX_HOLD_BUFFER_SIZE = 2048;
inline constexpr uint32_t RX_DUP_PEERS = 20;

// One pre-built receive record: the NBL the OS gets, the descriptor that
// points it at the frame in its receive buffer, and the packet behind it.
struct NblElement {
    NblElement* Next = nullptr;  // free list, and the per-port receive queue
    uint32_t Index = 0;
    uint32_t Magic = 0;
    MDL* Mdl = nullptr;
    NET_BUFFER* NetBuffer = nullptr;
    NET_BUFFER_LIST* Nbl = nullptr;
    alignas(8) uint8_t RxContext[RX_CONTEXT_SIZE] = {};
    uint8_t* CopyBuffer = nullptr;  // copy records: NBL_COPY_BUFFER_SIZE bytes
    uint16_t Index16 = 0;
    RxDmaqPacket* RxPacket = nullptr;
    uint32_t BatchCount = 0;  // on a batch's first record
    uint16_t QueueTag = 0;
    uint8_t Eapol = 0;
    // On its free list (under its lock): a second give-back of a free record
    // is refused instead of handing it to two frames.
    bool InFreeList = false;
};

// The free receive records as a stack of pointers, the last given back on
// top: a pass takes a run of them with one copy instead of following each
// record's link to the next (each in a line of its own), and takes the ones
// still warm from their return. One slot per record built.
struct NblFreeList {
    NblElement* Slots[NBL_RX_RECORD_COUNT] = {};
    uint32_t Count = 0;
    NDIS_SPIN_LOCK Lock;
};

// A port's frames collected during a receive pass.
struct RxPortBatch {
    NET_BUFFER_LIST* Head = nullptr;
    NET_BUFFER_LIST* Tail = nullptr;
    uint32_t Count = 0;
    NDIS_SPIN_LOCK Lock;
};

// A port's announced batches, oldest first; each element is the record of
// a batch's first frame.
struct RxPortQueue {
    NblElement* Head = nullptr;
    NblElement* Tail = nullptr;
    uint32_t Count = 0;
    NDIS_SPIN_LOCK Lock;
    uint32_t HeldWhilePaused = 0;  // under CountLock
    NDIS_SPIN_LOCK CountLock;
};

struct RxIndicationHistoryEntry {
    NET_BUFFER_LIST* Frame = nullptr;
    uint32_t PortIndex = 0;
    uint32_t AbovePassive = 0;
    uint32_t FrameCount = 0;
    uint32_t QueueTag = 0;
};

inline constexpr uint32_t DATAPATH_RX_NOT_STARTED = 0;
inline constexpr uint32_t DATAPATH_RX_RUNNING = 1;
inline constexpr uint32_t DATAPATH_RX_PAUSED = 2;
inline constexpr uint32_t DATAPATH_RX_STOPPED = 3;

// Why the receive path dropped a frame; counted per reason.
enum RxDropReason : uint32_t {
    RX_DROP_PARSE = 0,        // descriptor or frame does not fit the buffer
    RX_DROP_NO_PORT,
    RX_DROP_SHORT,            // shorter than its headers
    RX_DROP_PROTOCOL,
    RX_DROP_DUPLICATE,
    RX_DROP_FILTER,
    RX_DROP_NOT_CONNECTED,
    RX_DROP_NULL_DATA,
    RX_DROP_NOT_OWN_BSS,
    RX_DROP_ECHO,
    RX_DROP_FRAGMENT,
    RX_DROP_NOT_RUNNING,
    RX_DROP_NO_RECORD,
    RX_DROP_MGMT,
    RX_DROP_CONTROL,
    RX_DROP_SECURITY,         // refused by a receive security check
    RX_DROP_REASON_COUNT
};

struct RxPathContext {
    uint32_t ReceivesHeldByOs = 0;

    // The receive hand-off's pools and records.
    NDIS_HANDLE NblPool = nullptr;
    NDIS_HANDLE NetBufferPool = nullptr;
    uint8_t* Placeholder = nullptr;
    NblElement* RxRecords = nullptr;
    uint32_t RxRecordsBuilt = 0;
    NblFreeList RxFree;
    RxPortBatch Batch[MAX_PORT_NUM];
    uint32_t BatchTotal = 0;
    uint32_t ByteSum = 0;
    std::atomic<uint64_t> FramesHandedOver{0};
    uint32_t RtpDstPort = 0;
    uint16_t RtpExpectedSeq = 0;

    // The indication to the OS and its hand-over state.
    os::wdi::WdiRxDataApi OsApi{};
    std::atomic<uint32_t> DataPathRxState{DATAPATH_RX_NOT_STARTED};
    RxPortQueue Queue[MAX_PORT_NUM];
    // Orders a pause the OS answered against its resumes: a resume holds it
    // while it announces what was held, and a paused answer is recorded
    // under it. Resumes counts the resumes begun, so that an answer that
    // crossed one is announced again rather than left held while the OS runs.
    NDIS_SPIN_LOCK PauseLock;
    std::atomic<uint32_t> Resumes{0};
    uint8_t FirstIndication = 0;
    uint8_t HostFipsMode[MAX_PORT_NUM] = {};
    std::atomic<uint32_t> HeldByOs{0};
    RxIndicationHistoryEntry History[RX_INDICATION_HISTORY];
    uint8_t HistoryIndex = 0;
    uint8_t LocksReady = 0;

    // Receive processing.
    std::atomic<uint64_t> Received{0};
    std::atomic<uint32_t> ReceivedGood{0};
    std::atomic<uint64_t> GroupData{0};
    std::atomic<uint32_t> UnicastData{0};
    std::atomic<uint32_t> DataBytes{0};
    std::atomic<uint32_t> Dropped[RX_DROP_REASON_COUNT] = {};
    uint8_t LastRxChannel = 0;
    uint8_t LastRxBand = 0;
    std::atomic<uint8_t> ProtectedFrameSeen{0};
    uint32_t OwnBeaconCount = 0;
    std::atomic<uint32_t> NloMatches{0};

    // Per port: what the last frames said about the link.
    struct PortSignal {
        uint32_t PhyId = 0;  // the port's current PHY id
        uint32_t LastRxRateWord = 0;
        uint32_t LastRxPowerWord = 0;
        uint16_t LastRxRateField = 0;
        uint8_t Rcpi[4] = {};
        int16_t RssiTotal[3] = {};
        int8_t RssiAverage[3] = {};
        int8_t LastSample[3] = {};
        int8_t LastSignal = 0;
        uint8_t EapolProtected = 0;
    } Signal[MAX_PORT_NUM];

    // Per port: the early-frame hold record and the EAP-Identity capture,
    // filled here and consumed by the connection code, and the connection
    // facts the receive checks read (written by the connection code).
    struct PortRecv {
        uint8_t HoldMark = 0;
        uint8_t* HeldFrame = nullptr;  // RX_HOLD_BUFFER_SIZE bytes, on first use
        uint32_t HeldLength = 0;
        uint8_t HeldTid = 0;
        uint8_t AssocStarted = 0;  // the association of an RSN connection started
        uint8_t ConnectAttemptState = 0;
        uint8_t EapIdCapture = 0;
        uint8_t* EapIdFrame = nullptr;  // RX_HOLD_BUFFER_SIZE bytes, on first use
        uint32_t EapIdLength = 0;
        uint8_t LowLatency = 0;  // the OS's low-latency hint
        std::atomic<uint32_t> MissedBeacons{0};
    } PortRx[MAX_PORT_NUM];
    // Stamped by every receive thread and the MLME, read by the beacon-loss check.
    std::atomic<int64_t> LastBeaconTime{0};

    // Duplicate history per peer, by the peer's place in the MAC table; a
    // new address in that place starts it afresh.
    struct DupHistory {
        uint8_t Addr[6] = {};
        uint16_t Seq[9][8] = {};
        uint8_t Next[9] = {};
        uint8_t Filled[9] = {};
    } Dup[RX_DUP_PEERS];

    // Receive report words kept for port 0.
    uint32_t RxReportWord = 0;
    uint32_t RxReportGroupWords[3] = {};
};

// A frame list parked on its port until the send thread takes it.
struct NblParkingEntry {
    NblParkingEntry* Next = nullptr;
    NET_BUFFER_LIST* List = nullptr;
};
inline constexpr uint32_t TX_PARK_RECORD_COUNT = 64;

// Connection word of a port: media connected, and the two connection-state
// bits the connection machines keep.
inline constexpr uint8_t PORT_CONN_MEDIA_CONNECTED = 0x80;
inline constexpr uint8_t PORT_CONN_STATE_BITS = 0x03;

inline constexpr uint8_t TX_BUDGET_DEFAULT = 128;

struct PortTxRegion {
    // Parking: the records, the free list and the parked queue (oldest first).
    NDIS_SPIN_LOCK ParkLock;
    NblParkingEntry ParkRecords[TX_PARK_RECORD_COUNT];
    NblParkingEntry* ParkFree = nullptr;
    NblParkingEntry* ParkHead = nullptr;
    NblParkingEntry* ParkTail = nullptr;
    uint32_t ParkedLists = 0;
    uint8_t ParkingReady = 0;
    // Frames handed back from the done-wait queue by error recovery, sent
    // before anything parked.
    NET_BUFFER_LIST* SavedChainHead = nullptr;
    NET_BUFFER_LIST* SavedChainTail = nullptr;
    uint8_t TxBudget = TX_BUDGET_DEFAULT;
    std::atomic<uint8_t> ConnectionWord{0};
    uint8_t HostFipsMode = 0;
    uint8_t Downgrade[TX_QUEUE_COUNT] = {};
    uint8_t NoAck[TX_QUEUE_COUNT] = {};
    // The firmware is away from the port's channel in multi-channel
    // operation: its frames wait in the driver.
    std::atomic<uint8_t> Absent{0};
    uint8_t QosEnabled = 0;
    uint8_t Bssid[6] = {};
    uint8_t DoorbellBatch = 0;
    // Port 0's fixed transmit rate (a PhyCfgWord) and its switch.
    uint8_t FixedRateOn = 0;
    uint32_t FixedRateWord = 0;
    // Budgets by channel width (0 20 MHz .. 3 160 MHz).
    uint8_t ChannelWidthCode = 0;
    // The receive hand-off's batch size: set at link up, read by every
    // receive pass.
    std::atomic<uint32_t> RxIndicationBatch{16};
    uint8_t Ipv6Control = 0;
    // Gates of the transmit path kept by the MLME and the channel switch.
    uint8_t ChannelSwitching = 0;
    uint8_t CarrierDetected = 0;
    uint8_t TxPausedForScan = 0;
    // Set when a Wi-Fi Direct group owner starts on the port.
    uint8_t GoMultiChannel = 0;
    std::atomic<uint32_t> PendingFrames{0};  // sent and not yet reported done
    std::atomic<uint32_t> TxGroupFrames{0};
    std::atomic<uint32_t> TxUnicastFrames{0};
};
