// Records of block-ack agreements, receive reordering, the receive security
// checks and reassembly: per peer (inside its MAC-table entry), per port
// (the agreement tables and the receive security settings) and per adapter
// (the reorder-queue slot table, the reassembly slots and counters).
#pragma once
#include <atomic>
#include <cstdint>

#include "os/ndis/ndis.h"

struct AdapterContext;

inline constexpr uint32_t BA_TABLE_SLOTS = 32;  // slot 0 is never used
inline constexpr uint32_t BA_TID_COUNT = 8;     // TIDs an agreement may carry
inline constexpr uint32_t BA_PEER_TID_SLOTS = 16;
inline constexpr uint32_t BA_REORDER_QUEUES = 64;
inline constexpr uint16_t BA_SEQ_NONE = 0xFFFF;
inline constexpr uint16_t BA_SEQ_MOD = 4096;
inline constexpr uint8_t BA_NO_QUEUE = 0xFF;  // the agreement holds no reorder queue

inline constexpr uint32_t BA_ORI_FREE = 0;
inline constexpr uint32_t BA_ORI_PENDING = 1;
inline constexpr uint32_t BA_ORI_DONE = 2;
inline constexpr uint32_t BA_ORI_DECLINED = 3;
inline constexpr uint32_t BA_ORI_REOPEN = 4;

// One recipient agreement.
struct BaRecEntry {
    uint8_t WlanIndex = 0;
    uint8_t Tid = 0;
    uint16_t WindowSize = 0;
    uint8_t Reserved[2] = {};
    uint16_t LastIndicatedSeq = BA_SEQ_NONE;
    uint16_t AgeoutReference = BA_SEQ_NONE;
    uint16_t Timeout = 0;
    uint8_t StartAtZero = 0;
    uint32_t Valid = 0;
    // Its own reorder queue, or BA_NO_QUEUE when every queue was taken: its
    // frames then pass unordered rather than join another agreement's queue.
    uint8_t ReorderQueue = BA_NO_QUEUE;
    AdapterContext* Adapter = nullptr;
    uint8_t RepeatedAmsdu = 0;
    uint32_t AmsduPartCount = 0;
    uint32_t AmsduState = 0;
};

// One originator record.
struct BaOriEntry {
    uint8_t WlanIndex = 0;
    uint8_t Tid = 0;
    uint16_t BufferSize = 0;
    uint8_t RequestCounter = 0;
    uint32_t State = BA_ORI_FREE;
    AdapterContext* Adapter = nullptr;
};

// Frames of a TID seen before the agreement existed.
struct RxTidSeqTracker {
    uint16_t Contiguous = 4095;
    uint16_t Highest = 4095;
    uint8_t StartClean = 0;
    uint8_t Synchronised = 0;
};

inline constexpr uint32_t RX_AMSDU_SLOTS = 17;  // TIDs 0-15 and non-QoS
inline constexpr uint32_t RX_UC_REPLAY_SLOTS = 17;
inline constexpr uint32_t RX_GROUP_REPLAY_SLOTS = 4;

