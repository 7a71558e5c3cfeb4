/*
 * Answers the two beam-forming reads with records computed from the request. BfProfileEvent checks
 * the command, picks the builder by the action byte, and puts a four-byte head with the kind in
 * front of the record.
 */
#include "sim/firmware/bf_profile.h"

#include "sim/common/bytes.h"

namespace sim::fw {
namespace {

constexpr uint8_t kLegacyExtended = 0xED;
constexpr size_t kRecordBytes = 68;
constexpr size_t kKindHead = 4;

}  // namespace

std::vector<uint8_t> BfProfileTag(uint16_t profile) {
    std::vector<uint8_t> tag(kBfTagBytes, 0);
    ByteWriter w(tag);
    // For profile 3 the word comes to 0x01091403: the low ten bits carry the profile, the rest is
    // fixed.
    const uint32_t word0 = (profile & 0x3FFu) | 1u << 10 /* explicit */ | 2u << 11 /* BW80 */ |
                           1u << 16 /* Nrow */ | 1u << 19 /* Ncol */ | 1u << 24 /* Ng */;
    w.U32(0, word0);
    w.U32(12, 36u << 8);  // resource units 0 to 36
    // Bytes 16 to 23 take the values 20 to 27.
    for (size_t i = 0; i < 8; ++i) tag[16 + i] = static_cast<uint8_t>(20 + i);
    return tag;
}

std::vector<uint8_t> BfReport(uint8_t parameter) {
    std::vector<uint8_t> report(kBfReportBytes, 0);
    for (size_t i = 0; i < report.size(); ++i) {
        // The cast wraps the pattern at 256: parameter 10 gives 10, 13, 16, and byte 82 is 0
        // again.
        report[i] = static_cast<uint8_t>(parameter + 3 * i);
    }
    return report;
}

std::optional<Answer> BfProfileEvent(const Command& c) {
    // The size check also makes the reads of bytes 0 and 1 below valid.
    if (c.framing != Framing::Legacy || c.id != kLegacyExtended ||
        c.extendedId != kLegacyExtBfProfile || c.setQuery != 0 || c.payload.size() < kRecordBytes) {
        return std::nullopt;
    }
    const uint8_t action = c.payload[0];
    std::vector<uint8_t> record;
    uint8_t kind = 0;
    if (action == kBfTagRead) {
        kind = 16;
        record = BfProfileTag(c.payload[1]);
    } else if (action == kBfReportRead) {
        kind = 17;
        record = BfReport(c.payload[1]);
    } else {
        return std::nullopt;
    }
    Answer a;
    a.form = Answer::Form::Legacy;
    a.id = kLegacyExtended;
    a.extendedId = kLegacyEventBf;
    a.body.assign(kKindHead, 0);
    a.body[0] = kind;
    a.body.insert(a.body.end(), record.begin(), record.end());
    return a;
}

}  // namespace sim::fw
