/*
 * Plays a Wi-Fi Direct device on the simulated air, as a searcher, a discovering device or a group
 * owner. Start arms a timer that either steps discovery through listening and probing or sends the
 * group owner's beacons; Hear collects probe responses and answers matching probe requests.
 * Everything sent passes through Put, which stamps the sequence number and the current channel.
 * mutex_ guards the run state, phase, channel, sequence and heard frames, and is released before
 * the air is called.
 */
#include "sim/air/p2p_device.h"

#include <algorithm>
#include <cstring>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"

namespace sim {
namespace {

constexpr int64_t kTicksPerTu = 1024 * 10;  // 1,024 µs in 100 ns units
constexpr uint8_t kEidVendor = 221;
constexpr uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
constexpr uint8_t kWscOui[4] = {0x00, 0x50, 0xF2, 0x04};
constexpr char kWildcard[] = "DIRECT-";
constexpr size_t kWildcardLength = 7;
// 6, 12, 24 Mb/s basic and 9, 18, 36, 48, 54: no 802.11b rate in a P2P frame.
constexpr uint8_t kOfdmRates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr uint8_t kCckRates[4] = {0x82, 0x84, 0x8B, 0x96};
constexpr uint16_t kCapEss = 0x0001;

// Converts 100 ns ticks since the virtual epoch to microseconds for the timestamp field: 25,000
// ticks give 2,500.
uint64_t NowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// WSC attributes are big-endian, while 802.11 fields and P2P attribute lengths are little-endian,
// so the two writers must not be swapped.
void Put16Be(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void Element(std::vector<uint8_t>& b, uint8_t id, std::span<const uint8_t> body) {
    b.push_back(id);
    b.push_back(static_cast<uint8_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
}

std::vector<uint8_t> MgmtHeader(uint8_t subtype, const Mac& a1, const Mac& a2, const Mac& a3) {
    // The 24 bytes start as zero and the sequence field at 22-23 stays so until the caller or Put
    // fills it.
    std::vector<uint8_t> f(24, 0);
    f[0] = static_cast<uint8_t>(subtype << 4);
    std::copy(a1.begin(), a1.end(), f.begin() + 4);
    std::copy(a2.begin(), a2.end(), f.begin() + 10);
    std::copy(a3.begin(), a3.end(), f.begin() + 16);
    return f;
}

// The elements of a frame body after its fixed fields (none for a probe
// request, 12 bytes otherwise).
struct ElementWalk {
    // Absent means no SSID element; an empty span is the broadcast SSID.
    std::optional<std::span<const uint8_t>> ssid;
    bool hasP2p = false;
    bool hasRates = false;
    // Stays true when no rate was seen at all, so it means something only together with hasRates.
    bool only11b = true;
};
ElementWalk Walk(std::span<const uint8_t> elements) {
    ElementWalk w;
    size_t at = 0;
    while (elements.size() - at >= 2) {
        const size_t n = elements[at + 1];
        // A cut-short element ends the walk, but what was found before it is kept, unlike in
        // FindElement.
        if (elements.size() - at - 2 < n) break;
        const auto body = elements.subspan(at + 2, n);
        const uint8_t id = elements[at];
        if (id == kEidSsid && !w.ssid.has_value()) w.ssid = body;
        if (id == kEidRates || id == kEidExtRates) {
            w.hasRates = true;
            for (uint8_t r : body) {
                // The top bit only marks a basic rate. In 500 kb/s units 2, 4, 11 and 22 are the
                // 802.11b rates 1, 2, 5.5 and 11 Mb/s; one other rate is enough to clear only11b.
                const uint8_t rate = r & 0x7F;
                if (rate != 2 && rate != 4 && rate != 11 && rate != 22) w.only11b = false;
            }
        }
        // The length test must come first, or the compare could read past a short vendor element.
        if (id == kEidVendor && n >= 4 && std::memcmp(body.data(), kP2pOui, 4) == 0) w.hasP2p = true;
        at += 2 + n;
    }
    return w;
}

}  // namespace

void AppendP2pAttribute(std::vector<uint8_t>& out, uint8_t id, std::span<const uint8_t> body) {
    out.push_back(id);
    Put16(out, static_cast<uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Wraps the attributes in one vendor element, or in two cut at splitAt; a receiver has to join the
// parts before it parses them. A splitAt of 0 or past the end means no cut, so no empty element
// arises. The four OUI bytes count towards the one-byte length, which leaves 251 bytes for each
// part.
std::vector<uint8_t> P2pElements(std::span<const uint8_t> attributes, size_t splitAt) {
    std::vector<uint8_t> out;
    auto one = [&](std::span<const uint8_t> part) {
        std::vector<uint8_t> body(kP2pOui, kP2pOui + 4);
        body.insert(body.end(), part.begin(), part.end());
        Element(out, kEidVendor, body);
    };
    if (splitAt == 0 || splitAt >= attributes.size()) {
        one(attributes);
    } else {
        one(attributes.first(splitAt));
        one(attributes.subspan(splitAt));
    }
    return out;
}

std::vector<uint8_t> P2pDeviceInfoBody(const P2pDeviceDescription& d) {
    std::vector<uint8_t> b(d.deviceAddress.begin(), d.deviceAddress.end());
    // Config methods and the name header are in WSC byte order although they sit inside a P2P
    // attribute.
    Put16Be(b, d.configMethods);
    b.insert(b.end(), d.primaryType.begin(), d.primaryType.end());
    b.push_back(static_cast<uint8_t>(d.secondaryTypes.size()));
    for (const DeviceType& t : d.secondaryTypes) b.insert(b.end(), t.begin(), t.end());
    Put16Be(b, 0x1011);  // WSC device name
    Put16Be(b, static_cast<uint16_t>(d.name.size()));
    b.insert(b.end(), d.name.begin(), d.name.end());
    return b;
}

std::vector<uint8_t> WscRequestedTypeElement(const DeviceType& type) {
    std::vector<uint8_t> body(kWscOui, kWscOui + 4);
    Put16Be(body, 0x104A);  // version
    Put16Be(body, 1);
    body.push_back(0x10);
    Put16Be(body, 0x106A);  // requested device type
    // The length is fixed at 8, so it is right only while DeviceType holds eight bytes.
    Put16Be(body, 8);
    body.insert(body.end(), type.begin(), type.end());
    std::vector<uint8_t> out;
    Element(out, kEidVendor, body);
    return out;
}

std::vector<uint8_t> P2pProbeRequestFrame(const P2pDeviceDescription& from, std::string_view ssid,
                                          bool only11b, bool p2pElement, uint16_t seq) {
    std::vector<uint8_t> f = MgmtHeader(kSubtypeProbeReq, kBroadcastMac, from.deviceAddress,
                                        kBroadcastMac);
    // Same layout as Header in the management builders: 0x123 is stored as 0x30, 0x12. Put
    // overwrites these bytes, so seq counts only for callers that send the frame themselves.
    f[22] = static_cast<uint8_t>(seq << 4);
    f[23] = static_cast<uint8_t>(seq >> 4);
    Element(f, kEidSsid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ssid.data()),
                                                  std::min<size_t>(ssid.size(), 32)));
    // With the 802.11b rates alone P2pDevice::Hear leaves the request unanswered.
    if (only11b) {
        Element(f, kEidRates, kCckRates);
    } else {
        Element(f, kEidRates, kOfdmRates);
    }
    if (p2pElement) {
        std::vector<uint8_t> attributes;
        const uint8_t capability[2] = {from.deviceCapability, 0};
        AppendP2pAttribute(attributes, kP2pAttrCapability, capability);
        // Country bytes, operating class and channel. Class 81 stands for 2.4 GHz channels 1 to
        // 13, so the description's channel has to be one of these.
        const uint8_t listen[5] = {'X', 'X', 0x04, 81, from.channel.number};
        AppendP2pAttribute(attributes, kP2pAttrListenChannel, listen);
        const auto e = P2pElements(attributes);
        f.insert(f.end(), e.begin(), e.end());
    }
    return f;
}

// current_ is initialised from device_, since description has already been moved from; this needs
// device_ to be declared before current_. Tuning here lets a device hear frames before Start,
// which the Search role relies on because Start does nothing for it.
P2pDevice::P2pDevice(Air& air, P2pDeviceDescription description, Role role)
    : air_(air), device_(std::move(description)), role_(role), current_(device_.channel) {
    timer_.Initialize(&P2pDevice::OnTimer, this);
    air_.Tune(this, device_.channel);
}

P2pDevice::~P2pDevice() {
    // Stop comes first: with running_ cleared, a timer pass that still runs returns without
    // setting the timer again.
    Stop();
    air_.Detach(this);
    bool flush;
    {
        std::lock_guard lock(mutex_);
        flush = timerUsed_;
    }
    // A queued pass still holds this pointer, so it must finish before the members go. On the DPC
    // thread the wait is skipped, as it would wait for itself.
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

Mac P2pDevice::Transmitter() const {
    Mac a = device_.deviceAddress;
    // A group owner sends from an address that differs from its device address in the locally
    // administered bit: a first byte of 0x00 becomes 0x02. Its beacon names the device address in
    // the device id attribute.
    if (role_ == Role::GroupOwner) a[0] ^= 0x02;
    return a;
}

void P2pDevice::Start() {
    if (role_ == Role::Discover) {
        {
            std::lock_guard lock(mutex_);
            // A second Start while running changes nothing, so the timer and phase are not reset
            // midway.
            if (running_) return;
            running_ = true;
            timerUsed_ = true;
            phase_ = 0;
            current_ = device_.channel;
            // At least 1 ms is added, so a listen time of 0 cannot make the timer fire without
            // pause.
            next_ = os::Clock::SystemTime() +
                    int64_t{std::max<uint16_t>(device_.listenMs, 1)} * os::Clock::kTicksPerMs;
            timer_.Set(next_, 0);
        }
        air_.Tune(this, device_.channel);
        return;
    }
    if (role_ != Role::GroupOwner) return;
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        timerUsed_ = true;
        // The timer is set for the second beacon; the first goes out below at once, after the lock
        // is released because Put takes it.
        next_ = os::Clock::SystemTime() +
                kTicksPerTu * std::max<uint16_t>(device_.beaconIntervalTu, 1);
        timer_.Set(next_, 0);
    }
    Put(Beacon());
    ++beacons_;
}

void P2pDevice::Stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    timer_.Cancel();
}

// Steps through four phases: 0 listens on the device's own channel, 1 to 3 probe on channels 1, 6
// and 11. With listenMs 200 and searchDwellMs 50 a round takes 350 ms. The next step is timed from
// now, so a late pass shifts all later ones.
void P2pDevice::NextDiscoveryPhase() {
    static constexpr uint8_t kSocial[3] = {1, 6, 11};
    AirChannel to;
    bool probe = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        phase_ = static_cast<uint8_t>((phase_ + 1) % 4);
        uint16_t spanMs = device_.listenMs;
        if (phase_ == 0) {
            current_ = device_.channel;
        } else {
            current_ = MakeChannel(AirBand::Band2G4, kSocial[phase_ - 1]);
            spanMs = device_.searchDwellMs;
            probe = true;
        }
        next_ = os::Clock::SystemTime() + int64_t{std::max<uint16_t>(spanMs, 1)} * os::Clock::kTicksPerMs;
        timer_.Set(next_, 0);
        to = current_;
    }
    // The radio moves before the probe is sent, so the answers are heard on the channel probed.
    air_.Tune(this, to);
    if (probe) Put(P2pProbeRequestFrame(device_, "DIRECT-", false, true, 0));
}

void P2pDevice::OnTimer(void* context) {
    auto* self = static_cast<P2pDevice*>(context);
    if (self->role_ == Role::Discover) {
        self->NextDiscoveryPhase();
        return;
    }
    {
        std::lock_guard lock(self->mutex_);
        if (!self->running_) return;
        const int64_t interval = kTicksPerTu * std::max<uint16_t>(self->device_.beaconIntervalTu, 1);
        // Beacon times missed by a late pass are skipped, and the grid is kept. With an interval
        // of 1,024,000 ticks, next_ at 1,024,000 and now at 2,500,000, next_ becomes 3,072,000 and
        // one beacon is sent.
        const int64_t now = os::Clock::SystemTime();
        while (self->next_ <= now) self->next_ += interval;
        self->timer_.Set(self->next_, 0);
    }
    self->Put(self->Beacon());
    ++self->beacons_;
}

uint16_t P2pDevice::NextSequence() {
    std::lock_guard lock(mutex_);
    // Sequence numbers have 12 bits, so 0xFFF is followed by 0.
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    return sequence_;
}

// Sends one frame and must be called without mutex_ held, as it takes the lock twice. The sequence
// number replaces whatever the builder wrote; frames too short for a header are left as they are.
void P2pDevice::Put(std::vector<uint8_t> mpdu) {
    const uint16_t seq = NextSequence();
    if (mpdu.size() >= 24) {
        mpdu[22] = static_cast<uint8_t>(seq << 4);
        mpdu[23] = static_cast<uint8_t>(seq >> 4);
    }
    AirFrame f;
    {
        std::lock_guard lock(mutex_);
        f.channel = current_;
    }
    // The band argument only selects the 6 Mb/s OFDM rate; the frame still goes out on current_,
    // also on 2.4 GHz.
    f.rate = ManagementRate(AirBand::Band5G);  // OFDM: no 802.11b rate in Wi-Fi Direct
    f.mpdu = std::move(mpdu);
    air_.Send(std::move(f), this);
}

void P2pDevice::FixedFields(std::vector<uint8_t>& f, uint64_t tsfUs) const {
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(tsfUs >> (8 * i)));
    Put16(f, device_.beaconIntervalTu);
    // Only a group owner runs a BSS, so other roles leave the ESS bit clear.
    Put16(f, role_ == Role::GroupOwner ? kCapEss : 0);
}

