/*
 * Plays the firmware's side of a host's start-up: it answers capability queries, hands out
 * calibration records in pieces, collects the pieces a host sends, and replies to suspend and
 * resume. OnCommand picks the legacy or unified handler by framing. Both draw on the same
 * capability set and share one calibration routine, for which the unified handler first unwraps
 * its element. A handler returns true once it has taken a command, even if it leaves no answer,
 * and false to leave the reply to the caller. The main reply goes into the answer, others into the
 * extra list.
 */
#include "sim/firmware/startup.h"

#include <algorithm>

#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

constexpr uint8_t kCapabilityQuery = 0x8A;
constexpr uint8_t kStartup = 0x02;
constexpr uint8_t kChipConfig = 0xCA;
constexpr uint8_t kHifControl = 0xF6;
constexpr uint8_t kExtended = 0xED;
constexpr uint8_t kExtCalibration = 190;
constexpr uint8_t kExtCalibrationData = 155;
constexpr uint16_t kUniConfig = 0x0E;
constexpr uint16_t kUniHifControl = 0x07;
constexpr uint8_t kUniCapabilityAnswer = 0x43;
constexpr uint8_t kUniHifAnswer = 0x2A;
constexpr uint8_t kUniCalibration = 0x7C;
constexpr size_t kCapBlockLength = 64;
constexpr size_t kCalEventLength = 1417;
constexpr size_t kCalEventDataAt = 16;
constexpr size_t kCalEventLastAt = 1416;
constexpr size_t kCalCmdDataAt = 24;
constexpr size_t kChipConfigTextAt = 8;
constexpr size_t kUniChipConfigTextAt = 16;

// The length field counts the data alone, so a 6-byte address takes 14 bytes. The writer is made
// after the resize because it has to cover the grown buffer, and offsets count from the buffer's
// start.
void PutLegacyTlv(std::vector<uint8_t>& out, uint32_t tag, std::span<const uint8_t> data) {
    const size_t at = out.size();
    out.resize(at + 8 + data.size());
    ByteWriter w(out);
    w.U32(at, tag);
    w.U32(at + 4, static_cast<uint32_t>(data.size()));
    w.Bytes(at + 8, data);
}

// One list serves both answer formats, so an element added here reaches legacy and unified hosts
// alike. The tags must fit 16 bits, as the unified form narrows them.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> CapElements(const CapabilitySet& c) {
    std::vector<uint8_t> phy(16, 0);
    phy[4] = c.streams;
    phy[6] = c.vhtA;
    phy[7] = c.vhtB;
    phy[10] = c.txFeature;
    phy[12] = c.phyFeature;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> elements = {
        {0x07, std::vector<uint8_t>(c.mac.begin(), c.mac.end())},
        {0x08, phy},
        {0x05, std::vector<uint8_t>(4, 0xEE)},  // a tag the host does not know
        {0x18, {c.support6G, 0, 0, 0}},
        {0x1E, {c.factoryCal, 0, 0, 0}},
    };
    if (c.domainListOnly) elements.push_back({0x03, {1, 0, 0, 0, 0, 0, 0, 0}});
    return elements;
}

// Ends at the first zero byte or at the end of the bytes, so text without a terminator is taken
// whole.
std::string TextOf(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

}  // namespace

