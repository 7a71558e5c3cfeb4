// The firmware's view of the command and event formats it shares with the
// host, written from the device's side with explicit byte offsets: the
// 32-byte transmit descriptor and the legacy or unified command header in
// front of each command, and the receive descriptor and event headers in
// front of each event. Nothing here is shared with the driver, so a layout
// mistake on either side shows up as a refused command or a dropped event.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/device/chip_models.h"

namespace sim::fw {

// ---- command buffer: transmit descriptor, header, payload ----
inline constexpr size_t kTxdLength = 32;
inline constexpr size_t kLegacyPayloadAt = 64;   // behind the 32-byte legacy header
inline constexpr size_t kUnifiedPayloadAt = 48;  // behind the 16-byte unified header
// descriptor word 0 and word 1
inline constexpr uint32_t kTxdLengthMask = 0xFFFF;
inline constexpr uint32_t kTxdCommandIdZero = 1u << 23;
inline constexpr uint32_t kTxdAlways = 1u << 24;
inline constexpr uint32_t kTxdNewerGeneration = 1u << 30;
inline constexpr uint32_t kTxdDw1Older = 1u << 16;
inline constexpr uint32_t kTxdDw1Newer = 1u << 14;
// header bytes, counted from the start of the buffer
inline constexpr size_t kHdrLength = 32;        // u16
inline constexpr size_t kHdrQueueOrUniId = 34;  // u16: legacy queue id, unified command id
inline constexpr size_t kHdrCommandId = 36;
inline constexpr size_t kHdrPacketType = 37;
inline constexpr size_t kHdrSetQuery = 38;
inline constexpr size_t kHdrSequence = 39;
inline constexpr size_t kHdrExtendedId = 41;
inline constexpr size_t kHdrS2dIndex = 42;
inline constexpr size_t kHdrOption = 43;  // 0 in a legacy header: every bit reserved
inline constexpr uint8_t kCmdPacketType = 0xA0;
inline constexpr uint16_t kLegacyQueueId = 0x8000;
inline constexpr uint8_t kUniOptionMark = 0x02;  // bit 1: a unified header
inline constexpr uint8_t kUniOptionQuery = 0x02;
inline constexpr uint8_t kUniOptionSet = 0x06;
inline constexpr uint8_t kUniOptionSetAck = 0x07;
inline constexpr uint8_t kMaxSequence = 99;

// ---- unified elements: u16 tag, u16 length including the 4-byte head ----
inline constexpr size_t kTlvHead = 4;
inline constexpr size_t kUniFixedPart = 4;        // most commands: byte 0 = BSS index
inline constexpr size_t kUniStaRecFixedPart = 8;  // station-record commands (0x03)
inline constexpr uint16_t kUniStaRecCommand = 0x03;
inline constexpr size_t kUniDomainFixedPart = 8;  // domain command 0x15
inline constexpr uint16_t kUniDomainCommand = 0x15;

// ---- receive side ----
inline constexpr uint32_t kRxdTypeShift = 27;
inline constexpr uint32_t kRxdTypeEvent = 7;  // software-defined packet, kind 0: an event
inline constexpr size_t kRomHeadLength = 8;
inline constexpr size_t kLegacyEventHeaderLength = 12;
inline constexpr size_t kUniEventHeaderLength = 16;
// event header bytes, counted from the end of the receive descriptor
inline constexpr size_t kEvtLength = 0;
inline constexpr size_t kEvtPacketType = 2;
inline constexpr size_t kEvtId = 4;
inline constexpr size_t kEvtSequence = 5;  // the ROM head carries it too, unread by the host
inline constexpr size_t kEvtOption = 6;
inline constexpr size_t kEvtExtendedId = 8;  // legacy
inline constexpr size_t kEvtCommon = 12;     // unified: four event-common bytes
inline constexpr uint16_t kEventPacketType = 0xE000;
inline constexpr uint8_t kUniEventOption = 0x02;

// Bytes of receive descriptor in front of every event.
uint32_t RxDescriptorLength(Generation generation);

enum class Framing : uint8_t {
    Download,  // legacy header in its download form (boot ROM)
    Legacy,    // legacy header in its running form
    Unified,   // unified header and elements
};
const char* FramingName(Framing framing);

struct Command {
    Framing framing = Framing::Download;
    uint16_t id = 0;  // legacy command id, or the unified command id
    uint8_t extendedId = 0;
    uint8_t setQuery = 0;  // running legacy form only
    uint8_t option = 0;    // unified option byte; 0 in legacy headers
    uint8_t sequence = 0;
    std::vector<uint8_t> payload;
};

// Which header the receiver expects on the command ring.
enum class Expect : uint8_t { Download, Running };

// Reads one command as fetched from the command ring. The descriptor and
// header are checked field by field against what the generation writes, and
// a unified command's elements are walked to its end (each at least its head
// long and inside the command, nothing left over); on a mismatch false is
// returned with the reason and nothing is taken from the buffer beyond what
// its own lengths allow.
bool DecodeCommand(std::span<const uint8_t> frame, Generation generation, Expect expect,
                   Command* out, std::string* why);

// The first element's tag of a unified payload (the query tag the host
// keyed its wait on), or -1 when no element head fits.
int FirstTlvTag(const Command& command);
// The element area of a unified payload (behind its fixed part).
std::span<const uint8_t> TlvArea(const Command& command);
void AppendTlv(std::vector<uint8_t>& out, uint16_t tag, std::span<const uint8_t> data);

// Event packets as the device writes them into a receive buffer.
std::vector<uint8_t> RomEventPacket(Generation generation, uint8_t id, uint8_t sequence,
                                    std::span<const uint8_t> payload);
std::vector<uint8_t> LegacyEventPacket(Generation generation, uint8_t id, uint8_t sequence,
                                       uint8_t extendedId, std::span<const uint8_t> payload);
std::vector<uint8_t> UnifiedEventPacket(Generation generation, uint8_t id, uint8_t sequence,
                                        std::array<uint8_t, 4> common,
                                        std::span<const uint8_t> elements);

}  // namespace sim::fw
