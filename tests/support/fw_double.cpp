/*
 * Plays the firmware's end of the command channel: it decodes a framed command, logs it and builds
 * the event packet that answers it. Fetch does the work under mutex_, picking the answer by header
 * form and running state, wrapping it in the matching event layout and then applying drops and
 * faults. It returns the packets to its caller, whereas OnCommand passes them to the deliver_
 * callback. Late answers wait in held_ until ReleaseLate delivers them. Running state, registers,
 * canned answers and faults persist between commands, so set them before the command they should
 * affect.
 */
#include "tests/support/fw_double.h"

#include <algorithm>

namespace fwdouble {
namespace {

// Command layout as the device reads it.
constexpr size_t kHeaderAt = 32;  // u16 length at +0
constexpr size_t kLegacyIdAt = 36;
constexpr size_t kLegacySetQueryAt = 38;
constexpr size_t kSequenceAt = 39;
constexpr size_t kLegacyExtAt = 41;
constexpr size_t kOptionAt = 43;  // bit 1: unified header
constexpr size_t kUnifiedIdAt = 34;
// Each payload offset less kHeaderAt is the header size that Fetch subtracts from the length
// field: 64 - 32 = 32 here, 48 - 32 = 16 for unified. Change them together.
constexpr size_t kLegacyPayloadAt = 64;
constexpr size_t kUnifiedPayloadAt = 48;
constexpr uint32_t kDw0NewerGeneration = 0x40000000;

// Event layout as the device writes it.
constexpr uint32_t kRxDescriptorEventType = 0x38000000;  // packet type 7 in bits 27-31
constexpr uint16_t kEventPacketType = 0xE000;
constexpr uint8_t kUnifiedEventOption = 0x02;

uint32_t Get(std::span<const uint8_t> b, size_t at, size_t width) { return GetLe(b, at, width); }

// Writes little-endian and grows the buffer with zeros as needed, so writing at b.size() appends.
// Bits above the width are dropped.
void Put(std::vector<uint8_t>& b, size_t at, uint32_t value, size_t width) {
    if (b.size() < at + width) b.resize(at + width);
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Append(std::vector<uint8_t>& b, std::span<const uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
}

bool IsFirstGeneration(uint16_t id) {
    return id == 0x3A41 || id == 0x3A42 || id == 0x3A43 || id == 0x3A44 || id == 0x3A51 ||
           id == 0x3A52;
}
bool IsNewerGeneration(uint16_t id) { return id == 0x3A45 || id == 0x3A55; }

// The length field counts its own 4-byte head: 8 data bytes give 12.
std::vector<uint8_t> Element(uint16_t tag, std::span<const uint8_t> data) {
    std::vector<uint8_t> e;
    Put(e, 0, tag, 2);
    Put(e, 2, static_cast<uint32_t>(4 + data.size()), 2);
    Append(e, data);
    return e;
}

}  // namespace

// Bytes past the end count as 0, so a short command decodes to zero fields instead of reading out
// of bounds.
uint32_t GetLe(std::span<const uint8_t> b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        if (at + i < b.size()) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    }
    return v;
}

FwDouble::FwDouble(uint16_t deviceId, Deliver deliver)
    : deviceId_(deviceId), deliver_(std::move(deliver)) {}

void FwDouble::SetFirmwareRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
}

void FwDouble::SetRegister(uint32_t address, uint32_t value) {
    std::lock_guard lock(mutex_);
    registers_[address] = value;
}

// The bytes are a payload for legacy commands but must be complete elements for unified ones. They
// only fill an answer the tables already give; register accesses and answers given while the
// firmware is not running ignore them.
void FwDouble::SetAnswer(uint16_t commandId, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    answers_[commandId] = std::move(bytes);
}

// Restarts the count, so the nth answer after this call is the first one lost; 0 turns dropping
// off.
void FwDouble::DropEvery(uint32_t n) {
    std::lock_guard lock(mutex_);
    dropEvery_ = n;
    answered_ = 0;
}

// Stays in force for every later answer to this id until Fault::None is set.
void FwDouble::SetFault(uint16_t commandId, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[commandId] = fault;
}

