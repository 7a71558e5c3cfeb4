#include "sim/firmware/efuse.h"

#include <algorithm>

#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

constexpr uint8_t kLegacyExtended = 0xED;
constexpr uint16_t kUniEfuse = 0x2D;
constexpr uint16_t kUniReadTag = 1;
constexpr uint16_t kUniAnswerTag = 2;
constexpr size_t kLegacyReadLength = 24;  // u32 address, 20 zero bytes
constexpr size_t kUniReadLength = kUniFixedPart + kTlvHead + 24;
constexpr size_t kUniAnswerData = 56;  // the block from data byte 40 on
constexpr size_t kUniAnswerBlockAt = 40;

}  // namespace

std::array<uint8_t, kEfuseBlockBytes> EfuseModel::Block(uint32_t address) const {
    const auto it = blocks_.find(address);
    return it != blocks_.end() ? it->second : std::array<uint8_t, kEfuseBlockBytes>{};
}

bool EfuseModel::OnCommand(const Command& c, std::optional<Answer>* answer, ErrorLog& errors) const {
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
    const uint32_t address = r.U32(legacy ? 0 : kUniFixedPart + kTlvHead);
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
        std::copy(block.begin(), block.end(), data.begin() + kUniAnswerBlockAt);
        AppendTlv(a.body, kUniAnswerTag, data);
    }
    *answer = std::move(a);
    return true;
}

}  // namespace sim::fw
