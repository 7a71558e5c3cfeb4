/*
 * Plays the remote end of Wi-Fi Direct group formation: it parses public action frames, logs those
 * sent to its own address and queues the matching answer. A frame arriving in Hear passes through
 * ReadP2pAction and AnswerTo, Frame builds the reply from a snapshot of the configuration, and
 * due_ holds it until Put sends it. Send goes from Frame straight to Put. One non-recursive mutex
 * guards configuration, log and counters; Frame and Put lock it themselves, so callers must
 * release it first. Only Start tunes the peer to its channel.
 */
#include "sim/air/p2p_peer_actions.h"

#include <algorithm>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"

namespace sim {
namespace {

constexpr uint8_t kSubtypeAction = 13;
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kActionVendorSpecific = 9;
// The OUI alone does not mark Wi-Fi Direct; readers also require type 9 right after it, in the
// action header and in each element.
constexpr uint8_t kWfaOui[3] = {0x50, 0x6F, 0x9A};
constexpr uint8_t kP2pOuiType = 9;
constexpr uint8_t kEidVendor = 221;
constexpr uint8_t kWscOuiType = 4;
constexpr uint8_t kMsOui[3] = {0x00, 0x50, 0xF2};

// P2P attribute ids.
constexpr uint8_t kAttrStatus = 0;
constexpr uint8_t kAttrCapability = 2;
constexpr uint8_t kAttrIntent = 4;
constexpr uint8_t kAttrConfigTimeout = 5;
constexpr uint8_t kAttrIntendedAddress = 9;
constexpr uint8_t kAttrChannelList = 11;
constexpr uint8_t kAttrDeviceInfo = 13;
constexpr uint8_t kAttrOperatingChannel = 17;
constexpr uint8_t kAttrGroupId = 15;

// The length counts the body alone, without the three octets of id and length, and goes low octet
// first: a 300-octet body gives 0x2C, 0x01.
void Attribute(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
    out.push_back(id);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

// Global operating classes of the channels the peer lists.
uint8_t ClassOf(uint8_t channel) {
    // The checks run upwards, so each needs only its upper bound: channel 36 ends at 115 and
    // channel 149 at 124. Whether the number is a real channel is not checked.
    if (channel <= 13) return 81;
    if (channel == 14) return 82;
    if (channel <= 48) return 115;
    if (channel <= 64) return 118;
    if (channel <= 144) return 121;
    return 124;
}

// The third country octet, 0x04, says that the class number comes from the global table, which is
// what ClassOf returns. Channel 6 gives 'X', 'X', 0x04, 81, 6.
std::vector<uint8_t> ChannelAttr(uint8_t channel) {
    return {'X', 'X', 0x04, ClassOf(channel), channel};
}

// Each run of neighbouring channels with the same class becomes one entry of class, count and
// channels: {1, 6, 36} gives 81, 2, 1, 6, 115, 1, 36 after the country string. Only neighbours are
// merged, so {1, 36, 6} opens class 81 twice. An empty list leaves just the country string.
std::vector<uint8_t> ChannelListAttr(const std::vector<uint8_t>& channels) {
    std::vector<uint8_t> body = {'X', 'X', 0x04};
    size_t countAt = 0;
    uint8_t open = 0;
    for (uint8_t c : channels) {
        const uint8_t cls = ClassOf(c);
        // Zero can stand for "no entry open yet" because the country string fills the first three
        // octets, so a real count is never at index 0. An index is kept, not a pointer, since
        // push_back may move the buffer.
        if (countAt == 0 || cls != open) {
            body.push_back(cls);
            countAt = body.size();
            body.push_back(0);
            open = cls;
        }
        body.push_back(c);
        body[countAt]++;
    }
    return body;
}

// The WSC values in this body are big-endian, unlike the length that Attribute writes in front of
// it. With the name "simpeer" the body is 6 + 2 + 9 + 4 + 7 = 28 octets.
std::vector<uint8_t> DeviceInfoAttr(const Mac& address, const std::string& name) {
    std::vector<uint8_t> body(address.begin(), address.end());
    body.insert(body.end(), {0x01, 0x88});  // config methods: display, push button, keypad
    // Primary device type: computer (1), WFA OUI, PC (1); no secondary types.
    body.insert(body.end(), {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01, 0x00});
    // Only the low octet of the name's length is written and the high one is fixed at zero, so the
    // name must not exceed 255 octets.
    body.insert(body.end(), {0x10, 0x11, 0x00, static_cast<uint8_t>(name.size())});
    body.insert(body.end(), name.begin(), name.end());
    return body;
}

// Group ID of the group the peer owns: its device address, then the SSID.
std::vector<uint8_t> GroupIdAttr(const P2pPeerConfig& c) {
    // The SSID has no length of its own; a reader takes what is left of the attribute after the
    // six address octets.
    std::vector<uint8_t> body(c.address.begin(), c.address.end());
    body.insert(body.end(), c.ownedGroupSsid.begin(), c.ownedGroupSsid.end());
    return body;
}

void Put16Le(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Confirmations and the invitation and provision responses map to 0xFF, "no answer". That ends
// each exchange: request, response, confirmation, then silence. Without it two such peers would
// answer each other for ever.
uint8_t AnswerTo(uint8_t subtype) {
    switch (subtype) {
        case kP2pGoNegRequest: return kP2pGoNegResponse;
        case kP2pGoNegResponse: return kP2pGoNegConfirm;
        case kP2pInvitationRequest: return kP2pInvitationResponse;
        case kP2pProvisionRequest: return kP2pProvisionResponse;
        default: return 0xFF;
    }
}

}  // namespace

std::optional<P2pActionView> ReadP2pAction(std::span<const uint8_t> mpdu) {
    const auto m = ReadMgmt(mpdu);
    // Eight octets cover category, action, OUI, OUI type, subtype and token, so the fixed reads up
    // to b[7] stay inside the body.
    if (!m.has_value() || m->subtype != kSubtypeAction || m->body.size() < 8) return std::nullopt;
    const auto b = m->body;
    if (b[0] != kCategoryPublic || b[1] != kActionVendorSpecific ||
        !std::equal(kWfaOui, kWfaOui + 3, b.begin() + 2) || b[5] != kP2pOuiType) {
        return std::nullopt;
    }
    P2pActionView v;
    v.a1 = m->a1;
    v.a2 = m->a2;
    v.a3 = m->a3;
    // The low four bits of this field are the fragment number and are shifted out: octets 0x30,
    // 0x12 read as 0x1230 and give sequence 0x123.
    v.sequence = static_cast<uint16_t>((mpdu[22] | (mpdu[23] << 8)) >> 4);
    v.subtype = b[6];
    v.token = b[7];
    // The P2P elements, in order, carry one attribute stream.
    size_t at = 8;
    // An element whose length runs past the body ends the walk; what was gathered before it is
    // kept and the frame still counts as valid.
    while (at + 2 <= b.size() && at + 2 + b[at + 1] <= b.size()) {
        const uint8_t id = b[at];
        const uint8_t length = b[at + 1];
        // The length test comes first so that the OUI and type are compared only inside this
        // element. A length of exactly 4 is accepted and adds no attributes.
        if (id == kEidVendor && length >= 4 && std::equal(kWfaOui, kWfaOui + 3, b.begin() + at + 2) &&
            b[at + 5] == kP2pOuiType) {
            v.attributes.insert(v.attributes.end(), b.begin() + at + 6, b.begin() + at + 2 + length);
        }
        at += 2u + length;
    }
    return v;
}

// Expects the joined stream from ReadP2pAction, where an attribute split over two elements is
// whole again. An attribute with an empty body yields an empty vector, which differs from nullopt
// for "not found".
std::optional<std::vector<uint8_t>> FindP2pAttribute(const std::vector<uint8_t>& attributes,
                                                     uint8_t id) {
    size_t at = 0;
    while (at + 3 <= attributes.size()) {
        const size_t length = attributes[at + 1] | (attributes[at + 2] << 8);
        // This comes before the id test, so a truncated attribute is reported as absent even when
        // its id matches.
        if (at + 3 + length > attributes.size()) return std::nullopt;
        if (attributes[at] == id) {
            return std::vector<uint8_t>(attributes.begin() + static_cast<long>(at + 3),
                                        attributes.begin() + static_cast<long>(at + 3 + length));
        }
        at += 3 + length;
    }
    return std::nullopt;
}

// Ids that occur twice are listed twice. A truncated last attribute is left out, as
// FindP2pAttribute would not return it either.
std::vector<uint8_t> P2pAttributeIds(const std::vector<uint8_t>& attributes) {
    std::vector<uint8_t> ids;
    size_t at = 0;
    while (at + 3 <= attributes.size()) {
        const size_t length = attributes[at + 1] | (attributes[at + 2] << 8);
        if (at + 3 + length > attributes.size()) break;
        ids.push_back(attributes[at]);
        at += 3 + length;
    }
    return ids;
}

P2pPeerActions::P2pPeerActions(Air& air, P2pPeerConfig config)
    : air_(air),
      config_(std::move(config)),
      due_([this](std::vector<uint8_t> frame) { Put(std::move(frame)); }) {}

// Detaching comes before any member is destroyed, while the mutex and log that Hear uses still
// exist. After that due_ goes first, being declared last, because its callback uses this object.
P2pPeerActions::~P2pPeerActions() {
    air_.Detach(this);
}

void P2pPeerActions::Start() {
    AirChannel channel;
    {
        std::lock_guard lock(mutex_);
        channel = config_.channel;
    }
    // The channel was copied so that the call into the air is made without the lock.
    air_.Tune(this, channel);
}

// Does not retune: after a channel change Put sends on the new channel at once, but the peer must
// be started again to listen there. Answers already queued keep their old contents, yet leave on
// the new channel.
void P2pPeerActions::SetConfig(P2pPeerConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

std::vector<P2pHeardFrame> P2pPeerActions::Heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

uint32_t P2pPeerActions::Answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

// Works on a copy of the configuration, so one frame never mixes two settings. It locks the mutex
// to take that copy and must not be called with the lock held.
std::vector<uint8_t> P2pPeerActions::Frame(const Mac& to, uint8_t subtype, uint8_t token,
                                           const Mac& from, uint16_t sequence) const {
    P2pPeerConfig c;
    {
        std::lock_guard lock(mutex_);
        c = config_;
    }
    // 0xD0 is management type 0 with subtype 13 in the upper four bits (13 << 4); flags and
    // duration stay zero.
    std::vector<uint8_t> f = {0xD0, 0x00, 0x00, 0x00};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    // Address 3: the requester's BSSID field is the responder's own
    // address in a response, the peer's in a request.
    const bool response = subtype == kP2pGoNegResponse || subtype == kP2pInvitationResponse ||
                          subtype == kP2pProvisionResponse;
    const Mac& a3 = response ? from : to;
    f.insert(f.end(), a3.begin(), a3.end());
    Put16Le(f, static_cast<uint16_t>(sequence << 4));
    f.insert(f.end(), {kCategoryPublic, kActionVendorSpecific, kWfaOui[0], kWfaOui[1], kWfaOui[2],
                       kP2pOuiType, subtype, token});
    std::vector<uint8_t> a;
    // Hides the namespace's function of the same name so that each attribute below passes the omit
    // list. The WSC elements are added outside it and cannot be left out this way.
    const auto Attribute = [&c](std::vector<uint8_t>& out, uint8_t id,
                                const std::vector<uint8_t>& body) {
        if (std::find(c.omit.begin(), c.omit.end(), id) == c.omit.end()) {
            sim::Attribute(out, id, body);
        }
    };
    // The tie-breaker takes bit 0 and the intent the bits above: intent 7 with tie-breaker 0 gives
    // 14, intent 15 with tie-breaker 1 gives 31.
    const uint8_t intent = static_cast<uint8_t>((c.intent << 1) | (c.tieBreaker & 1));
    switch (subtype) {
        case kP2pGoNegRequest:
            Attribute(a, kAttrCapability, {0x25, 0x00});
            Attribute(a, kAttrIntent, {intent});
            Attribute(a, kAttrConfigTimeout, {10, 10});
            Attribute(a, kAttrIntendedAddress, std::vector<uint8_t>(c.address.begin(), c.address.end()));
            Attribute(a, kAttrChannelList, ChannelListAttr(c.channels));
            Attribute(a, kAttrDeviceInfo, DeviceInfoAttr(c.address, c.name));
            Attribute(a, kAttrOperatingChannel, ChannelAttr(c.operatingChannel));
            break;
        case kP2pGoNegResponse:
            Attribute(a, kAttrStatus, {c.status});
            Attribute(a, kAttrCapability, {0x25, 0x00});
            Attribute(a, kAttrIntent, {intent});
            Attribute(a, kAttrConfigTimeout, {10, 10});
            Attribute(a, kAttrOperatingChannel, ChannelAttr(c.operatingChannel));
            Attribute(a, kAttrIntendedAddress, std::vector<uint8_t>(c.address.begin(), c.address.end()));
            Attribute(a, kAttrChannelList, ChannelListAttr(c.channels));
            Attribute(a, kAttrDeviceInfo, DeviceInfoAttr(c.address, c.name));
            if (!c.ownedGroupSsid.empty()) Attribute(a, kAttrGroupId, GroupIdAttr(c));
            break;
        case kP2pGoNegConfirm:
            Attribute(a, kAttrStatus, {c.status});
            Attribute(a, kAttrCapability, {0x25, 0x00});
            Attribute(a, kAttrOperatingChannel, ChannelAttr(c.operatingChannel));
            Attribute(a, kAttrChannelList, ChannelListAttr(c.channels));
            if (!c.ownedGroupSsid.empty()) Attribute(a, kAttrGroupId, GroupIdAttr(c));
            break;
        case kP2pInvitationResponse:
            Attribute(a, kAttrStatus, {c.status});
            Attribute(a, kAttrConfigTimeout, {10, 10});
            // A refusal names no channels, so any status other than zero leaves only the status
            // and the configuration timeout.
            if (c.status == 0) {
                Attribute(a, kAttrOperatingChannel, ChannelAttr(c.operatingChannel));
                Attribute(a, kAttrChannelList, ChannelListAttr(c.channels));
            }
            break;
        case kP2pInvitationRequest:
            Attribute(a, kAttrConfigTimeout, {10, 10});
            Attribute(a, 18, {c.invitationFlags});
            Attribute(a, kAttrOperatingChannel, ChannelAttr(c.operatingChannel));
            if (c.groupBssid != Mac{}) {
                Attribute(a, 7, std::vector<uint8_t>(c.groupBssid.begin(), c.groupBssid.end()));
            }
            Attribute(a, kAttrChannelList, ChannelListAttr(c.channels));
            if (!c.groupSsid.empty()) {
                std::vector<uint8_t> group(c.groupBssid.begin(), c.groupBssid.end());
                group.insert(group.end(), c.groupSsid.begin(), c.groupSsid.end());
                Attribute(a, 15, group);
            }
            Attribute(a, kAttrDeviceInfo, DeviceInfoAttr(c.address, c.name));
            break;
        case kP2pProvisionRequest:
            Attribute(a, kAttrCapability, {0x25, 0x00});
            Attribute(a, kAttrDeviceInfo, DeviceInfoAttr(c.address, c.name));
            break;
        default:
            break;
    }
    for (size_t at = 0; at < a.size();) {
        // The element's length octet holds at most 255, of which OUI and type take 4. With 300
        // attribute octets the first element has length 255 and the second 53. The cut may fall
        // inside an attribute, so readers must join the elements before parsing. With no
        // attributes, no element is written.
        const size_t n = std::min<size_t>(a.size() - at, 251);
        f.insert(f.end(), {kEidVendor, static_cast<uint8_t>(n + 4), kWfaOui[0], kWfaOui[1],
                           kWfaOui[2], kP2pOuiType});
        f.insert(f.end(), a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + n));
        at += n;
    }
    if (subtype == kP2pProvisionResponse) {
        // WSC: version 1.0 and the config methods (push button).
        f.insert(f.end(), {kEidVendor, 15, kMsOui[0], kMsOui[1], kMsOui[2], kWscOuiType, 0x10,
                           0x4A, 0x00, 0x01, 0x10, 0x10, 0x08, 0x00, 0x02, 0x00, 0x80});
    } else if (subtype == kP2pProvisionRequest || subtype == kP2pGoNegRequest ||
               subtype == kP2pGoNegResponse) {
        // WSC: version 1.0, then the method asked for (provision discovery)
        // or the device password id (GO negotiation), big-endian.
        const bool provision = subtype == kP2pProvisionRequest;
        // The two cases differ only in attribute id and value: password id 4 ends in 0x10, 0x12,
        // 0x00, 0x02, 0x00, 0x04. The length of 15 is 4 for OUI and type, 5 for the version and 6
        // for this attribute.
        const uint16_t value = provision ? c.provisionMethod : c.passwordId;
        f.insert(f.end(), {kEidVendor, 15, kMsOui[0], kMsOui[1], kMsOui[2], kWscOuiType, 0x10,
                           0x4A, 0x00, 0x01, 0x10, 0x10, static_cast<uint8_t>(provision ? 0x08 : 0x12),
                           0x00, 0x02, static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value)});
    }
    return f;
}

void P2pPeerActions::Send(const Mac& to, uint8_t subtype, uint8_t token, const Mac* from,
                          std::optional<uint16_t> sequence) {
    Mac own;
    uint16_t seq = 0;
    {
        std::lock_guard lock(mutex_);
        own = config_.address;
        // A given number leaves the counter alone, so a repeat does not disturb later frames. The
        // peer's own numbers start at 1 and go from 4095 to 0, as the field has twelve bits.
        seq = sequence.has_value() ? *sequence : static_cast<uint16_t>(++sequence_ & 0x0FFF);
    }
    Put(Frame(to, subtype, token, from != nullptr ? *from : own, seq));
}

void P2pPeerActions::Put(std::vector<uint8_t> mpdu) {
    AirFrame f;
    {
        std::lock_guard lock(mutex_);
        f.channel = config_.channel;
    }
    // 6 Mb/s is the lowest OFDM rate; Wi-Fi Direct devices do not send at the 802.11b rates, even
    // in the 2.4 GHz band.
    f.rate.mode = AirRateMode::Ofdm;
    f.rate.legacyKbps = 6000;
    f.mpdu = std::move(mpdu);
    air_.Send(std::move(f), static_cast<const AirListener*>(this));
}

void P2pPeerActions::Hear(const AirFrame& frame) {
    const auto v = ReadP2pAction(frame.mpdu);
    if (!v.has_value()) return;
    std::vector<uint8_t> answer;
    {
        std::lock_guard lock(mutex_);
        if (v->a1 != config_.address) return;
        // Logged before deciding on an answer, so a peer told to stay silent still shows what it
        // received.
        heard_.push_back({v->a2, v->subtype, v->token, frame.mpdu});
        const uint8_t reply = AnswerTo(v->subtype);
        if (!config_.answer || reply == 0xFF) return;
    }
    P2pPeerConfig c;
    uint16_t seq = 0;
    {
        // The lock is taken a second time only for this snapshot and the sequence number, and
        // released again because Frame locks the same mutex.
        std::lock_guard lock(mutex_);
        c = config_;
        seq = static_cast<uint16_t>(++sequence_ & 0x0FFF);
    }
    // The sum is cut to one octet, so token 250 with offset 10 is answered with token 4.
    answer = Frame(v->a2, AnswerTo(v->subtype), static_cast<uint8_t>(v->token + c.tokenOffset),
                   c.address, seq);
    std::lock_guard lock(mutex_);
    // System time counts in 100 ns units, hence the factor of 10: 2000 us become 20000 units.
    // Widening first keeps a long delay from overflowing 32 bits.
    const int64_t at = os::Clock::SystemTime() + static_cast<int64_t>(c.answerDelayUs) * 10;
    // The mutex is held here and Put takes it too, so Add must only queue the frame and never send
    // it from within the call.
    due_.Add(at, std::move(answer));
    // Counts answers when they are queued, so the number can be ahead of what has gone on the air.
    ++answers_;
}


}  // namespace sim
