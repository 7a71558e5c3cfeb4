/*
 * Checks the command frames a host sends and builds the event packets that go back. DecodeCommand
 * takes the raw bytes through descriptor, header and, for the unified form, element checks, and
 * hands over a Command only when all of them pass. FirstTlvTag and TlvArea then look into the
 * payload of such a command, using the same fixed part length as the decoder. The three event
 * builders share Packet for the common layout and add only what their own header has beyond it. No
 * state is kept between calls.
 */
#include "sim/firmware/fw_wire.h"

#include <algorithm>

#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

// Bytes of the header that the given form leaves zero.
bool ReservedClear(std::span<const uint8_t> frame, std::span<const size_t> offsets,
                   std::string* why) {
    // DecodeCommand has already found the frame to be at least 48 bytes long, and the offsets it
    // passes end at 47, so each read stays inside the frame.
    ByteReader r(frame);
    for (size_t at : offsets) {
        if (r.U8(at) != 0) {
            *why =
                Format("reserved header byte %u holds 0x%02x", static_cast<uint32_t>(at), r.U8(at));
            return false;
        }
    }
    return true;
}

// Receive descriptor and the event head all three forms share: length,
// packet type, event id and sequence number.
std::vector<uint8_t> Packet(Generation generation, size_t headerLength, uint8_t id,
                            uint8_t sequence, std::span<const uint8_t> body) {
    // A newer-generation ROM event with a 4-byte body takes 32 + 8 + 4 = 44 bytes: word 0 becomes
    // 0x3800002C, while the length in the event header is 12, without the receive descriptor.
    // Bytes not written here stay zero until a caller fills them.
    const size_t d = RxDescriptorLength(generation);
    std::vector<uint8_t> p(d + headerLength + body.size(), 0);
    ByteWriter w(p);
    w.U32(0, static_cast<uint32_t>(p.size() & 0xFFFF) | kRxdTypeEvent << kRxdTypeShift);
    w.U16(d + kEvtLength, static_cast<uint16_t>(headerLength + body.size()));
    w.U16(d + kEvtPacketType, kEventPacketType);
    w.U8(d + kEvtId, id);
    w.U8(d + kEvtSequence, sequence);
    w.Bytes(d + headerLength, body);
    return p;
}

// Decoder and accessors all ask here, so they agree on where the elements start. The lookup goes
// by unified ids and has no meaning for a legacy command that happens to have the same number.
size_t FixedPartOf(uint16_t unifiedId) {
    // The domain command's fixed part holds its country and flags too.
    if (unifiedId == kUniDomainCommand) return kUniDomainFixedPart;
    return unifiedId == kUniStaRecCommand ? kUniStaRecFixedPart : kUniFixedPart;
}

