// What the hard-transmit step knows about one frame (TxInfo), from which the
// chip layer writes the frame's 32-byte transmit descriptor (TxDv1), and the
// 32-byte pointer block (AppendTxD) behind it.
#pragma once
#include <cstddef>
#include <cstdint>

struct PortContext;
struct MacTableEntry;

struct TxInfo {
    uint16_t FrameLength = 0;  // the 802.11 frame as sent, without the 64-byte head
    uint8_t HeaderLength = 0;  // 24, or 26 with a QoS control field
    uint8_t OwnBssIndex = 0;
    uint8_t Queue = 0;
    uint8_t ManagementMark = 0;  // 1: a frame of the MLME
    uint8_t WlanIndex = 0;
    uint8_t Acknowledge = 0;
    uint8_t Tid = 0;
    uint8_t OwnMacIndex = 0;
    uint8_t Cipher = 0;
    uint8_t HeaderPad = 0;
    uint8_t PacketId = 0;
    uint16_t FrameType = 0;
    uint16_t FrameSubtype = 0;
    PortContext* Port = nullptr;
    // The receiver's MAC table entry when the caller already holds it (hard
    // transmit finds it once per run); else the writer looks it up by
    // WlanIndex.
    MacTableEntry* Peer = nullptr;
    uint8_t Connected = 0;
    uint8_t GroupAddressed = 0;
    uint8_t GroupBit0 = 0;  // the byte after group addressed: DW2 bit 10 of the generic writer
    uint16_t EtherType = 0;
    uint8_t Eapol = 0;
    uint8_t ForceDoorbell = 0;
    uint32_t CipherSuite = 0;
    uint16_t SecurityOverhead = 0;
    uint8_t NdpaMark = 0;
    uint8_t NotNdpa = 0;
    uint8_t KeyIndex = 0xFF;
    uint8_t GroupKey = 0;
    uint8_t BasicRateTag = 0;
    uint8_t AgreementFrame = 0;
    uint8_t StatusTag = 0;
    uint8_t QosData = 0;
    uint8_t MayAggregate = 0;
    uint8_t CheckOutputs[2] = {};
    uint8_t SpecialFrame = 0;  // ARP, or DHCP to a group address
    uint8_t AfterSpecial = 0;  // the byte after special frame: the generic writer's basic-rate rule
    uint8_t PingTag = 0;
    uint16_t ExemptionAction = 0;
    uint8_t NetworkType = 0;
    uint8_t BlockAckMark = 0;
    uint16_t BlockAckSequence = 0;
    // Tags of the classifiers, kept for the descriptor and for tests.
    uint8_t Dhcp = 0;
    uint8_t Arp = 0;
    uint8_t Icmp = 0;
    uint8_t Rtp = 0;
};

// The transmit descriptor: eight little-endian words at the start of the
// frame's DMA buffer.
struct TxDv1 {
    uint32_t Dw[8];
};
static_assert(sizeof(TxDv1) == 32);

inline constexpr uint32_t TXD_SIZE = 32;
inline constexpr uint32_t TX_HEAD_SIZE = 64;  // descriptor and pointer block
inline constexpr uint32_t APPEND_TXD_OFFSET = 32;
inline constexpr uint32_t WLAN_HEADER_LENGTH = 24;
inline constexpr uint32_t QOS_CONTROL_OFFSET = TX_HEAD_SIZE + WLAN_HEADER_LENGTH;  // 88
inline constexpr uint32_t TX_MIN_FRAME = 25;
inline constexpr uint32_t TX_MAX_FRAME = 2346;

// The pointer block behind the descriptor; its fields at buffer offsets.
struct AppendTxD {
    uint16_t MsduId;
    uint16_t Reserved[3];
    uint32_t Buf0;
    uint16_t Len0;
    uint16_t Len1;
    uint32_t Buf1;
    uint32_t Buf2;
    uint16_t Len2;
    uint16_t Len3;
    uint32_t Buf3;
};
static_assert(sizeof(AppendTxD) == 32);
static_assert(offsetof(AppendTxD, Buf0) == 40 - APPEND_TXD_OFFSET);
static_assert(offsetof(AppendTxD, Len0) == 44 - APPEND_TXD_OFFSET);
static_assert(offsetof(AppendTxD, Len1) == 46 - APPEND_TXD_OFFSET);
static_assert(offsetof(AppendTxD, Buf1) == 48 - APPEND_TXD_OFFSET);
static_assert(offsetof(AppendTxD, Buf2) == 52 - APPEND_TXD_OFFSET);
static_assert(offsetof(AppendTxD, Len2) == 56 - APPEND_TXD_OFFSET);
static_assert(offsetof(AppendTxD, Len3) == 58 - APPEND_TXD_OFFSET);
static_assert(offsetof(AppendTxD, Buf3) == 60 - APPEND_TXD_OFFSET);

inline constexpr uint16_t APPEND_TXD_ID_VALID = 0x8000;
inline constexpr uint16_t APPEND_TXD_LAST = 0x8000;
inline constexpr uint16_t APPEND_TXD_LEN_MASK = 0xFFF;
// The pointer block describes the header and at most three body pieces.
inline constexpr uint32_t APPEND_TXD_MAX_SG = 3;
