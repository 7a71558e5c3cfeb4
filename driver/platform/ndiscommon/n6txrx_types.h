// Transmit and receive data-path blocks of the adapter, and the transmit
// region of every port.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"
#include "os/ndis/nbl.h"

inline constexpr uint32_t TX_QUEUE_COUNT = 5;

// The reasons of a transmit pause, as the TX pause state keeps them.
inline constexpr uint8_t TX_PAUSE_NONE = 0;
inline constexpr uint8_t TX_PAUSE_NO_CREDIT = 1;
inline constexpr uint8_t TX_PAUSE_RECOVERY = 2;
inline constexpr uint8_t TX_PAUSE_NO_PARKING = 4;

// Free packets of TX pool 0 below which the OS gets no credit, and at which
// a paused transmission restarts.
inline constexpr uint32_t TX_RESTART_FREE_PACKETS = 1024;

struct TxPathContext {
    ThreadRecord SendDataThreadAfterSER;
    std::atomic<uint8_t> TxPauseState{TX_PAUSE_NONE};
    // One drain of a queue index at a time, whatever the port.
    uint8_t DequeueBusy[TX_QUEUE_COUNT] = {};
    NDIS_SPIN_LOCK DequeueLock[TX_QUEUE_COUNT];
    std::atomic<uint32_t> OutstandingPackets{0};
    std::atomic<uint32_t> SentPerQueue[4] = {};
    std::atomic<uint32_t> MsduCount[2] = {};
    std::atomic<int64_t> LastTxTime{0};
    // Completion counters.
    std::atomic<uint32_t> FramesInFlight{0};
    std::atomic<uint32_t> DataFramesInFlight{0};
    std::atomic<uint32_t> PoolInFlight{0};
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
};

struct RxPathContext {
    uint32_t ReceivesHeldByOs = 0;
};

// A frame list parked on its port until the send thread takes it.
struct TxParkRecord {
    TxParkRecord* Next = nullptr;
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
    TxParkRecord ParkRecords[TX_PARK_RECORD_COUNT];
    TxParkRecord* ParkFree = nullptr;
    TxParkRecord* ParkHead = nullptr;
    TxParkRecord* ParkTail = nullptr;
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
    uint8_t Absent = 0;
    uint8_t QosEnabled = 0;
    uint8_t Bssid[6] = {};
    uint8_t DoorbellBatch = 0;
    // Port 0's fixed transmit rate (a PhyCfgWord) and its switch.
    uint8_t FixedRateOn = 0;
    uint32_t FixedRateWord = 0;
    // Budgets by channel width (0 20 MHz .. 3 160 MHz).
    uint8_t ChannelWidthCode = 0;
    uint32_t RxIndicationBatch = 16;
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