// Event fields are placed relative to this length, so a wrong device id shifts the whole event.
uint32_t FwDouble::DescriptorLength() const {
    if (IsFirstGeneration(deviceId_)) return 24;
    if (IsNewerGeneration(deviceId_)) return 32;
    return 16;
}

// Two lengths are written: the first word counts the whole packet, the word at d only the event.
// With a 24-byte descriptor and 8 payload bytes they are 44 and 20.
Packet FwDouble::LegacyEvent(uint8_t id, uint8_t sequence, uint8_t extId,
                             std::span<const uint8_t> payload) const {
    const size_t d = DescriptorLength();
    Packet p(d + 12, 0);
    Put(p, 0, kRxDescriptorEventType | static_cast<uint32_t>(d + 12 + payload.size()), 4);
    Put(p, d + 0, static_cast<uint32_t>(12 + payload.size()), 2);
    Put(p, d + 2, kEventPacketType, 2);
    p[d + 4] = id;
    p[d + 5] = sequence;
    p[d + 8] = extId;
    Append(p, payload);
    return p;
}

Packet FwDouble::UnifiedEvent(uint8_t id, uint8_t sequence,
                              std::span<const uint8_t> elements) const {
    const size_t d = DescriptorLength();
    Packet p(d + 16, 0);
    Put(p, 0, kRxDescriptorEventType | static_cast<uint32_t>(d + 16 + elements.size()), 4);
    Put(p, d + 0, static_cast<uint32_t>(16 + elements.size()), 2);
    Put(p, d + 2, kEventPacketType, 2);
    p[d + 4] = id;
    p[d + 5] = sequence;
    p[d + 6] = kUnifiedEventOption;
    Append(p, elements);
    return p;
}

// This form has an 8-byte header and leaves the packet type at d + 2 zero, unlike the other two.
Packet FwDouble::RomEvent(uint8_t id, uint8_t sequence, std::span<const uint8_t> payload) const {
    const size_t d = DescriptorLength();
    Packet p(d + 8, 0);
    Put(p, 0, kRxDescriptorEventType | static_cast<uint32_t>(d + 8 + payload.size()), 4);
    Put(p, d + 0, static_cast<uint32_t>(8 + payload.size()), 2);
    p[d + 4] = id;
    p[d + 5] = sequence;
    Append(p, payload);
    return p;
}

// Called with mutex_ held, as are the other two answer makers, because they use the shared
// register and answer maps.
bool FwDouble::AnswerRom(const CommandRecord& c, uint8_t* id, std::vector<uint8_t>* payload) {
    switch (c.id) {
        case 0x01:
        case 0x02:
        case 0x05:
        case 0x07:
            *id = 1;
            payload->assign(4, 0);  // status 0: accepted
            return true;
        case 0x03: {  // register read {address, value}
            const uint32_t address = Get(c.payload, 0, 4);
            *id = 2;
            Put(*payload, 0, address, 4);
            Put(*payload, 4, registers_[address], 4);
            return true;
        }
        case 0x10:
            *id = 4;
            payload->assign(4, 0);
            (*payload)[0] = 1;  // semaphore granted
            return true;
        case 0x11:
            *id = 6;
            payload->assign(8, 0);
            (*payload)[0] = 1;
            Put(*payload, 4, 0x00020001, 4);
            return true;
        default:
            return false;
    }
}

