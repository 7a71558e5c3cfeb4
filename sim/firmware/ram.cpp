/*
 * Plays the running firmware's side of the command exchange. OnCommand first lets each command
 * leave its traces in the tables, the power limits and the radio state. It then offers the command
 * to the beam-forming, e-fuse and start-up models, and only what they leave goes to Legacy or
 * Unified by its framing. Those two pick the answering event from the id tables and build its body
 * from the register file, a test's configured bytes, a channel grant or the command itself. EEPROM
 * pieces of both framings meet in EepromPiece, which needs them in order, starting at index 0.
 * Findings go to the shared error log.
 */
#include "sim/firmware/ram.h"

#include <algorithm>

#include "sim/common/bytes.h"
#include "sim/common/text.h"
#include "sim/firmware/bf_profile.h"
#include "sim/firmware/cmd_fields.h"

namespace sim::fw {
namespace {

constexpr uint8_t kLegacyRegister = 0xC0;
constexpr uint8_t kLegacyChipConfig = 0xCA;
constexpr uint8_t kLegacyExtended = 0xED;
constexpr uint8_t kLegacyWlanInfo = 0xCD;
constexpr size_t kWlanInfoAnswerBytes = 156;
constexpr uint16_t kUniRegister = 0x0D;
// An element tag under command 0x03, not a command id; the channel-privilege command happens to
// have the same number.
constexpr uint16_t kUniKeyTag = 0x27;
constexpr uint16_t kUniRfTag = 1;
constexpr uint8_t kEepromInfoValid = 0x01;
constexpr uint8_t kLegacyStaRec = 0x13;
// Offset in the legacy station record of the byte stored as the WLAN index, so a record needs at
// least 55 bytes to be noted.
constexpr size_t kStaRecWlanAt = 54;

// Serves both answer tables; in the extended one both fields hold extended ids, not command ids.
struct Pair {
    uint8_t command;
    uint8_t event;
};

// The running firmware's answers; 0x07 and 0x13 answer as they do once the
// RAM code runs (key done, station-record answer).
constexpr Pair kLegacyAnswers[] = {
    {0x01, 0x01}, {0x02, 0x01}, {0x05, 0x01}, {0x07, 0x24}, {0x10, 0x04}, {0x13, 0x0C},
    {0x1C, 0x10}, {0x7C, 0x7C}, {0x80, 0x01}, {0x85, 0x21}, {0x8A, 0xEC}, {0xC0, 0x05},
    {0xCA, 0x44}, {0xCD, 0xCD}, {0xCE, 0xCE}, {0xED, 0xED},
};

// An entry that maps to 0, as 7 does, still gets an answer, with extended id 0. An id that is
// absent gets none.
constexpr Pair kExtendedAnswers[] = {
    {1, 1}, {4, 4}, {7, 0}, {30, 53}, {60, 60}, {79, 77}, {168, 168}, {189, 154}, {190, 155},
};

}  // namespace

// Returns the event id and puts the extended id in extAnswer, which is 0 unless an extended pair
// matched. For example 0xED with 30 gives 0xED and 53, 0xED with 0 gives 0xED and 0, and 0xED with
// 33 gives nothing.
std::optional<uint8_t> LegacyAnswerId(uint8_t commandId, uint8_t extendedId, uint8_t* extAnswer) {
    *extAnswer = 0;
    for (const Pair& p : kLegacyAnswers) {
        if (p.command != commandId) continue;
        if (commandId != kLegacyExtended || extendedId == 0) return p.event;
        for (const Pair& e : kExtendedAnswers) {
            if (e.command == extendedId) {
                *extAnswer = e.event;
                return p.event;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// No result means only that the command has no event of its own; Unified still turns that into a
// command-result event for an acknowledged set.
std::optional<uint8_t> UnifiedAnswerId(uint16_t commandId, int tag) {
    switch (commandId) {
        case 0x03:
            if (tag == kUniKeyTag) return 0x12;
            break;
        case 0x0D:
            if (tag == 0 || tag == 1) return 0x06;
            break;
        case 0x0E:
            if (tag == 3) return 0x43;
            if (tag == 0 || tag == 2) return 0x07;
            break;
        case 0x23:
            if (tag == 1 || tag == 2 || tag == 6) return 0x23;
            break;
        case 0x25:
            if (tag == 0xC0 || tag == 0xCB) return 0x25;
            break;
        case 0x27:
            if (tag == 0 || tag == 2 || tag == 3) return 0x27;
            break;
        case kUniEepromBuffer:
            return 0x48;
        // These answer under their own id whatever the first tag is; all of them fit in one byte,
        // so the cast loses nothing.
        case 0x1A:
        case 0x28:
        case 0x33:
        case 0x7C:
        case 0x80:
            return static_cast<uint8_t>(commandId);
        default:
            break;
    }
    return std::nullopt;
}

// The list is wider than the ids UnifiedAnswerId maps: 0x2C is known but has no event. An id given
// an event there must be listed here too, or Unified logs it as unknown before it looks for the
// event.
bool KnownUnifiedCommand(uint16_t commandId) {
    static constexpr uint16_t kKnown[] = {
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F, 0x13, 0x14, 0x15, 0x16,
        0x1A, 0x23, 0x24, 0x25, 0x27, 0x28, 0x2C, 0x2D, 0x33, 0x43, 0x49, 0x4A, 0x7B, 0x7C, 0x80,
    };
    for (uint16_t id : kKnown) {
        if (id == commandId) return true;
    }
    return false;
}

// The images and the error log are kept by reference and must outlive this object. The start-up
// model is built from errors_, so errors_ has to stay declared before it.
RamFirmware::RamFirmware(const FirmwareImages& images, RegisterRead readRegister,
                         RegisterWrite writeRegister, ErrorLog& errors)
    : images_(images),
      readRegister_(std::move(readRegister)),
      writeRegister_(std::move(writeRegister)),
      errors_(errors) {}

// The key is the command id alone, so bytes set for 0xED serve every extended id that gets an
// answer. An entry, even an empty one, also keeps the beam-forming, e-fuse and start-up models
// from answering that command.
void RamFirmware::SetAnswer(uint16_t commandId, std::vector<uint8_t> bytes) {
    answers_[commandId] = std::move(bytes);
}

// Also run by EepromPiece when piece 0 arrives, so a new EEPROM download drops the power limits
// and turns the radio on. The configured answers, the tables and the switch count survive.
void RamFirmware::Reset() {
    eeprom_ = EepromReport{};
    powerLimits_.Clear();
    eepromNext_ = 0;
    eepromLast_ = 0;
    radioOn_ = true;
}

// The recording steps stand before the first return, so a command that gets no answer still leaves
// its state behind.
std::optional<Answer> RamFirmware::OnCommand(const Command& c) {
    if (std::optional<CommandFields> fields = DecodeCommandFields(c); fields.has_value()) {
        tables_.Apply(*fields);
    }
    // An empty text means the command was taken without a finding. A finding is only logged; the
    // command goes on and can still be answered.
    if (std::string why; powerLimits_.OnCommand(c, &why) && !why.empty()) {
        errors_.Add(ErrorKind::Malformed, c.id, why);
    }
    // The size test covers both reads, byte 0 (the map's key) and byte 54 (its value).
    if (c.framing == Framing::Legacy && c.id == kLegacyStaRec && c.payload.size() > kStaRecWlanAt) {
        tables_.staRecIndexToWlan[c.payload[0]] = c.payload[kStaRecWlanAt];
    }
    constexpr uint8_t kExtRadio = 7;
    if (c.framing == Framing::Legacy && c.id == 0xED && c.extendedId == kExtRadio &&
        c.setQuery != 0 && c.payload.size() >= 2 && (c.payload[1] == 1 || c.payload[1] == 2)) {
        radioOn_ = c.payload[1] == 2;
        // Counts accepted radio commands, not changes: two "on" commands in a row add 2.
        ++radioSwitches_;
    }
    std::optional<Answer> answer;
    // A beam-forming read is answered by its event, which carries the
    // command's sequence like any answer (unless a test set its own).
    if (std::optional<Answer> bf = BfProfileEvent(c);
        bf.has_value() && answers_.find(c.id) == answers_.end()) {
        bf->sequence = c.sequence;
        return bf;
    }
    // A true result ends the handling even when the model left the answer empty.
    if (answers_.find(c.id) == answers_.end() && efuse_.OnCommand(c, &answer, errors_)) return answer;
    bool lost = false;
    // An answer a test configured for the command takes precedence.
    if (answers_.find(c.id) == answers_.end() && startup_.OnCommand(c, &answer, &extra_, &lost)) {
        // The flag accumulates until TakeLostState clears it, so a later harmless command cannot
        // hide an earlier loss.
        lostState_ = lostState_ || lost;
        return answer;
    }
    return c.framing == Framing::Unified ? Unified(c) : Legacy(c);
}

std::vector<Answer> RamFirmware::TakeExtra() {
    std::vector<Answer> out;
    // The swap leaves extra_ empty, so each event is handed out once.
    out.swap(extra_);
    return out;
}

bool RamFirmware::TakeLostState() {
    const bool lost = lostState_;
    lostState_ = false;
    return lost;
}

// A set also ends in a read, so the answer carries what the register file holds afterwards rather
// than the value that was asked for.
uint32_t RamFirmware::AccessRegister(uint32_t address, uint32_t value, bool set) {
    if (set) writeRegister_(address, value);
    return readRegister_(address);
}

std::optional<Answer> RamFirmware::Legacy(const Command& c) {
    ByteReader r(c.payload);
    if (c.id == kLegacyExtended && c.extendedId == kLegacyExtEepromBuffer) {
        const uint8_t flag = r.U8(0);
        // The record is flag, information byte and 16-bit length, then a full block when the flag
        // is set: 4 + 1024 = 1028 bytes, else exactly 4. A short last piece is therefore padded,
        // and subspan(4) stays in range.
        const size_t want = flag != 0 ? 4 + kEepromPieceBytes : 4;
        if (c.payload.size() != want) {
            errors_.Add(ErrorKind::Malformed, c.id,
                        Format("EEPROM piece of %u bytes with buffer flag %u",
                               static_cast<uint32_t>(c.payload.size()), flag));
        } else {
            EepromPiece(c, flag, r.U8(1), r.U16(2), std::span(c.payload).subspan(4));
        }
    }
    uint8_t ext = 0;
    const std::optional<uint8_t> event =
        LegacyAnswerId(static_cast<uint8_t>(c.id), c.extendedId, &ext);
    // Extended id 0x21 has no entry in the answer table, so an EEPROM piece that arrives here has
    // been taken but is not answered.
    if (!event.has_value()) return std::nullopt;
    Answer a;
    a.form = Answer::Form::Legacy;
    a.id = *event;
    a.sequence = c.sequence;
    a.extendedId = ext;
    // Register access is settled before answers_ is consulted, so its body comes from the register
    // file.
    if (c.id == kLegacyRegister) {
        if (c.payload.size() != 8) {
            errors_.Add(
                ErrorKind::Malformed, c.id,
                Format("register access with %u bytes", static_cast<uint32_t>(c.payload.size())));
            return std::nullopt;
        }
        const uint32_t address = r.U32(0);
        a.body.assign(8, 0);
        ByteWriter w(a.body);
        w.U32(0, address);
        w.U32(4, AccessRegister(address, r.U32(4), c.setQuery == 1));
        return a;
    }
    // Configured bytes win over the built bodies below. A command that matches no branch keeps an
    // empty body.
    if (auto it = answers_.find(c.id); it != answers_.end()) {
        a.body = it->second;
    } else if (c.id == kLegacyChannelPrivilege) {
        std::optional<std::vector<uint8_t>> grant = LegacyGrant(c);
        if (!grant.has_value()) return std::nullopt;
        a.body = std::move(*grant);
    } else if (c.id == kLegacyChipConfig) {
        a.body = c.payload;  // the configuration record comes back with the answer
    } else if (c.id == kLegacyWlanInfo) {
        // The counters of the station the request names (byte 0): a block of
        // 156 bytes that starts with that index; the counters stay 0.
        a.body.assign(kWlanInfoAnswerBytes, 0);
        a.body[0] = r.U8(0);
    }
    return a;
}

std::optional<Answer> RamFirmware::Unified(const Command& c) {
    // A configured answer lets an id outside the known list pass without a finding.
    if (!KnownUnifiedCommand(c.id) && answers_.find(c.id) == answers_.end()) {
        errors_.Add(ErrorKind::Unknown, c.id, Format("unified command 0x%02x", c.id));
        return std::nullopt;
    }
    ByteReader r(c.payload);
    const int tag = FirstTlvTag(c);
    if (c.id == kUniEepromBuffer && tag == 2) {
        const uint8_t flag = r.U8(8);
        const uint16_t tlvLength = r.U16(6);
        // The element's length counts its own 4-byte header: 8 bytes without data, 8 + 1024 = 1032
        // with it. The fixed part comes on top, which is why the data starts at payload offset 12.
        const size_t want = flag != 0 ? 8 + kEepromPieceBytes : 8;
        if (tlvLength != want || c.payload.size() != kUniFixedPart + want) {
            errors_.Add(ErrorKind::Malformed, c.id,
                        Format("EEPROM element of %u bytes in %u, buffer flag %u", tlvLength,
                               static_cast<uint32_t>(c.payload.size()), flag));
        } else {
            EepromPiece(c, flag, r.U8(9), r.U16(10), std::span(c.payload).subspan(12));
        }
    }
    if (c.option == kUniOptionSet) return std::nullopt;  // nobody waits for a plain set
    Answer a;
    a.form = Answer::Form::Unified;
    a.sequence = c.sequence;
    a.common[0] = r.U8(0);  // the BSS index of the command's fixed part
    const std::optional<uint8_t> event = UnifiedAnswerId(c.id, tag);
    if (!event.has_value()) {
        // Without an event of its own, a query gets silence and only an acknowledged set gets a
        // result.
        if (c.option != kUniOptionSetAck) return std::nullopt;
        // The command-result event: command id in the common bytes, result 0.
        a.id = kUniEventCommandResult;
        // Replaces the BSS index set above with the command id, low byte first: 0x2C gives 2C 00
        // 00 00.
        a.common = {static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.id >> 8), 0, 0};
        a.body.assign(4, 0);
        return a;
    }
    a.id = *event;
    if (c.id == kUniRegister) {
        const bool rf = tag == kUniRfTag;
        // The RF form has four more bytes ahead of the address, with a 16-bit selector at 8. Its
        // address is at 12 and its value at 16, 20 bytes in all; the plain form has them at 8 and
        // 12, 16 bytes in all.
        const size_t at = rf ? 12 : 8;
        if (c.payload.size() != at + 8) {
            errors_.Add(
                ErrorKind::Malformed, c.id,
                Format("register element in %u bytes", static_cast<uint32_t>(c.payload.size())));
            return std::nullopt;
        }
        const uint32_t address = r.U32(at);
        const uint32_t value = AccessRegister(address, r.U32(at + 4), c.option != kUniOptionQuery);
        std::vector<uint8_t> data(rf ? 12 : 8, 0);
        ByteWriter w(data);
        // The selector is widened to 32 bits in the answer, which moves address and value four
        // bytes on.
        if (rf) w.U32(0, r.U16(8));
        w.U32(rf ? 4 : 0, address);
        w.U32(rf ? 8 : 4, value);
        AppendTlv(a.body, static_cast<uint16_t>(tag), data);
        return a;
    }
    if (auto it = answers_.find(c.id); it != answers_.end()) {
        a.body = it->second;
    } else if (c.id == kUniChannelPrivilege && tag == 0) {
        std::optional<std::vector<uint8_t>> grant = UnifiedGrant(c);
        if (!grant.has_value()) return std::nullopt;
        a.body = std::move(*grant);
    } else if (c.id == kUniEepromBuffer || c.id == kUniStaRecCommand) {
        // Status element: the key or EEPROM piece was taken (0). The key
        // answer also names the peer's WLAN index.
        std::vector<uint8_t> data(8, 0);
        if (c.id == kUniStaRecCommand) data[4] = r.U8(1);
        AppendTlv(a.body, 0, data);
    } else {
        const auto elements = TlvArea(c);
        a.body.assign(elements.begin(), elements.end());
    }
    return a;
}

std::optional<std::vector<uint8_t>> RamFirmware::LegacyGrant(const Command& c) {
    // Request record: 0 BSS index, 1 token, 2 action (0 request, 1 release),
    // 3 primary channel, 4 secondary offset, 5 band, 6 width, 7-8 centre
    // segments, 9 request type, 10 band-concurrency code, 12-15 duration.
    // The grant gives the same fields back; a release is not answered.
    if (c.payload.size() != kChannelPrivilegeRecord || c.payload[2] > 1) {
        errors_.Add(ErrorKind::Malformed, c.id,
                    Format("channel privilege of %u bytes, action %u",
                           static_cast<uint32_t>(c.payload.size()),
                           c.payload.size() > 2 ? c.payload[2] : 0u));
        return std::nullopt;
    }
    if (c.payload[2] == 1) return std::nullopt;
    std::vector<uint8_t> grant(c.payload.begin(), c.payload.end());
    // Byte 11 and bytes 16 to 23 are not fields of the request, so whatever the host left there is
    // not echoed.
    grant[11] = 0;
    std::fill(grant.begin() + 16, grant.end(), 0);
    return grant;
}

std::optional<std::vector<uint8_t>> RamFirmware::UnifiedGrant(const Command& c) {
    // Request element (payload offsets): 8 BSS index, 9 token, 10 primary
    // channel, 11 secondary offset, 12 band, 13 width code, 14-15 centre
    // segments, 19 request type, 20-23 duration, 24 band-concurrency code.
    // The grant element: BSS index, token, status 0, channel, offset,
    // band, width, segments, request type, concurrency, 0, duration.
    constexpr size_t kRequestBytes = 28;
    ByteReader r(c.payload);
    // The 28 bytes are the fixed part and a 24-byte element, header included. The highest offset
    // used below is 24, so this test covers all the indexing.
    if (c.payload.size() < kRequestBytes || r.U16(kUniFixedPart + 2) < 24) {
        errors_.Add(ErrorKind::Malformed, c.id,
                    Format("channel request of %u bytes", static_cast<uint32_t>(c.payload.size())));
        return std::nullopt;
    }
    const auto& p = c.payload;
    // These 16 bytes have the order of the legacy grant. The concurrency code, which follows the
    // duration in the request, comes before it here.
    std::vector<uint8_t> data = {p[8],  p[9],  0,     p[10], p[11], p[12], p[13], p[14],
                                 p[15], p[19], p[24], 0,     p[20], p[21], p[22], p[23]};
    std::vector<uint8_t> out;
    AppendTlv(out, 0, data);
    return out;
}

void RamFirmware::EepromPiece(const Command& c, uint8_t flag, uint8_t info, uint16_t length,
                              std::span<const uint8_t> data) {
    // The information byte holds a valid flag in bit 0, the piece index in bits 2-4 and the last
    // index in bits 5-7. For example 0x45 is valid, index 1, last 2: the second of three pieces.
    // Three bits allow at most eight pieces.
    const int index = (info >> 2) & 0x7;
    const int last = info >> 5;
    // Index 0 starts a new image even when one is complete, and fixes the last index and the
    // buffer mode that the later pieces must repeat.
    if (index == 0) {
        Reset();
        eepromLast_ = last;
        eeprom_.bufferMode = flag != 0;
    }
    // A refused piece does not advance eepromNext_, so the same index is still expected
    // afterwards.
    if ((info & kEepromInfoValid) == 0 || index != eepromNext_ || last != eepromLast_ ||
        index > last || eeprom_.complete) {
        errors_.Add(ErrorKind::OutOfOrder, c.id,
                    Format("EEPROM piece information 0x%02x, expected piece %u of %u", info,
                           static_cast<uint32_t>(eepromNext_), static_cast<uint32_t>(eepromLast_)));
        return;
    }
    // Without buffer data the length must be 0. The bound against data.size() keeps the copy below
    // inside the piece.
    if ((flag != 0) != eeprom_.bufferMode || length > data.size() || (flag == 0 && length != 0)) {
        errors_.Add(ErrorKind::Malformed, c.id,
                    Format("EEPROM piece %u: %u bytes, buffer flag %u",
                           static_cast<uint32_t>(index), length, flag));
        return;
    }
    // Stray padding is a finding but does not reject the piece; the break keeps it to one finding
    // per piece.
    for (size_t i = length; i < data.size(); ++i) {
        if (data[i] != 0) {
            errors_.Add(ErrorKind::Malformed, c.id,
                        Format("EEPROM piece %u: byte %u after the data is not zero",
                               static_cast<uint32_t>(index), static_cast<uint32_t>(i)));
            break;
        }
    }
    // Only the stated length is kept, so the padding of a short last piece does not spoil the
    // comparison with the image.
    eeprom_.bytes.insert(eeprom_.bytes.end(), data.begin(), data.begin() + length);
    ++eeprom_.pieces;
    ++eepromNext_;
    if (index < last) return;
    eeprom_.complete = true;
    // Without buffer mode there are no bytes to compare: the download completes with matches false
    // and no finding.
    eeprom_.matches = eeprom_.bufferMode && eeprom_.bytes == images_.eeprom;
    if (eeprom_.bufferMode && !eeprom_.matches) {
        errors_.Add(ErrorKind::Mismatch, c.id,
                    Format("EEPROM image of %u bytes differs from the %u generated",
                           static_cast<uint32_t>(eeprom_.bytes.size()),
                           static_cast<uint32_t>(images_.eeprom.size())));
    }
}

}  // namespace sim::fw