CapabilitySet ChipCapabilities(const ChipModel& model, const ProfileVariant& variant,
                               uint32_t serial) {
    const ChipProfile& p = model.profile;
    CapabilitySet c;
    // Only the low byte of the device id and the low 16 bits of the serial enter the address:
    // serial 0x0102 ends it in 01 02, and serials 65,536 apart share one address.
    c.mac = {0x00, 0x1F, 0x6B, static_cast<uint8_t>(model.deviceId),
             static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
    // A variant's stream count of 0 means that the model's own applies.
    c.streams = variant.streams != 0 ? variant.streams : p.streams;
    c.singleBand = variant.only24GHz ? 1 : 0;
    c.support6G = p.band6G && !variant.only24GHz ? 1 : 0;
    c.factoryCal = !p.calibrationGroups.empty() && !variant.noCalibration ? 1 : 0;
    if (p.bw160 && !variant.only24GHz) c.vhtA |= kVhtWidth160;
    c.domainListOnly = model.generation == Generation::Newer;
    return c;
}

// Groups from 100 to 199 become type 0 and those from 200 type 1, with the rest as key: 103 gives
// {0, 3} and 205 gives {1, 5}. A group must be at least 100, since the subtraction is unsigned and
// would wrap.
CalKey CalibrationKey(uint32_t group) {
    return group < 200 ? CalKey{0, group - 100} : CalKey{1, group - 200};
}

// The content follows from the group alone, so a test can rebuild the record and compare. Group
// 103 gets 40 + 103 % 7 = 45 data bytes, counting up from 103, and its header holds 103 and 45.
CalRecord CalibrationRecord(uint32_t group) {
    CalRecord r;
    const uint32_t length = 40 + group % 7;
    r.header.assign(16, 0);
    ByteWriter w(r.header);
    w.U32(0, group);
    w.U32(4, length);
    for (uint32_t i = 0; i < length; ++i) r.data.push_back(static_cast<uint8_t>(group + i));
    return r;
}

std::vector<uint8_t> StartupModel::CapabilityElements() const {
    const auto elements = CapElements(capabilities);
    // A four-byte head comes first, with the element count in its low two bytes; the unified form
    // has no such count.
    std::vector<uint8_t> out(4, 0);
    ByteWriter(out).U16(0, static_cast<uint16_t>(elements.size()));
    for (const auto& [tag, data] : elements) PutLegacyTlv(out, tag, data);
    return out;
}

std::vector<uint8_t> StartupModel::CapabilityUniElements() const {
    std::vector<uint8_t> out;
    for (const auto& [tag, data] : CapElements(capabilities)) {
        AppendTlv(out, static_cast<uint16_t>(tag), data);
    }
    return out;
}

std::vector<uint8_t> StartupModel::CapabilityBlock() const {
    std::vector<uint8_t> out(kCapBlockLength, 0);
    ByteWriter w(out);
    w.U16(0, 1);
    w.U8(6, capabilities.singleBand);
    w.Bytes(8, capabilities.mac);
    w.U8(60, capabilities.factoryCal);
    return out;
}

// Piece 0 carries the header and pieces from 1 on the data, each in an event of full length
// whatever it holds. With 20 bytes a piece, 45 data bytes go out as 20, 20 and 5, and only the
// third of these has the last flag set.
std::vector<std::vector<uint8_t>> StartupModel::CalibrationPieces(uint8_t type, uint32_t key,
                                                                  const CalRecord& record) const {
    std::vector<std::vector<uint8_t>> pieces;
    auto piece = [&](uint32_t number, uint32_t length, std::span<const uint8_t> data, bool last) {
        std::vector<uint8_t> p(kCalEventLength, 0);
        ByteWriter w(p);
        w.U8(0, type);
        w.U32(4, key);
        w.U32(8, number);
        w.U32(12, length);
        // The cut at 1,400 bytes keeps the data within offsets 16 to 1415, clear of the last flag
        // at 1416.
        w.Bytes(kCalEventDataAt, data.first(std::min<size_t>(data.size(), 1400)));
        w.U8(kCalEventLastAt, last ? 1 : 0);
        pieces.push_back(std::move(p));
    };
    // The override changes only the length announced; the header bytes sent stay the same.
    const uint32_t headerLength =
        calHeaderLengthOverride.value_or(static_cast<uint32_t>(record.header.size()));
    piece(0, headerLength, record.header, false);
    // A step of 0 would never advance the loop below.
    const uint32_t step = std::max<uint32_t>(1, calPieceBytes);
    uint32_t number = 1;
    size_t at = 0;
    // The body runs once even for a record without data, so that the host still gets a piece
    // marked last.
    do {
        const size_t n = std::min<size_t>(step, record.data.size() - at);
        piece(number++, static_cast<uint32_t>(n), std::span(record.data).subspan(at, n),
              at + n >= record.data.size());
        at += n;
    } while (at < record.data.size());
    // For the chosen record the piece with the last flag is dropped, so the host sees the transfer
    // start but not end.
    if (calLoseLastPiece == CalKey{type, key}) pieces.pop_back();
    return pieces;
}

bool StartupModel::OnCommand(const Command& c, std::optional<Answer>* answer,
                             std::vector<Answer>* extra, bool* lostState) {
    return c.framing == Framing::Unified ? Unified(c, answer, extra, lostState)
                                         : Legacy(c, answer, extra, lostState);
}

bool StartupModel::Legacy(const Command& c, std::optional<Answer>* answer,
                          std::vector<Answer>* extra, bool* lostState) {
    Answer a;
    a.form = Answer::Form::Legacy;
    a.sequence = c.sequence;
    switch (c.id) {
        case kCapabilityQuery: {
            // The capability block (bands, address) goes out ahead of the
            // elements, so a host that waits for the query's answer has it
            // too; the start-up command's answer brings it again.
            Answer block = a;
            block.id = 0x01;
            // The block does not take the query's sequence number; that stays with the element
            // answer.
            block.sequence = 0;
            block.body = CapabilityBlock();
            block.ahead = true;
            extra->push_back(std::move(block));
            a.id = 0xEC;
            a.body = CapabilityElements();
            *answer = a;
            return true;
        }
        case kStartup:
            a.id = 0x01;
            a.body = CapabilityBlock();
            *answer = a;
            return true;
        case kChipConfig:
            // The offset is capped at the payload size because a subspan starting past the end is
            // undefined. A short command records an empty text.
            texts_.push_back(TextOf(std::span(c.payload).subspan(
                std::min(c.payload.size(), kChipConfigTextAt))));
            return false;  // the usual configuration answer follows
        case kHifControl: {
            ByteReader r(c.payload);
            const uint8_t suspend = r.U8(3);
            if (c.payload.size() != 36 || !r.ok()) {
                errors_.Add(ErrorKind::Malformed, c.id,
                            Format("host-interface control of %u bytes",
                                   static_cast<uint32_t>(c.payload.size())));
                return true;
            }
            // A resume that loses the state gets no answer; the caller learns of it through the
            // flag alone.
            if (suspend == 0 && loseStateOnResume) {
                *lostState = true;
                return true;
            }
            if (!answerHifControl) return true;
            a.id = kHifControl;
            a.body.assign(36, 0);
            // Echoes the first four request bytes, suspend flag included. The check for 36 bytes
            // above makes the copy stay in range.
            std::copy_n(c.payload.begin(), 4, a.body.begin());
            *answer = a;
            return true;
        }
        case kExtended:
            // Anything shorter than a calibration message gets the plain
            // table answer.
            if (c.extendedId != kExtCalibration || c.payload.size() < kCalCmdDataAt) return false;
            CalibrationCommand(c, answer, extra);
            return true;
        default:
            return false;
    }
}

namespace {

// The unified calibration event 0x7C: one element of tag 0 with {u32 key,
// u32 piece kind, u32 length, u8 type, u8 last, 2 bytes, data}, carrying the
// piece's own bytes only.
Answer UnifiedCalibrationPiece(std::span<const uint8_t> legacyPiece, uint8_t sequence) {
    ByteReader r(legacyPiece);
    // The length comes from the piece's own field, so an overridden header length shows here too:
    // a 16-byte header announced as 20 goes out as 20 bytes, the last four zero from the piece's
    // padding.
    const uint32_t length = r.U32(12);
    const size_t carried = std::min<size_t>(length, legacyPiece.size() - kCalEventDataAt);
    std::vector<uint8_t> data(16 + carried, 0);
    ByteWriter w(data);
    w.U32(0, r.U32(4));
    w.U32(4, r.U32(8));
    w.U32(8, length);
    w.U8(12, r.U8(0));
    w.U8(13, r.U8(kCalEventLastAt));
    w.Bytes(16, legacyPiece.subspan(kCalEventDataAt, carried));
    Answer a;
    a.form = Answer::Form::Unified;
    a.id = kUniCalibration;
    a.sequence = sequence;
    a.common[0] = 0xFF;
    AppendTlv(a.body, 0, data);
    return a;
}

}  // namespace

// Sub-command 0 asks for a record, 1 delivers a piece of one and 3 notes a use flag. The payload
// has the legacy layout in both framings and is at least 24 bytes long, which both callers check,
// so the fields read here are present. The framing decides only the form of the answers.
void StartupModel::CalibrationCommand(const Command& c, std::optional<Answer>* answer,
                                      std::vector<Answer>* extra) {
    const bool unified = c.framing == Framing::Unified;
    ByteReader r(c.payload);
    const uint8_t sub = r.U8(0);
    const uint8_t type = r.U8(1);
    const uint32_t key = r.U32(4);
    if (sub == 0) {
        ++queries_;
        const auto it = calibration.find({type, key});
        // A record that is not held is logged and gets no answer.
        if (it == calibration.end()) {
            errors_.Add(ErrorKind::Unknown, c.id,
                        Format("calibration %u/%u asked for and not held", type, key));
            return;
        }
        auto pieces = CalibrationPieces(type, key, it->second);
        // The header piece becomes the answer and the data pieces follow in number order as
        // extras.
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (unified) {
                Answer u = UnifiedCalibrationPiece(pieces[i], c.sequence);
                if (i == 0) {
                    *answer = std::move(u);
                } else {
                    extra->push_back(std::move(u));
                }
                continue;
            }
            Answer a;
            a.form = Answer::Form::Legacy;
            a.id = kExtended;
            a.extendedId = kExtCalibrationData;
            a.sequence = c.sequence;
            a.body = std::move(pieces[i]);
            if (i == 0) {
                *answer = std::move(a);
            } else {
                extra->push_back(std::move(a));
            }
        }
        return;
    }
    if (sub == 3) {
        useFlags_.push_back(key);
        return;
    }
    if (sub != 1) {
        errors_.Add(ErrorKind::Unknown, c.id, Format("calibration sub-command %u", sub));
        return;
    }
    const uint32_t piece = r.U32(8);
    const uint32_t length = r.U32(12);
    const uint8_t last = r.U8(16);
    // The first message for a type and key creates the entry, even if that message is then
    // refused.
    CalReceived& rec = received_[{type, key}];
    if (last != 0) {
        // A closing message of the wrong size is logged but still closes the record.
        if (c.payload.size() != 25) {
            errors_.Add(ErrorKind::Malformed, c.id, "closing calibration message not 25 bytes");
        }
        rec.closed = true;
        return;
    }
    // A piece must fill its message exactly: 45 bytes of data need 24 + 45 = 69. This also bounds
    // the subspan below. A refused piece is not counted, so the one after it is reported as out of
    // order.
    if (c.payload.size() != kCalCmdDataAt + length) {
        errors_.Add(ErrorKind::Malformed, c.id,
                    Format("calibration piece %u: %u bytes announced in a %u-byte message", piece,
                           length, static_cast<uint32_t>(c.payload.size())));
        return;
    }
    // A piece out of order is logged, yet still stored and counted. The expected number follows
    // arrivals: after 0, 2 and 3, both 2 (expected 1) and 3 (expected 2) are reported.
    if (piece != rec.pieces) {
        errors_.Add(ErrorKind::OutOfOrder, c.id,
                    Format("calibration piece %u, expected %u", piece, rec.pieces));
    }
    const auto data = std::span(c.payload).subspan(kCalCmdDataAt, length);
    auto& target = piece == 0 ? rec.header : rec.data;
    target.insert(target.end(), data.begin(), data.end());
    ++rec.pieces;
}

