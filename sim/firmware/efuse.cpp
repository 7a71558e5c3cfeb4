/*
 * Answers efuse commands from a map of 16-byte blocks. OnCommand offers a command to OnFreeBlocks
 * first and then tests for a block access itself; a command that neither recognises returns false
 * and changes nothing. A recognised command of the wrong size is logged and returns true with the
 * answer left unset. A write merges its bytes into the map before the answer is built, so reads
 * and writes share one answer path.
 */
#include "sim/firmware/efuse.h"

#include <algorithm>

#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

constexpr uint8_t kLegacyExtended = 0xED;
constexpr uint16_t kUniEfuse = 0x2D;
constexpr uint8_t kLegacyExtFreeBlocks = 0x4F;
constexpr uint8_t kLegacyEventFreeBlocks = 0x4D;
constexpr size_t kLegacyFreeLength = 4;
constexpr uint16_t kUniFreeTag = 3;
// Payload sizes are compared for equality, so this counts the whole payload: the fixed part, one
// element head and four value bytes.
constexpr size_t kUniFreeLength = kUniFixedPart + kTlvHead + 4;
constexpr uint8_t kUniOptionSetMask = 0x04;  // 0x06 and 0x07 are sets, 0x02 a query
constexpr uint16_t kUniReadTag = 1;
constexpr uint16_t kUniAnswerTag = 2;
constexpr size_t kLegacyReadLength = 24;  // u32 address, 20 zero bytes
constexpr size_t kUniReadLength = kUniFixedPart + kTlvHead + 24;
constexpr size_t kUniAnswerData = 56;  // the block from data byte 40 on
constexpr size_t kUniAnswerBlockAt = 40;

}  // namespace

// Looks the block up without inserting it, so reading an unknown address leaves the map as it was.
std::array<uint8_t, kEfuseBlockBytes> EfuseModel::Block(uint32_t address) const {
    const auto it = blocks_.find(address);
    return it != blocks_.end() ? it->second : std::array<uint8_t, kEfuseBlockBytes>{};
}

bool EfuseModel::OnFreeBlocks(const Command& c, std::optional<Answer>* answer,
                              ErrorLog& errors) const {
    const bool legacy = c.framing == Framing::Legacy && c.id == kLegacyExtended &&
                        c.extendedId == kLegacyExtFreeBlocks;
    const bool unified = c.framing == Framing::Unified && c.id == kUniEfuse &&
                         FirstTlvTag(c) == kUniFreeTag;
    if (!legacy && !unified) return false;
    if (c.payload.size() != (legacy ? kLegacyFreeLength : kUniFreeLength)) {
        errors.Add(ErrorKind::Malformed, c.id,
                   Format("efuse free-block query of %u bytes",
                          static_cast<uint32_t>(c.payload.size())));
        return true;
    }
    // A block counts as used once one of its bytes is nonzero. One stored as all zeros, by
    // SetBlock or by a burn of zeros, still counts as free.
    const uint32_t burnt = static_cast<uint32_t>(
        std::count_if(blocks_.begin(), blocks_.end(), [](const auto& b) {
            return std::any_of(b.second.begin(), b.second.end(), [](uint8_t v) { return v != 0; });
        }));
    // The map takes any address and can hold more used blocks than the store has, so the minimum
    // keeps the subtraction from wrapping: 3 used blocks leave 61, 70 leave 0.
    const uint8_t left = static_cast<uint8_t>(kEfuseBlockCount - std::min(burnt, kEfuseBlockCount));
    const std::vector<uint8_t> counts{left, 0, static_cast<uint8_t>(kEfuseBlockCount), 0};
    Answer a;
    a.sequence = c.sequence;
    if (legacy) {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyExtended;
        a.extendedId = kLegacyEventFreeBlocks;
        a.body = counts;
    } else {
        a.form = Answer::Form::Unified;
        a.id = kUniEventEfuseControl;
        AppendTlv(a.body, kUniReadTag, counts);
    }
    *answer = std::move(a);
    return true;
}

bool EfuseModel::OnCommand(const Command& c, std::optional<Answer>* answer, ErrorLog& errors) {
    if (OnFreeBlocks(c, answer, errors)) return true;
    const bool legacy = c.framing == Framing::Legacy && c.id == kLegacyExtended &&
                        c.extendedId == kLegacyExtEfuseRead;
    const bool unified = c.framing == Framing::Unified && c.id == kUniEfuse &&
                         FirstTlvTag(c) == kUniReadTag;
    if (!legacy && !unified) return false;
    const size_t want = legacy ? kLegacyReadLength : kUniReadLength;
    if (c.payload.size() != want) {
        errors.Add(ErrorKind::Malformed, c.id,
                   Format("efuse read of %u bytes", static_cast<uint32_t>(c.payload.size())));
        return true;
    }
    ByteReader r(c.payload);
    // Offset of the address word; the block to burn starts 8 bytes after it in both framings.
    const size_t at = legacy ? 0 : kUniFixedPart + kTlvHead;
    const uint32_t address = r.U32(at);
    const bool write = legacy ? c.setQuery != 0 : (c.option & kUniOptionSetMask) != 0;
    if (write) {
        Write w{address, {}};
        for (size_t i = 0; i < kEfuseBlockBytes; ++i) w.bytes[i] = r.U8(at + 8 + i);
        auto burnt = Block(address);
        // Burnt bits survive the merge: a stored 0x0F and a sent 0x30 give 0x3F.
        for (size_t i = 0; i < kEfuseBlockBytes; ++i) burnt[i] |= w.bytes[i];
        blocks_[address] = burnt;
        // The log keeps the bytes as the host sent them, not the merged block, so a burn that
        // changed no bit still shows.
        writes_.push_back(w);
    }
    const auto block = Block(address);
    Answer a;
    a.sequence = c.sequence;
    if (legacy) {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyExtended;
        a.extendedId = kLegacyExtEfuseRead;
        a.body.assign(kLegacyReadLength, 0);
        ByteWriter w(a.body);
        w.U32(0, address);
        std::copy(block.begin(), block.end(), a.body.begin() + 8);
    } else {
        a.form = Answer::Form::Unified;
        a.id = kUniEventEfuseControl;
        a.common[0] = r.U8(0);
        std::vector<uint8_t> data(kUniAnswerData, 0);
        ByteWriter w(data);
        w.U32(0, address);
        // The block fills the answer's tail, bytes 40 to 55 of 56, whereas the legacy answer has
        // it at byte 8.
        std::copy(block.begin(), block.end(), data.begin() + kUniAnswerBlockAt);
        AppendTlv(a.body, kUniAnswerTag, data);
    }
    *answer = std::move(a);
    return true;
}

}  // namespace sim::fw