std::vector<uint8_t> P2pDevice::ProbeResponse(const Mac& to) {
    const Mac own = Transmitter();
    std::vector<uint8_t> f = MgmtHeader(kSubtypeProbeRsp, to, own, own);
    FixedFields(f, NowUs());
    // The two arms make a temporary string whose life the reference extends to the end of the
    // function, so the span over it stays valid.
    const std::string& ssid = role_ == Role::GroupOwner ? device_.groupSsid : std::string(kWildcard);
    Element(f, kEidSsid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ssid.data()),
                                                  std::min<size_t>(ssid.size(), 32)));
    Element(f, kEidRates, kOfdmRates);
    const uint8_t ds[1] = {device_.channel.number};
    Element(f, kEidDsParams, ds);
    // WSC: version, response type (enrollee), config methods.
    std::vector<uint8_t> wsc(kWscOui, kWscOui + 4);
    Put16Be(wsc, 0x104A);
    Put16Be(wsc, 1);
    wsc.push_back(0x10);
    Put16Be(wsc, 0x103B);
    Put16Be(wsc, 1);
    wsc.push_back(0x00);
    Put16Be(wsc, 0x1008);
    Put16Be(wsc, 2);
    Put16Be(wsc, device_.configMethods);
    Element(f, kEidVendor, wsc);
    std::vector<uint8_t> attributes;
    const uint8_t capability[2] = {device_.deviceCapability, device_.groupCapability};
    AppendP2pAttribute(attributes, kP2pAttrCapability, capability);
    // The cut falls between whole attributes, after the 3 + 2 = 5 bytes of the capability.
    const size_t split = attributes.size();
    AppendP2pAttribute(attributes, kP2pAttrDeviceInfo, P2pDeviceInfoBody(device_));
    const auto e = P2pElements(attributes, device_.splitP2pElement ? split : 0);
    f.insert(f.end(), e.begin(), e.end());
    return f;
}