bool StartupModel::Unified(const Command& c, std::optional<Answer>* answer,
                           std::vector<Answer>* extra, bool* lostState) {
    const int tag = FirstTlvTag(c);
    if (c.id == kUniCalibration) {
        // The element carries the legacy calibration record as it stands.
        const auto elements = TlvArea(c);
        ByteReader r(elements);
        const uint16_t length = r.U16(2);
        // The element's length includes its head, so it must cover the head and the 24 fixed bytes
        // of a calibration message, and must not run past the bytes received, or the copy below
        // would read beyond them.
        if (tag != 0 || !r.ok() || length < kTlvHead + kCalCmdDataAt ||
            length > elements.size()) {
            errors_.Add(ErrorKind::Malformed, c.id, "calibration element");
            return true;
        }
        // The copy keeps the unified framing, id and sequence and swaps only the payload. The
        // shared routine can thus read legacy offsets while still answering with unified pieces.
        Command record = c;
        record.payload.assign(elements.begin() + kTlvHead, elements.begin() + length);
        CalibrationCommand(record, answer, extra);
        return true;
    }
    Answer a;
    a.form = Answer::Form::Unified;
    a.sequence = c.sequence;
    if (c.id == kUniConfig && tag == 3) {
        a.id = kUniCapabilityAnswer;
        a.body = CapabilityUniElements();
        *answer = a;
        return true;
    }
    if (c.id == kUniConfig && tag == 2) {
        texts_.push_back(TextOf(std::span(c.payload).subspan(
            std::min(c.payload.size(), kUniChipConfigTextAt))));
        // As in the legacy handler, the text is only recorded and the reply is left to the caller.
        return false;
    }
    if (c.id != kUniHifControl) return false;
    ByteReader r(c.payload);
    const uint8_t suspend = r.U8(8);
    // The reader's state is tested before the suspend byte is used, so a payload too short to hold
    // it is refused.
    if (!r.ok() || tag != 0) {
        errors_.Add(ErrorKind::Malformed, c.id, "host-interface control element");
        return true;
    }
    if (suspend == 0 && loseStateOnResume) {
        *lostState = true;
        return true;
    }
    if (!answerHifControl) return true;
    a.id = kUniHifAnswer;
    // The suspend value is returned twice, in the last two bytes.
    const std::vector<uint8_t> data = {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, suspend, suspend};
    AppendTlv(a.body, 0, data);
    *answer = a;
    return true;
}

}  // namespace sim::fw
