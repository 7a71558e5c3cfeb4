/*
 * Plays the firmware's side of block-ack negotiation. OnHeard reads a frame with ParseBaAction,
 * changes the session maps under the lock, and keeps the reply and the host event in locals that
 * go out once the lock is free. OnHostSent follows the frames the host sends itself, so the same
 * maps cover sessions of either origin. A transmit session passes from txPending_ to tx_, matched
 * by its dialog token; a receive session enters rx_ as soon as the request is granted. The maps
 * are keyed by WLAN index and TID, so a peer without a WLAN index leaves no state.
 */
#include "sim/firmware/block_ack.h"

#include <algorithm>

#include "os/bytes.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/device.h"
#include "sim/firmware/fw_wire.h"

namespace sim::fw {

namespace {

constexpr size_t kHeader = 24;
constexpr uint8_t kSubtypeAction = 0xD0;

// Low byte first, the order in which 802.11 sends its multi-byte fields.
void PutU16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::vector<uint8_t> BuildBaAction(const BaAction& a) {
    std::vector<uint8_t> b = {kSubtypeAction, 0x00, 0x00, 0x00};
    b.insert(b.end(), a.receiver.begin(), a.receiver.end());
    b.insert(b.end(), a.transmitter.begin(), a.transmitter.end());
    b.insert(b.end(), a.bssid.begin(), a.bssid.end());
    b.insert(b.end(), {0x00, 0x00});  // sequence control: the radio numbers it
    b.push_back(kCategoryBlockAck);
    b.push_back(a.action);
    switch (a.action) {
        case kAddBaRequest:
            b.push_back(a.dialogToken);
            PutU16(b, a.parameters);
            PutU16(b, a.timeout);
            PutU16(b, a.startSequence);
            break;
        case kAddBaResponse:
            b.push_back(a.dialogToken);
            PutU16(b, a.status);
            PutU16(b, a.parameters);
            PutU16(b, a.timeout);
            break;
        // Any action other than a request or a response is written with the DELBA fields, while
        // ParseBaAction refuses codes above kDelBa.
        default:
            PutU16(b, a.delbaParameters);
            PutU16(b, a.reason);
            break;
    }
    return b;
}

std::optional<BaAction> ParseBaAction(std::span<const uint8_t> mpdu) {
    // The two bytes past the header are the category and the action code, both read by index
    // below; the fields after them go through the checked reader.
    if (mpdu.size() < kHeader + 2) return std::nullopt;
    // Management, subtype action, not protected (a protected one is the
    // host's to see once the key has unwrapped it).
    if (mpdu[0] != kSubtypeAction || (mpdu[1] & 0x40) != 0) return std::nullopt;
    if (mpdu[kHeader] != kCategoryBlockAck) return std::nullopt;
    BaAction a;
    std::copy_n(mpdu.begin() + 4, 6, a.receiver.begin());
    std::copy_n(mpdu.begin() + 10, 6, a.transmitter.begin());
    std::copy_n(mpdu.begin() + 16, 6, a.bssid.begin());
    a.action = mpdu[kHeader + 1];
    os::ByteReader r(mpdu.subspan(kHeader + 2));
    switch (a.action) {
        case kAddBaRequest:
            r.U8(&a.dialogToken);
            r.U16(&a.parameters);
            r.U16(&a.timeout);
            r.U16(&a.startSequence);
            break;
        case kAddBaResponse:
            r.U8(&a.dialogToken);
            r.U16(&a.status);
            r.U16(&a.parameters);
            r.U16(&a.timeout);
            break;
        case kDelBa:
            r.U16(&a.delbaParameters);
            r.U16(&a.reason);
            break;
        default:
            return std::nullopt;
    }
    // The reads above ignore their own results; this one check catches a body that ended in the
    // middle of a field.
    if (!r.Ok()) return std::nullopt;
    return a;
}

Answer RxAddBaEvent(Generation generation, uint8_t staRec, uint8_t tid, uint16_t ssn,
                    uint16_t bufferSize, uint16_t timeout) {
    // Puts the sequence number back into the layout of the sequence control field, with the
    // fragment number 0: 0x123 becomes 0x1230.
    const uint16_t ssc = static_cast<uint16_t>((ssn & 0xFFF) << 4);
    Answer a;
    if (generation == Generation::Newer) {
        // The unified element keeps the whole buffer size in a word of its
        // own and the TID in a byte.
        const uint8_t data[10] = {staRec,
                                  0,
                                  static_cast<uint8_t>(bufferSize),
                                  static_cast<uint8_t>(bufferSize >> 8),
                                  static_cast<uint8_t>(timeout),
                                  static_cast<uint8_t>(timeout >> 8),
                                  static_cast<uint8_t>(ssc),
                                  static_cast<uint8_t>(ssc >> 8),
                                  0,
                                  tid};
        a.form = Answer::Form::Unified;
        a.id = kUniBaEvent;
        AppendTlv(a.body, 0, data);
        return a;
    }
    // Rebuilds the ADDBA parameter field with policy bit 1 set: TID 5 and a buffer of 64 give 0x2
    // | 0x14 | 0x1000 = 0x1016. The buffer size has ten bits here, enough for the largest window
    // granted, 256.
    const uint16_t params =
        static_cast<uint16_t>(0x2 | ((tid & 0xF) << 2) | ((bufferSize & 0x3FF) << 6));
    a.form = Answer::Form::Legacy;
    a.id = kLegacyRxAddBaEvent;
    a.body = {staRec,
              0,
              static_cast<uint8_t>(params),
              static_cast<uint8_t>(params >> 8),
              static_cast<uint8_t>(timeout),
              static_cast<uint8_t>(timeout >> 8),
              static_cast<uint8_t>(ssc),
              static_cast<uint8_t>(ssc >> 8),
              0,
              0};
    return a;
}

Answer RxDelBaEvent(Generation generation, uint8_t staRec, uint8_t tid) {
    Answer a;
    if (generation == Generation::Newer) {
        const uint8_t data[4] = {staRec, 0, tid, 0};
        a.form = Answer::Form::Unified;
        a.id = kUniBaEvent;
        AppendTlv(a.body, 1, data);
        return a;
    }
    a.form = Answer::Form::Legacy;
    a.id = kLegacyRxDelBaEvent;
    a.body = {staRec, tid};
    return a;
}

Answer TxAddBaEvent(Generation generation, uint8_t staRec, uint8_t tid, uint16_t bufferSize) {
    Answer a;
    if (generation == Generation::Newer) {
        const uint8_t data[12] = {staRec,
                                  0,
                                  0,
                                  0,
                                  static_cast<uint8_t>(bufferSize),
                                  static_cast<uint8_t>(bufferSize >> 8),
                                  tid,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
        a.form = Answer::Form::Unified;
        a.id = kUniBaEvent;
        AppendTlv(a.body, 2, data);
        return a;
    }
    a.form = Answer::Form::Legacy;
    a.id = kLegacyTxAddBaEvent;
    // The legacy event has no place for the buffer size, so bufferSize counts only on the newer
    // generation.
    a.body = {staRec, tid, 0, 0};
    return a;
}

BlockAckAgent::BlockAckAgent(Device& device, Generation generation, Hooks hooks)
    : device_(device), generation_(generation), hooks_(std::move(hooks)) {}

void BlockAckAgent::AttachAir(Air* air) {
    std::lock_guard lock(mutex_);
    air_ = air;
}

bool BlockAckAgent::OnHeard(const AirFrame& frame) {
    const std::optional<BaAction> a = ParseBaAction(frame.mpdu);
    // False leaves the frame to others; from here on the result is true even when the firmware
    // does nothing with it.
    if (!a.has_value() || a->receiver != device_.Radio().OwnAddress()) return false;
    if (!hooks_.running()) return true;  // no code to answer with: heard and lost
    const std::optional<uint8_t> wlan = device_.Radio().WlanIndexOf(a->transmitter);
    // A peer the firmware has no station record of gets no session; the
    // frame still stays with the firmware.
    if (!wlan.has_value()) return true;
    const uint8_t tid = a->Tid();
    // Asked before the lock is taken, because the hook leads into code outside this class.
    const uint8_t staRec = hooks_.staRecOf(*wlan);
    const auto key = std::make_pair(*wlan, tid);
    std::optional<BaAction> reply;
    std::optional<Answer> event;
    {
        std::lock_guard lock(mutex_);
        // Only one reply and one event can come out of a frame, and a branch that breaks early
        // leaves them empty.
        switch (a->action) {
            case kAddBaRequest: {
                BaAction r;
                r.action = kAddBaResponse;
                r.receiver = a->transmitter;
                r.transmitter = a->receiver;
                r.bssid = a->bssid;
                r.dialogToken = a->dialogToken;
                r.timeout = a->timeout;
                // The reorder tables hold TIDs 0 to 7 only.
                if (tid >= 8) {
                    r.status = kStatusRequestDeclined;
                    // A refusal returns the peer's parameters unchanged, and neither rx_ nor the
                    // host hears of it.
                    r.parameters = a->parameters;
                    reply = r;
                    break;
                }
                const uint16_t asked = a->BufferSize();
                // A size of 0 leaves the choice to the recipient, which takes 64 here. A request
                // for 512 is cut to 256.
                const uint16_t window = asked == 0 ? 64 : std::min(asked, kMaxRxWindow);
                r.status = kStatusSuccess;
                // The low six bits, which include the policy and the TID, are returned as asked,
                // and only the window is replaced: 0x8016 (512 frames, TID 5) is answered with
                // 0x4016 (256 frames).
                r.parameters = static_cast<uint16_t>((a->parameters & 0x3F) | (window << 6));
                reply = r;
                // A repeated request for the same TID overwrites the window and raises the event
                // again, so the host follows the newest agreement.
                rx_[key] = window;
                // The shift drops the fragment bits to get the plain sequence number; RxAddBaEvent
                // shifts it back for the wire.
                event = RxAddBaEvent(generation_, staRec, tid,
                                     static_cast<uint16_t>(a->startSequence >> 4), window,
                                     a->timeout);
                break;
            }
            case kAddBaResponse: {
                const auto it = txPending_.find(key);
                // A response nobody asked for, or one to an older request whose token has since
                // been replaced, changes nothing.
                if (it == txPending_.end() || it->second != a->dialogToken) break;
                // The request is used up even if the peer declined it, so a second response with
                // the same token is ignored.
                txPending_.erase(it);
                if (a->status != kStatusSuccess) break;
                tx_[key] = true;
                event = TxAddBaEvent(generation_, staRec, tid, a->BufferSize());
                break;
            }
            case kDelBa:
                if (a->Initiator()) {
                    // The peer ends the session it sent under: our receive side.
                    if (rx_.erase(key) != 0) {
                        event = RxDelBaEvent(generation_, staRec, tid);
                    }
                } else {
                    // The peer no longer takes our aggregates; the host has
                    // no event for a transmit session going down.
                    tx_.erase(key);
                }
                break;
            default:
                break;
        }
    }
    // Transmit takes the same mutex, which is not recursive, so this must stay outside the block
    // above. The reply goes on the air before the host learns of the session.
    if (reply.has_value()) Transmit(*reply);
    if (event.has_value()) hooks_.sendEvent(*event);
    return true;
}

void BlockAckAgent::OnHostSent(std::span<const uint8_t> mpdu) {
    // The host marks the frame protected under management frame protection;
    // here it is still plaintext.
    std::vector<uint8_t> plain(mpdu.begin(), mpdu.end());
    // Only the copy loses the protected bit, without which ParseBaAction would refuse the frame;
    // the caller's bytes stay as they are.
    if (plain.size() > 1) plain[1] &= static_cast<uint8_t>(~0x40);
    const std::optional<BaAction> a = ParseBaAction(plain);
    if (!a.has_value()) return;
    const std::optional<uint8_t> wlan = device_.Radio().WlanIndexOf(a->receiver);
    if (!wlan.has_value()) return;
    const auto key = std::make_pair(*wlan, a->Tid());
    std::lock_guard lock(mutex_);
    switch (a->action) {
        case kAddBaRequest:
            // A newer request for the same TID replaces the token, so only its own answer can
            // bring the session up.
            txPending_[key] = a->dialogToken;
            break;
        case kDelBa:
            // The roles are the reverse of those in OnHeard: here the host is the sender, so as
            // initiator it ends our transmit side, together with a request still waiting for its
            // answer.
            if (a->Initiator()) {
                txPending_.erase(key);
                tx_.erase(key);
            } else {
                rx_.erase(key);
            }
            break;
        default:
            break;
    }
}

bool BlockAckAgent::RequestTxSession(const MacAddress& peer, uint8_t tid, uint16_t bufferSize) {
    const std::optional<uint8_t> wlan = device_.Radio().WlanIndexOf(peer);
    // TIDs from 8 on are refused, the same limit OnHeard applies to a peer's request.
    if (!wlan.has_value() || tid >= 8) return false;
    BaAction r;
    r.action = kAddBaRequest;
    r.receiver = peer;
    r.transmitter = device_.Radio().OwnAddress();
    r.bssid = peer;
    // TID 3 with a buffer of 64 gives 0x2 | 0xC | 0x1000 = 0x100E. The timeout and the starting
    // sequence keep their default of 0.
    r.parameters = static_cast<uint16_t>(0x2 | (tid << 2) | ((bufferSize & 0x3FF) << 6));
    {
        std::lock_guard lock(mutex_);
        if (air_ == nullptr) return false;
        r.dialogToken = nextToken_++;
        // The token is one byte: after 255 it wraps to 0, which is skipped, so the next one is 1.
        if (nextToken_ == 0) nextToken_ = 1;
        // Recorded before the frame goes out, because the peer's answer may reach OnHeard before
        // Transmit returns and must find its token.
        txPending_[std::make_pair(*wlan, tid)] = r.dialogToken;
    }
    Transmit(r);
    return true;
}

// The token counter, the attached air and the list of sent frames survive, so tokens go on from
// where they were.
void BlockAckAgent::Reset() {
    std::lock_guard lock(mutex_);
    rx_.clear();
    txPending_.clear();
    tx_.clear();
}

std::vector<std::pair<uint8_t, uint8_t>> BlockAckAgent::RxSessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const auto& [key, window] : rx_) out.push_back(key);
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> BlockAckAgent::TxSessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const auto& [key, up] : tx_) {
        if (up) out.push_back(key);
    }
    return out;
}

std::vector<BaAction> BlockAckAgent::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void BlockAckAgent::Transmit(const BaAction& a) {
    Air* air;
    {
        std::lock_guard lock(mutex_);
        // The pointer is copied so that the lock is free during Send: a listener may answer at
        // once on this very thread and come back through OnHeard, which would lock the mutex a
        // second time.
        air = air_;
        sent_.push_back(a);
    }
    if (air == nullptr) return;
    const std::optional<AirChannel> channel = air->ChannelOf(&device_);
    if (!channel.has_value()) return;
    AirFrame f;
    f.channel = *channel;
    f.rate = ManagementRate(channel->band);
    f.mpdu = BuildBaAction(a);
    // The device's own radio must not hear what it sends.
    air->Send(std::move(f), static_cast<const AirListener*>(&device_));
}

}  // namespace sim::fw