std::vector<uint8_t> P2pDevice::Beacon() {
    const Mac own = Transmitter();
    std::vector<uint8_t> f = MgmtHeader(kSubtypeBeacon, kBroadcastMac, own, own);
    FixedFields(f, NowUs());
    const std::string& ssid = device_.groupSsid;
    Element(f, kEidSsid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ssid.data()),
                                                  std::min<size_t>(ssid.size(), 32)));
    Element(f, kEidRates, kOfdmRates);
    const uint8_t ds[1] = {device_.channel.number};
    Element(f, kEidDsParams, ds);
    const uint8_t tim[4] = {0, 1, 0, 0};
    Element(f, kEidTim, tim);
    std::vector<uint8_t> attributes;
    const uint8_t capability[2] = {device_.deviceCapability, device_.groupCapability};
    AppendP2pAttribute(attributes, kP2pAttrCapability, capability);
    AppendP2pAttribute(attributes, kP2pAttrDeviceId, device_.deviceAddress);
    const auto e = P2pElements(attributes);
    f.insert(f.end(), e.begin(), e.end());
    return f;
}

void P2pDevice::SendProbeRequest(std::string_view ssid, bool only11b, bool p2pElement) {
    Put(P2pProbeRequestFrame(device_, ssid, only11b, p2pElement, 0));
}