bool FwDouble::AnswerLegacy(const CommandRecord& c, uint8_t* id, uint8_t* ext,
                            std::vector<uint8_t>* payload) {
    static const std::map<uint8_t, uint8_t> kAnswers = {
        {0x01, 0x01}, {0x02, 0x01}, {0x05, 0x01}, {0x80, 0x01}, {0x10, 0x04}, {0x1C, 0x10},
        {0x7C, 0x7C}, {0x85, 0x21}, {0x8A, 0xEC}, {0xC0, 0x05}, {0xCA, 0x44}, {0xCD, 0xCD},
        {0xCE, 0xCE}, {0xED, 0xED}};
    // Maps the extended id of command 0xED to the one in its event, for example 30 to 53. An id
    // not listed gets no answer.
    static const std::map<uint8_t, uint8_t> kExtAnswers = {{1, 1},    {4, 4},     {7, 0},
                                                           {30, 53},  {60, 60},   {79, 77},
                                                           {168, 168}, {189, 154}, {190, 155}};
    const uint8_t command = static_cast<uint8_t>(c.id);
    if (command == 0x07) {
        *id = running_ ? 0x24 : 0x01;
    } else if (command == 0x13 && running_) {
        *id = 0x0C;
    } else {
        auto it = kAnswers.find(command);
        if (it == kAnswers.end()) return false;
        *id = it->second;
    }
    *ext = 0;
    if (command == 0xED && c.extendedId != 0) {
        auto it = kExtAnswers.find(c.extendedId);
        if (it == kExtAnswers.end()) return false;
        *ext = it->second;
    }
    if (command == 0xC0) {  // register access {address, value}
        const uint32_t address = Get(c.payload, 0, 4);
        // The write comes before the read-back below, so a set is answered with its new value.
        if (c.setQuery == 1) registers_[address] = Get(c.payload, 4, 4);
        Put(*payload, 0, address, 4);
        Put(*payload, 4, registers_[address], 4);
        return true;
    }
    // Without a canned answer the event still goes out, with an empty payload.
    auto it = answers_.find(c.id);
    if (it != answers_.end()) *payload = it->second;
    return true;
}

bool FwDouble::AnswerUnified(const CommandRecord& c, uint8_t* id, std::vector<uint8_t>* elements) {
    // A plain set wants no answer.
    if (c.option == 0x06) return false;
    // A payload too short to hold a tag reads as tag 0, which some commands below do answer.
    const uint16_t tag = static_cast<uint16_t>(Get(c.payload, 4, 2));  // behind the fixed part
    uint8_t answer = 0;
    // An answer left at 0 means silence: for 0x0E, tag 3 gives 0x43, tags 0 and 2 give 0x07, and
    // tag 1 gives nothing.
    switch (c.id) {
        case 0x0D:
            if (tag <= 1) answer = 0x06;
            break;
        case 0x0E:
            answer = tag == 3 ? 0x43 : (tag == 0 || tag == 2) ? 0x07 : 0;
            break;
        case 0x23:
            if (tag == 1 || tag == 2 || tag == 6) answer = 0x23;
            break;
        case 0x25:
            if (tag == 0xC0 || tag == 0xCB) answer = 0x25;
            break;
        case 0x27:
            if (tag == 0 || tag == 2 || tag == 3) answer = 0x27;
            break;
        case 0x03:
            if (Get(c.payload, 8, 2) == 0x27) answer = 0x12;
            break;
        case 0x2D:
            answer = 0x48;
            break;
        case 0x1A:
        case 0x28:
        case 0x33:
        case 0x7C:
        case 0x80:
            answer = static_cast<uint8_t>(c.id);
            break;
        default:
            break;
    }
    if (answer == 0) return false;
    *id = answer;
    if (c.id == 0x0D) {  // register access: the element echoes address and value
        const bool rf = tag == 1;
        // Tag 1 carries an extra 4-byte word before the address, which moves the address from 8 to
        // 12 and the value from 12 to 16.
        const uint32_t address = Get(c.payload, rf ? 12 : 8, 4);
        if (c.option != 0x02) registers_[address] = Get(c.payload, rf ? 16 : 12, 4);
        std::vector<uint8_t> data;
        if (rf) Put(data, 0, Get(c.payload, 8, 2), 4);
        Put(data, data.size(), address, 4);
        Put(data, data.size(), registers_[address], 4);
        *elements = Element(tag, data);
        return true;
    }
    auto it = answers_.find(c.id);
    if (it != answers_.end()) *elements = it->second;
    return true;
}

void FwDouble::OnCommand(std::span<const uint8_t> framed) {
    // Fetch has released mutex_ by now, so the callback may call the double again.
    for (const Packet& p : Fetch(framed)) deliver_(p);
}

