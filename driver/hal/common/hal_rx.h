// The receive descriptor in front of every received buffer, as the driver
// reads it on both register generations: its layout, the parser that finds
// the groups and the 802.11 header, the channel coding and signal
// conversions, and the chip hook every received frame goes through before
// the station receive path.
#pragma once
#include <cstdint>
#include <span>

#include "driver/hal/common/rxd_fields.h"
#include "driver/platform/ndiscommon/adapter.h"

// Where one generation keeps the fields the driver reads.
struct RxdLayout {
    uint8_t Generation;        // 2 or 3
    uint32_t BaseSize;         // bytes before the first group
    uint32_t GroupFlagShift;   // in word 1: flags of groups 1..5
    uint32_t GroupSize[5];     // groups 1..5
    uint32_t HdrOffsetShift;   // in word 2, in 2-byte units
    uint32_t HdrOffsetMask;
    uint32_t HdrTransBit;      // in word 2
    uint32_t TidWord;
    uint32_t TidShift;
    uint32_t CipherWord;
    uint32_t CipherShift;
    uint32_t FcsWord;
    uint32_t FcsBit;
    uint32_t Group3Size;       // the part of group 3 the driver reads
    uint32_t ErrorWord;        // MIC failure, ICV failure and key miss bits
    uint32_t ErrorShift;
};
extern const RxdLayout kRxdLayoutVarna2x;
extern const RxdLayout kRxdLayoutVarna3x;
const RxdLayout& RxdLayoutOf(const AdapterContext* adapter);

inline constexpr uint32_t RXD_BUFFER_LIMIT = 4096;
inline constexpr uint32_t RXD_GROUP_1 = 0;  // index into RxDescriptorGroup
inline constexpr uint32_t RXD_GROUP_2 = 1;
inline constexpr uint32_t RXD_GROUP_3 = 2;
inline constexpr uint32_t RXD_GROUP_5 = 3;

// Reads the descriptor's words; false when the buffer does not hold its base.
bool RxdReadFields(const RxdLayout& layout, std::span<const uint8_t> buffer, RxdFields* out);
// The descriptor fields of a received packet: those the parser kept when
// the packet's descriptor is still the one it parsed with this layout, else
// read from the descriptor (a packet whose descriptor was put in place some
// other way). Zero fields without a descriptor.
inline RxdFields RxdFieldsOf(const RxdLayout& layout, const RxDmaqPacket* packet) {
    if (packet->RxDescriptor != nullptr && packet->RxdFieldsFrom == packet->RxDescriptor &&
        packet->RxdFieldsLayout == &layout) {
        return packet->RxdCached;
    }
    RxdFields f;
    if (packet->RxDescriptor != nullptr) {
        RxdReadFields(layout, {packet->RxDescriptor, layout.BaseSize}, &f);
    }
    return f;
}

// The layout a received packet's descriptor was parsed with, else the
// adapter's: a frame's later steps take the fields the parse kept without
// working out the chip's generation again.
inline const RxdLayout& RxdLayoutOfPacket(const AdapterContext* adapter,
                                          const RxDmaqPacket* packet) {
    if (packet->RxDescriptor != nullptr && packet->RxdFieldsFrom == packet->RxDescriptor &&
        packet->RxdFieldsLayout != nullptr) {
        return *packet->RxdFieldsLayout;
    }
    return RxdLayoutOf(adapter);
}

// Finds the groups and the 802.11 header of a received buffer and fills the
// packet's descriptor, group and header pointers and its frame length. False
// (with nothing pointing into the buffer) when the descriptor's byte count,
// groups or header offset do not fit what was received, or the frame would
// run past the 4096-byte receive buffer.
bool RxdMacHdrParser(const RxdLayout& layout, RxDmaqPacket* packet);
bool OspreyRxdMacHdrParser(AdapterContext* adapter, RxDmaqPacket* packet);
bool AsicVarna3xRxdMacHdrParser(AdapterContext* adapter, RxDmaqPacket* packet);

// Channel byte of the descriptor: band 1, 2 or 3 and the channel number.
void RxdDecodeChannel(uint8_t channelByte, uint8_t* band, uint8_t* channel);
// Received power in dBm of an RCPI byte.
inline int8_t RxdRcpiToRssi(uint8_t rcpi) {
    return static_cast<int8_t>((rcpi < 220 ? rcpi : 220) / 2 - 110);
}
// The packet number of group 1 (0 when the group is absent).
uint64_t RxdPacketNumber(const RxDmaqPacket* packet);

// The packet type of a received buffer: bits 27-31 of its first word.
uint32_t ospreyGetRxPktType(std::span<const uint8_t> descriptor);

// In-chip sniffer log data (packet types 12 and 13): the buffer goes to the
// ICS log; the caller returns the packet to its pool.
void AsicVarna2xRecvProcessIcsLog(AdapterContext* adapter, PortContext* port,
                                  RxDmaqPacket* packet);
void AsicVarna3xRecvProcessIcsLog(AdapterContext* adapter, PortContext* port,
                                  RxDmaqPacket* packet);

// The chip hooks for a received frame (packet type 2): parse, find the
// port, keep the link's signal and hand the frame on. Consume the packet.
void HalPciProcessRxPacket(HifPciContext* hif, RxDmaqPacket* packet, const RxdLayout& layout);
void AsicVarna2xPciProcessRxPacket(HifPciContext* hif, RxDmaqPacket* packet);
void AsicVarna3xPciProcessRxPacket(HifPciContext* hif, RxDmaqPacket* packet);