std::vector<AirFrame> P2pDevice::ProbeResponsesHeard() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller's list does not change while Hear adds
    // frames.
    return heard_;
}

void P2pDevice::Hear(const AirFrame& frame) {
    const auto m = ReadMgmt(frame.mpdu);
    if (!m.has_value()) return;
    // Probe requests carry the plain device address as sender, so answers are matched against that
    // and not against Transmitter.
    if (m->subtype == kSubtypeProbeRsp && m->a1 == device_.deviceAddress) {
        std::lock_guard lock(mutex_);
        heard_.push_back(frame);
        return;
    }
    if (m->subtype != kSubtypeProbeReq || role_ == Role::Search) return;
    // Compares with the configured channel, not current_: requests met while searching on another
    // channel are ignored.
    if (frame.channel.number != device_.channel.number) return;
    if (role_ == Role::Discover) {
        // A discovering device answers only while it listens.
        std::lock_guard lock(mutex_);
        // The lock ends with this block, since Put below takes it again.
        if (!running_ || phase_ != 0) return;
    }
    const ElementWalk w = Walk(m->body);
    // A Wi-Fi Direct device answers only P2P probe requests of senders that
    // can use OFDM rates, for the wildcard "DIRECT-" (a group owner also for
    // its group's SSID or the broadcast one).
    if (!w.hasP2p || !w.hasRates || w.only11b || !w.ssid.has_value()) return;
    const std::span<const uint8_t> s = *w.ssid;
    const bool wildcard =
        s.size() == kWildcardLength && std::memcmp(s.data(), kWildcard, kWildcardLength) == 0;
    // The sizes are compared first, so the byte compare stays within both strings. An empty SSID
    // counts only for a group owner.
    const bool ownGroup = role_ == Role::GroupOwner &&
                          (s.empty() || (s.size() == device_.groupSsid.size() &&
                                         std::memcmp(s.data(), device_.groupSsid.data(), s.size()) == 0));
    if (!wildcard && !ownGroup) return;
    // The answer goes to the transmitter address of the request.
    Put(ProbeResponse(m->a2));
    ++responses_;
}

}  // namespace sim