std::vector<Packet> FwDouble::Fetch(std::span<const uint8_t> framed) {
    CommandRecord c;
    c.unified = (Get(framed, kOptionAt, 1) & 0x02) != 0;
    c.sequence = static_cast<uint8_t>(Get(framed, kSequenceAt, 1));
    const uint32_t headerLength = Get(framed, kHeaderAt, 2);
    const bool newer = (Get(framed, 0, 4) & kDw0NewerGeneration) != 0;
    std::vector<Packet> out;
    {
        std::lock_guard lock(mutex_);
        if (c.unified) {
            c.id = static_cast<uint16_t>(Get(framed, kUnifiedIdAt, 2));
            c.option = static_cast<uint8_t>(Get(framed, kOptionAt, 1));
            // A header length of 28 means 12 payload bytes and needs a 60-byte frame. If the frame
            // is shorter, the payload stays empty.
            const size_t n = headerLength >= 16 ? headerLength - 16 : 0;
            if (framed.size() >= kUnifiedPayloadAt + n) {
                c.payload.assign(framed.begin() + kUnifiedPayloadAt,
                                 framed.begin() + kUnifiedPayloadAt + n);
            }
        } else {
            c.id = static_cast<uint8_t>(Get(framed, kLegacyIdAt, 1));
            // The running form of the first generation carries set/query and
            // the extended id; the download forms do not.
            c.download = !running_ || newer;
            c.setQuery = static_cast<uint8_t>(Get(framed, kLegacySetQueryAt, 1));
            c.extendedId = static_cast<uint8_t>(Get(framed, kLegacyExtAt, 1));
            const size_t n = headerLength >= 32 ? headerLength - 32 : 0;
            if (framed.size() >= kLegacyPayloadAt + n) {
                c.payload.assign(framed.begin() + kLegacyPayloadAt,
                                 framed.begin() + kLegacyPayloadAt + n);
            }
        }
        // Logged before an answer is chosen, so unanswered, dropped and faulted commands appear
        // too.
        log_.push_back(c);

        uint8_t id = 0;
        uint8_t ext = 0;
        std::vector<uint8_t> body;
        Packet answer;
        if (c.unified) {
            if (AnswerUnified(c, &id, &body)) answer = UnifiedEvent(id, c.sequence, body);
        } else if (!running_) {
            // Sequence 0 gets no answer here; the other two paths do not check it.
            if (c.sequence != 0 && AnswerRom(c, &id, &body)) answer = RomEvent(id, c.sequence, body);
        } else if (AnswerLegacy(c, &id, &ext, &body)) {
            answer = LegacyEvent(id, c.sequence, ext, body);
        }
        // Every event builder writes at least a header, so an empty packet means that no answer
        // was made.
        if (answer.empty()) return out;
        // Only commands that have an answer are counted: with 3, the third and sixth answers
        // vanish. A dropped answer skips the faults and leaves lastAnswer_ alone.
        if (dropEvery_ != 0 && ++answered_ % dropEvery_ == 0) return out;

        const Fault fault = faults_.count(c.id) != 0 ? faults_[c.id] : Fault::None;
        const size_t d = DescriptorLength();
        switch (fault) {
            case Fault::NoAnswer:
                return out;
            case Fault::Late:
                held_.push_back(answer);
                // Set here because this case returns early; LastAnswer therefore shows a held
                // packet before its delivery.
                lastAnswer_ = answer;
                return out;
            case Fault::Duplicate:
                out = {answer, answer};
                break;
            case Fault::StaleSequence:
                // Sequence 5 is answered as 4, and 1 as 99 because subtracting would give 0.
                answer[d + 5] = c.sequence == 1 ? 99 : static_cast<uint8_t>(c.sequence - 1);
                out = {answer};
                break;
            case Fault::Truncated:
                // Cuts half of what follows the descriptor but keeps the written lengths: a
                // 28-byte packet with a 16-byte descriptor shrinks to 22.
                answer.resize(answer.size() - (answer.size() - d) / 2);
                out = {answer};
                break;
            case Fault::None:
                out = {answer};
                break;
        }
        lastAnswer_ = out.back();
    }
    return out;
}

size_t FwDouble::ReleaseLate(size_t count) {
    std::vector<Packet> held;
    {
        std::lock_guard lock(mutex_);
        const size_t n = std::min(count, held_.size());
        // The oldest packets are taken out under the lock, so none is delivered twice, and are
        // delivered after it is released.
        held.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (const Packet& p : held) deliver_(p);
    return held.size();
}

size_t FwDouble::HeldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::vector<CommandRecord> FwDouble::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

Packet FwDouble::LastAnswer() const {
    std::lock_guard lock(mutex_);
    return lastAnswer_;
}

}  // namespace fwdouble