// What the block-ack table, the reordering and the receive checks keep per
// peer. Cleared with the peer's entry.
struct MacBaPeerState {
    uint16_t RecBitmap = 0;
    uint16_t OriBitmap = 0;
    uint16_t DeclinedBitmap = 0;
    uint8_t RecSlot[BA_PEER_TID_SLOTS] = {};
    uint8_t OriSlot[BA_PEER_TID_SLOTS] = {};
    uint8_t TxBaFlag[BA_TID_COUNT] = {};
    RxTidSeqTracker Tracker[BA_TID_COUNT];
    uint16_t LastBaSsn = BA_SEQ_NONE;  // the last sequence number before the agreement
    uint16_t LastBarSsn = BA_SEQ_NONE;
    uint32_t IrregularBarCount = 0;
    uint16_t BaBufferSize = 64;
    uint32_t InactivityCount = 0;
    // Receive security.
    uint8_t AmsduVerdict[RX_AMSDU_SLOTS] = {};
    uint16_t AmsduSeq[RX_AMSDU_SLOTS] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                        0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                        0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Replay counters: the last accepted packet number per TID (slot 16:
    // non-QoS) and per group key index. Only a new key resets them.
    uint64_t UcReplay[RX_UC_REPLAY_SLOTS] = {};
    uint64_t GroupReplay[RX_GROUP_REPLAY_SLOTS] = {};
    // The sequence number of the A-MSDU whose first part set each counter
    // (0xFFFF: none): its later parts share that packet number.
    uint16_t UcReplayAmsduSeq[RX_UC_REPLAY_SLOTS] = {
        0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
        0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    uint16_t GroupReplayAmsduSeq[RX_GROUP_REPLAY_SLOTS] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    uint8_t PairwiseKeyInstalled = 0;
    uint8_t KeyMappingKey = 0;
};

// One entry of the privacy exemption list the OS sets.
struct RxExemptionEntry {
    uint16_t EtherType = 0;
    uint16_t Action = 0;      // 0 none, 1 always exempt, 2 exempt without key-mapping key
    uint16_t PacketType = 0;  // 1 unicast, 2 group, 3 both
};
inline constexpr uint32_t RX_EXEMPTION_SLOTS = 32;  // as many as the capability reply announces

// Per port.
struct BaPortRegion {
    BaRecEntry BaRecEntries[BA_TABLE_SLOTS];
    BaOriEntry BaOriEntries[BA_TABLE_SLOTS];
    uint32_t BaRecCount = 0;
    uint32_t BaOriEstablished = 0;
    // Bit 16: keep declined TIDs; bits 17-18: block-ack mode (2 = off).
    uint32_t BaPolicy = 0;
    // Age-out timer state per reorder timer (agreement slot n uses timer n).
    uint8_t ReorderTimerArmed[BA_REORDER_QUEUES] = {};
    uint32_t ReorderTimerContext[BA_REORDER_QUEUES] = {};
    uint8_t ReorderQueueBusy[BA_REORDER_QUEUES] = {};
    // Receive security settings of the connection.
    uint8_t HostCipherMode = 0;
    uint8_t ExcludeUnencrypted = 0;
    // Bit n: a group key of index n (0-3) is installed. The key code sets
    // and clears it; the receive path reads it for every protected group
    // frame.
    std::atomic<uint8_t> RxGroupKeys{0};
    uint32_t ExemptionCount = 0;
    RxExemptionEntry Exemptions[RX_EXEMPTION_SLOTS];
    std::atomic<uint64_t> ExcludedUnicast{0};
    std::atomic<uint64_t> ExcludedGroup{0};
};

// One reassembly slot. Unlike a slot chosen by sequence number alone, a slot
// belongs to one port, transmitter, TID and sequence number, so fragments of
// different senders or ports never meet.
inline constexpr uint32_t RX_FRAG_SLOTS = 10;
inline constexpr uint32_t RX_FRAG_DATA_SIZE = 4096;
inline constexpr uint32_t RX_FRAG_MAX_FRAME = 2346;
struct FragmentBuffer {
    uint8_t Data[RX_FRAG_DATA_SIZE] = {};
    uint32_t Length = 0;  // 0: empty
    uint16_t Seq = 0;
    uint16_t LastFrag = 0;
    uint32_t Spare = 0;
    uint8_t CipherMode = 0;
    uint64_t ExpectedPn = 0;
    int64_t FirstTime = 0;
    // The key besides the sequence number.
    uint8_t PortNumber = 0;
    uint8_t Transmitter[6] = {};
    uint8_t Tid = 0;
};

// Per adapter: the owners of the 64 reorder queues, the counters of what the
// reordering and the checks dropped, and the reassembly slots.
struct BaAdapterRegion {
    struct ReorderSlot {
        uint8_t InUse = 0;
        uint32_t Owner = 0;  // recipient-agreement slot
        uint32_t OwnerPort = 0;
    } ReorderQueueSlotTable[BA_REORDER_QUEUES];
    NDIS_SPIN_LOCK ReorderSlotLock;
    std::atomic<uint32_t> RxRepeatDrops{0};
    std::atomic<uint32_t> RxReplayDrops{0};
    std::atomic<uint32_t> RxAmsduAttackDrops{0};
    std::atomic<uint32_t> RxFragDrops{0};
    std::atomic<uint32_t> RxReorderRefused{0};
    std::atomic<uint32_t> RxSecurityDrops{0};
    uint32_t AgeoutPeriodMs = 0;
    // Every receive thread and the control paths that clear reassemblies
    // meet in the slots: each use holds FragLock. It is never taken under the
    // MAC table's lock, since the replay check under it reads the table.
    NDIS_SPIN_LOCK FragLock;
    FragmentBuffer FragBuffers[RX_FRAG_SLOTS];
    // Set under FragLock when a slot takes a first fragment; cleared under
    // it once no slot holds one. While clear, a whole frame has no partial
    // reassembly to end and skips the lock.
    std::atomic<uint32_t> FragMayBePartial{0};
    // The adapter's management-protection byte as the receive checks read it.
    uint8_t MgmtProtection = 0;
    // The Wi-Fi Direct registration word the reassembly reads.
    uint32_t WfdRegistration = 0;
};