// Every element of a unified command lies inside it, and they fill it.
bool ElementsFit(const Command& c, std::string* why) {
    const size_t fixed = FixedPartOf(c.id);
    const size_t size = c.payload.size();
    if (size < fixed) {
        *why = Format("unified command 0x%02x of %u bytes has no room for its fixed part", c.id,
                      static_cast<uint32_t>(size));
        return false;
    }
    ByteReader r(c.payload);
    size_t at = fixed;
    // A 20-byte payload of command 0x03 starts at 8; an element of length 12 moves the position to
    // 20 and ends the walk. A payload that is just the fixed part has no elements and passes.
    while (at < size) {
        if (size - at < kTlvHead) {
            *why = Format("unified command 0x%02x: %u bytes after its last element", c.id,
                          static_cast<uint32_t>(size - at));
            return false;
        }
        const uint16_t length = r.U16(at + 2);
        // The lower bound guarantees progress, since a length of 0 would keep the loop in place.
        // The upper bound keeps the position at or below size, so the unsigned size - at cannot
        // wrap.
        if (length < kTlvHead || length > size - at) {
            *why = Format("unified command 0x%02x: element 0x%04x at %u claims %u of %u bytes",
                          c.id, r.U16(at), static_cast<uint32_t>(at), length,
                          static_cast<uint32_t>(size - at));
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

uint32_t RxDescriptorLength(Generation generation) {
    return generation == Generation::Newer ? 32 : 24;
}

const char* FramingName(Framing framing) {
    switch (framing) {
        case Framing::Download:
            return "download";
        case Framing::Legacy:
            return "legacy";
        case Framing::Unified:
            return "unified";
    }
    return "?";
}

bool DecodeCommand(std::span<const uint8_t> frame, Generation generation, Expect expect,
                   Command* out, std::string* why) {
    ByteReader r(frame);
    const bool newer = generation == Generation::Newer;
    const uint32_t dw0 = r.U32(0);
    const uint32_t dw1 = r.U32(4);
    const uint8_t option = r.U8(kHdrOption);
    const bool unified = (option & kUniOptionMark) != 0;
    // The mark bit alone picks the header length: 50 bytes are enough for a unified command but
    // not for a legacy one, which needs 64. Nothing read above is judged until the reader's state
    // and this length have been checked.
    const size_t payloadAt = unified ? kUnifiedPayloadAt : kLegacyPayloadAt;
    if (!r.ok() || frame.size() < payloadAt) {
        *why = Format("%u bytes cannot hold descriptor and header",
                      static_cast<uint32_t>(frame.size()));
        return false;
    }
    // This length covers the whole frame, while the header length further down leaves out the 32
    // descriptor bytes: a 96-byte command carries 96 here and 64 there.
    if ((dw0 & kTxdLengthMask) != frame.size()) {
        *why = Format("descriptor length %u, %u bytes fetched", dw0 & kTxdLengthMask,
                      static_cast<uint32_t>(frame.size()));
        return false;
    }
    // For 96 bytes, word 0 is 0x41000060 on the newer generation and 0x01000060 on the older. The
    // command-id-zero bit is let through for now, because it can only be judged once the form and
    // id are known.
    const uint32_t generationBit = newer ? kTxdNewerGeneration : 0;
    const uint32_t known = kTxdLengthMask | kTxdCommandIdZero | kTxdAlways | kTxdNewerGeneration;
    if ((dw0 & kTxdAlways) == 0 || (dw0 & kTxdNewerGeneration) != generationBit ||
        (dw0 & ~known) != 0) {
        *why = Format("descriptor word 0 is 0x%08x", dw0);
        return false;
    }
    if (dw1 != (newer ? kTxdDw1Newer : kTxdDw1Older)) {
        *why = Format("descriptor word 1 is 0x%08x", dw1);
        return false;
    }
    const uint16_t headerLength = r.U16(kHdrLength);
    if (headerLength != frame.size() - kTxdLength) {
        *why = Format("header length %u in a %u-byte command", headerLength,
                      static_cast<uint32_t>(frame.size()));
        return false;
    }
    if (r.U8(kHdrPacketType) != kCmdPacketType) {
        *why = Format("packet type 0x%02x", r.U8(kHdrPacketType));
        return false;
    }
    // Filled locally and moved to the caller's object after the last check, so a refused frame
    // leaves *out as it was.
    Command c;
    c.sequence = r.U8(kHdrSequence);
    c.payload.assign(frame.begin() + static_cast<std::ptrdiff_t>(payloadAt), frame.end());

    if (unified) {
        // Only the newer generation's running firmware speaks the unified format.
        if (!newer || expect != Expect::Running) {
            *why = Format("unified header (option 0x%02x) where a legacy one belongs", option);
            return false;
        }
        if (option != kUniOptionQuery && option != kUniOptionSet && option != kUniOptionSetAck) {
            *why = Format("unified option 0x%02x", option);
            return false;
        }
        if ((dw0 & kTxdCommandIdZero) != 0 || c.payload.empty()) {
            *why = Format("unified command with descriptor word 0x%08x and %u payload bytes", dw0,
                          static_cast<uint32_t>(c.payload.size()));
            return false;
        }
        // The gaps in the list are bytes in use: 37 packet type, 39 sequence, 43 option.
        static constexpr size_t kReserved[] = {36, 38, 40, 41, 42, 44, 45, 46, 47};
        if (!ReservedClear(frame, kReserved, why)) return false;
        c.framing = Framing::Unified;
        c.id = r.U16(kHdrQueueOrUniId);
        c.option = option;
        // Has to follow the assignment of the id, which decides where the elements start.
        if (!ElementsFit(c, why)) return false;
    } else if (expect == Expect::Download || newer) {
        // The newer generation has no running legacy form: before its firmware
        // runs it uses the download form, afterwards the unified one.
        if (expect == Expect::Running) {
            *why = "legacy command to a running firmware that speaks the unified format";
            return false;
        }
        // Bytes 34, 35, 38 and 41 have a use in the running form but must be zero here. Byte 43 is
        // listed too, so option bits other than the unified mark are also refused.
        static constexpr size_t kReserved[] = {34, 35, 38, 40, 41, 42, 43, 44, 45, 46, 47};
        if (!ReservedClear(frame, kReserved, why)) return false;
        c.framing = Framing::Download;
        c.id = r.U8(kHdrCommandId);
    } else {
        static constexpr size_t kReserved[] = {40, 42, 43, 44, 45, 46, 47};
        if (!ReservedClear(frame, kReserved, why)) return false;
        if (r.U16(kHdrQueueOrUniId) != kLegacyQueueId) {
            *why = Format("queue id 0x%04x", r.U16(kHdrQueueOrUniId));
            return false;
        }
        c.framing = Framing::Legacy;
        c.id = r.U8(kHdrCommandId);
        c.setQuery = r.U8(kHdrSetQuery);
        c.extendedId = r.U8(kHdrExtendedId);
        if (c.setQuery > 1) {
            *why = Format("set/query byte %u", c.setQuery);
            return false;
        }
    }
    // The bit must be set exactly when a download command has id 0; a running legacy command with
    // id 0 must leave it clear. A 64-byte older-generation download command with id 0 thus has
    // word 0 0x01800040.
    if (!unified &&
        ((dw0 & kTxdCommandIdZero) != 0) != (c.id == 0 && c.framing == Framing::Download)) {
        *why = Format("descriptor word 0x%08x for command id %u", dw0, c.id);
        return false;
    }
    if (c.sequence == 0 || c.sequence > kMaxSequence) {
        *why = Format("sequence number %u", c.sequence);
        return false;
    }
    *out = std::move(c);
    return true;
}

// A payload that ends at its fixed part gives -1. The int result leaves room for that value beside
// all 16-bit tags.
int FirstTlvTag(const Command& command) {
    const size_t at = FixedPartOf(command.id);
    ByteReader r(command.payload);
    const uint16_t tag = r.U16(at);
    const uint16_t length = r.U16(at + 2);
    return r.ok() && length >= kTlvHead ? tag : -1;
}

// The result is a view into command.payload and goes stale when that vector changes or dies. The
// size test is needed because a subspan starting past the end is undefined.
std::span<const uint8_t> TlvArea(const Command& command) {
    const size_t at = FixedPartOf(command.id);
    std::span<const uint8_t> p(command.payload);
    return at <= p.size() ? p.subspan(at) : std::span<const uint8_t>();
}

// The length field counts the head, so 3 data bytes give 7, and no padding follows. Its 16 bits
// limit data to 65531 bytes. Data must not point into out, since the resize may move the storage.
void AppendTlv(std::vector<uint8_t>& out, uint16_t tag, std::span<const uint8_t> data) {
    const size_t at = out.size();
    out.resize(at + kTlvHead + data.size());
    ByteWriter w(out);
    w.U16(at, tag);
    w.U16(at + 2, static_cast<uint16_t>(kTlvHead + data.size()));
    w.Bytes(at + kTlvHead, data);
}

std::vector<uint8_t> RomEventPacket(Generation generation, uint8_t id, uint8_t sequence,
                                    std::span<const uint8_t> payload) {
    return Packet(generation, kRomHeadLength, id, sequence, payload);
}

std::vector<uint8_t> LegacyEventPacket(Generation generation, uint8_t id, uint8_t sequence,
                                       uint8_t extendedId, std::span<const uint8_t> payload) {
    std::vector<uint8_t> p = Packet(generation, kLegacyEventHeaderLength, id, sequence, payload);
    // Offset 8 lies inside the 12-byte legacy header; behind the 8-byte ROM head it would already
    // be the first payload byte.
    p[RxDescriptorLength(generation) + kEvtExtendedId] = extendedId;
    return p;
}

std::vector<uint8_t> UnifiedEventPacket(Generation generation, uint8_t id, uint8_t sequence,
                                        std::array<uint8_t, 4> common,
                                        std::span<const uint8_t> elements) {
    std::vector<uint8_t> p = Packet(generation, kUniEventHeaderLength, id, sequence, elements);
    const size_t d = RxDescriptorLength(generation);
    p[d + kEvtOption] = kUniEventOption;
    // The common bytes take offsets 12 to 15 and complete the 16-byte header, so the elements
    // follow directly.
    std::copy(common.begin(), common.end(),
              p.begin() + static_cast<std::ptrdiff_t>(d + kEvtCommon));
    return p;
}

}  // namespace sim::fw
