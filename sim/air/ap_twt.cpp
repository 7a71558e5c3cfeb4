/*
 * Answers TWT setup requests and follows the agreements that result from them. Hear passes each
 * setup, teardown or information frame to its handler, which checks the exact length, updates log_
 * and agreements_ under mutex_ and, for a setup, builds a reply that SendAction puts on the air
 * after the lock is released. An agreement is identified by station address and flow id together.
 * It comes into being only with an accept, changes with information frames and disappears when
 * either side tears it down.
 */
#include "sim/air/ap_twt.h"

#include <algorithm>

#include "sim/air/access_point.h"
#include "sim/common/bytes.h"

namespace sim {
namespace {

constexpr uint8_t kCategoryUnprotectedS1g = 22;
constexpr uint8_t kActionSetup = 6;
constexpr uint8_t kActionTeardown = 7;
constexpr uint8_t kActionInformation = 11;
constexpr uint8_t kEidTwt = 216;
constexpr uint8_t kTwtLength = 15;
constexpr uint8_t kCmdAccept = 4;
constexpr uint8_t kCmdAlternate = 5;
constexpr uint8_t kCmdDictate = 6;
constexpr uint8_t kCmdReject = 7;
constexpr size_t kSetupBody = 3 + 2 + kTwtLength;  // category, action, token, element

// Compares only the fields that shape the schedule; flow id, target wake time, implicit and
// protection may differ. Exponent and mantissa must match one by one, so 12 and 256 differ from 11
// and 512 although both give an interval of 1048576 µs.
bool SameSchedule(const TwtSchedule& a, const TwtSchedule& b) {
    return a.exponent == b.exponent && a.mantissa == b.mantissa && a.duration == b.duration &&
           a.trigger == b.trigger && a.announced == b.announced;
}

}  // namespace

void ApTwt::Configure(ApTwtConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

ApTwtLog ApTwt::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<ApTwtAgreement> ApTwt::Agreements() const {
    std::lock_guard lock(mutex_);
    return agreements_;
}

std::vector<uint8_t> ApTwt::Element(const TwtSchedule& s) {
    std::vector<uint8_t> e(2 + kTwtLength, 0);
    ByteWriter w(e);
    w.U8(0, kEidTwt);
    w.U8(1, kTwtLength);
    w.U8(2, 0);  // control: individual agreement
    // Packs the request type: bit 0 request, 1 to 3 command, 4 trigger, 5 implicit, 6 flow type, 7
    // to 9 flow id, 10 to 14 exponent, 15 protection. The default offer dictated for flow 2 gives
    // 0x0020 + 0x000C + 0x0100 + 0x3000 = 0x312C. Bit 6 is inverted, being set for an unannounced
    // flow. ReadElement must mirror any change here.
    const uint16_t request = static_cast<uint16_t>(
        (s.request ? 1u : 0u) | (s.setupCommand & 7u) << 1 | (s.trigger ? 1u << 4 : 0u) |
        (s.implicit ? 1u << 5 : 0u) | (s.announced ? 0u : 1u << 6) | (s.flowId & 7u) << 7 |
        (s.exponent & 0x1Fu) << 10 | (s.protection ? 1u << 15 : 0u));
    w.U16(3, request);
    w.U64(5, s.targetWakeTime);
    w.U8(13, s.duration);
    w.U16(14, s.mantissa);
    w.U8(16, 0);  // channel
    return e;
}

std::optional<TwtSchedule> ApTwt::ReadElement(std::span<const uint8_t> element) {
    ByteReader r(element);
    // A control byte other than 0 is refused, since the fields below are read at the fixed offsets
    // of an individual agreement. Bytes after the first 17 are ignored.
    if (r.U8(0) != kEidTwt || r.U8(1) != kTwtLength || element.size() < 2u + kTwtLength ||
        r.U8(2) != 0) {
        return std::nullopt;
    }
    const uint16_t request = r.U16(3);
    TwtSchedule s;
    s.request = (request & 1) != 0;
    s.setupCommand = static_cast<uint8_t>((request >> 1) & 7);
    s.trigger = (request & (1u << 4)) != 0;
    s.implicit = (request & (1u << 5)) != 0;
    s.announced = (request & (1u << 6)) == 0;
    s.flowId = static_cast<uint8_t>((request >> 7) & 7);
    s.exponent = static_cast<uint8_t>((request >> 10) & 0x1F);
    s.protection = (request & (1u << 15)) != 0;
    s.targetWakeTime = r.U64(5);
    s.duration = r.U8(13);
    s.mantissa = r.U16(14);
    if (!r.ok()) return std::nullopt;
    return s;
}

bool ApTwt::Hear(const MgmtView& m) {
    if (m.subtype != kSubtypeAction || m.body.size() < 2 || m.body[0] != kCategoryUnprotectedS1g) {
        return false;
    }
    // Checked before the action is looked at, so frames for another BSS are neither logged nor
    // consumed.
    if (m.a1 != ap_.Bss().bssid) return false;
    switch (m.body[1]) {
        case kActionSetup:
            HearSetup(m);
            break;
        case kActionTeardown:
            HearTeardown(m);
            break;
        case kActionInformation:
            HearInformation(m);
            break;
        default: {
            std::lock_guard lock(mutex_);
            log_.framingErrors.push_back("S1G action " + std::to_string(m.body[1]));
            break;
        }
    }
    return true;
}

// Decides and records under the lock, then sends after it is released. A malformed request is
// logged as a framing error and gets no answer.
void ApTwt::HearSetup(const MgmtView& m) {
    std::vector<uint8_t> answer;
    Mac from = ap_.Bss().bssid;
    {
        std::lock_guard lock(mutex_);
        if (m.body.size() != kSetupBody) {
            log_.framingErrors.push_back("setup of " + std::to_string(m.body.size()) + " bytes");
            return;
        }
        const std::optional<TwtSchedule> asked = ReadElement(m.body.subspan(3));
        if (!asked.has_value() || !asked->request) {
            log_.framingErrors.push_back("setup without a request element");
            return;
        }
        ++log_.setupRequests;
        const uint8_t token = m.body[2];
        log_.lastTokens.push_back(token);
        log_.requests.push_back(*asked);
        // The request has already been counted and logged at this point, so a test can see it
        // although nothing is sent and no agreement is made.
        if (config_.answer == TwtAnswer::Silent) return;
        TwtSchedule reply = *asked;
        reply.request = false;
        // This is how a station takes up an alternate or dictated schedule: it asks again with the
        // offered values, and that second request is accepted.
        const bool takesOffer = SameSchedule(*asked, config_.offer);
        switch (config_.answer) {
            case TwtAnswer::Accept:
                reply.setupCommand = kCmdAccept;
                break;
            case TwtAnswer::Reject:
                reply.setupCommand = kCmdReject;
                break;
            case TwtAnswer::Alternate:
            case TwtAnswer::Dictate:
                if (takesOffer) {
                    reply.setupCommand = kCmdAccept;
                } else {
                    // The flow id is saved because the next line overwrites the whole reply. Flow
                    // id and target wake time come from the request, everything else but the
                    // command and the request flag from the offer.
                    const uint8_t flow = reply.flowId;
                    reply = config_.offer;
                    reply.flowId = flow;
                    reply.request = false;
                    reply.targetWakeTime = asked->targetWakeTime;
                    reply.setupCommand =
                        config_.answer == TwtAnswer::Alternate ? kCmdAlternate : kCmdDictate;
                }
                break;
            case TwtAnswer::Silent:
                break;
        }
        // A new accept replaces an earlier agreement for the same station and flow, so there is
        // never more than one per pair. A reject or a counter-offer leaves an existing agreement
        // as it was.
        if (reply.setupCommand == kCmdAccept) {
            std::erase_if(agreements_, [&](const ApTwtAgreement& a) {
                return a.station == m.a2 && a.schedule.flowId == reply.flowId;
            });
            agreements_.push_back({m.a2, reply, false, 0});
        }
        // XOR with a non-zero constant always yields a different token, for example 0x01 becomes
        // 0x5B.
        answer = {kCategoryUnprotectedS1g, kActionSetup,
                  static_cast<uint8_t>(config_.wrongDialogToken ? token ^ 0x5A : token)};
        const std::vector<uint8_t> element = Element(reply);
        answer.insert(answer.end(), element.begin(), element.end());
        if (config_.answerFrom.has_value()) from = *config_.answerFrom;
    }
    SendAction(m.a2, from, std::move(answer));
}

void ApTwt::HearTeardown(const MgmtView& m) {
    std::lock_guard lock(mutex_);
    if (m.body.size() != 3) {
        log_.framingErrors.push_back("teardown of " + std::to_string(m.body.size()) + " bytes");
        return;
    }
    ++log_.teardowns;
    // The flow id is the low three bits. A teardown for a flow without an agreement is still
    // counted and simply removes nothing.
    const uint8_t flow = m.body[2] & 7;
    std::erase_if(agreements_, [&](const ApTwtAgreement& a) {
        return a.station == m.a2 && a.schedule.flowId == flow;
    });
}

void ApTwt::HearInformation(const MgmtView& m) {
    std::lock_guard lock(mutex_);
    // Indexed by the two-bit size code in bits 5 and 6 of the info byte. For 0x42 the flow is 2
    // and the code is 2, so 6 bytes must follow and the body must be exactly 9 bytes long.
    static constexpr size_t kNextBytes[4] = {0, 4, 6, 8};
    if (m.body.size() < 3) {
        log_.framingErrors.push_back("short information frame");
        return;
    }
    const uint8_t info = m.body[2];
    const size_t next = kNextBytes[(info >> 5) & 3];
    if (m.body.size() != 3 + next) {
        log_.framingErrors.push_back("information of " + std::to_string(m.body.size()) +
                                     " bytes for size code " + std::to_string((info >> 5) & 3));
        return;
    }
    ++log_.informations;
    log_.lastInformation.assign(m.body.begin() + 2, m.body.end());
    uint64_t nextTwt = 0;
    // Little-endian, so 00 10 00 00 gives 4096. The widening to 64 bits comes before the shift
    // because k reaches 7 and the shift 56.
    for (size_t k = 0; k < next; ++k) nextTwt |= uint64_t{m.body[3 + k]} << (8 * k);
    for (ApTwtAgreement& a : agreements_) {
        if (a.station != m.a2 || a.schedule.flowId != (info & 7)) continue;
        // No next TWT: the station suspends; one: it resumes then.
        a.suspended = next == 0;
        // A suspend keeps the previous nextTwt, so that field means something for the present only
        // while suspended is false.
        if (next != 0) a.nextTwt = nextTwt;
    }
}

// The agreement is dropped before the frame is sent, and the frame goes out even if no agreement
// matched. Both steps use the low three bits of flowId, so 10 acts on flow 2.
void ApTwt::SendTeardown(const Mac& to, uint8_t flowId) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(agreements_, [&](const ApTwtAgreement& a) {
            return a.station == to && a.schedule.flowId == (flowId & 7);
        });
    }
    SendAction(to, ap_.Bss().bssid,
               {kCategoryUnprotectedS1g, kActionTeardown, static_cast<uint8_t>(flowId & 7)});
}

void ApTwt::SendAction(const Mac& to, const Mac& from, std::vector<uint8_t> body) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(kSubtypeAction << 4), 0, 0, 0};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    // The sender is repeated as address 3, so an answer sent with answerFrom carries that address
    // in the BSSID field as well.
    f.insert(f.end(), from.begin(), from.end());
    const uint16_t seq = static_cast<uint16_t>(ap_.NextSequence() << 4);
    f.push_back(static_cast<uint8_t>(seq));
    f.push_back(static_cast<uint8_t>(seq >> 8));
    f.insert(f.end(), body.begin(), body.end());
    ap_.Put(std::move(f));
}

}  // namespace sim
