/*
 * Carries frames between radios tuned to the same centre frequency, and keeps a capture that can
 * be written as a pcap file. Transmit settles loss, rate and timing under mutex_. It then hands
 * the frame over at once or, with airtime on, queues it in onAir_ until the timer DPC finds its
 * end time reached. Both paths end in HandOver, which calls Hear with the mutex released so that a
 * radio can transmit from inside it. delivering_ counts the hand-overs still owed to each radio;
 * Detach waits on it, so a radio must detach before it is destroyed.
 */
#include "sim/air/air.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"

namespace sim {
namespace {

// Low byte first, which radiotap requires; the pcap magic goes out the same way, and readers take
// the file's byte order from it.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

constexpr uint32_t kRtFlags = 1u << 1;
constexpr uint32_t kRtRate = 1u << 2;
constexpr uint32_t kRtChannel = 1u << 3;
constexpr uint32_t kRtSignal = 1u << 5;
constexpr uint32_t kRtMcs = 1u << 19;

constexpr uint8_t kRtFlagBadFcs = 0x40;

// A unicast data frame: the frames a lossy link loses (management and group
// frames are left alone, so that the link itself stays up).
bool UnicastData(const AirFrame& f) {
    return f.mpdu.size() >= 10 && (f.mpdu[0] & 0x0C) == 0x08 && (f.mpdu[4] & 1) == 0;
}

uint64_t NextDraw(uint64_t& state) {
    // xorshift64*: a fixed sequence per seed.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

uint16_t ChannelFlags(const AirFrame& f) {
    // Bands other than 2.4 GHz all get the 5 GHz flag, and modes other than CCK, HT included,
    // count as OFDM.
    uint16_t flags = f.channel.band == AirBand::Band2G4 ? 0x0080 : 0x0100;
    flags |= f.rate.mode == AirRateMode::Cck ? 0x0020 : 0x0040;
    return flags;
}

// The radios this thread is handing a frame to right now: a radio that
// detaches itself (or is detached) from inside its own Hear must not wait
// for that delivery.
thread_local std::vector<const AirListener*> tDelivering;

// The count can exceed one: a radio's Hear may transmit, and the answer may come back into the
// same radio's Hear on this thread before the first call returns.
uint32_t OwnDeliveries(const AirListener* radio) {
    uint32_t n = 0;
    for (const AirListener* r : tDelivering) n += r == radio ? 1 : 0;
    return n;
}

// The stand-in clock in microseconds since its virtual epoch (the capture's
// time base).
uint64_t VirtualNowUs() {
    return static_cast<uint64_t>((os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10);
}

// Rounds up, so a partly filled symbol or microsecond counts as a whole one: CeilDiv(10, 4) is 3.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

}  // namespace

Air::Air() { timer_.Initialize(&Air::OnAirtimeTimer, this); }

Air::~Air() {
    bool flush;
    {
        std::lock_guard lock(mutex_);
        // Frames still on the air are dropped unheard. The flush below runs after the lock is
        // released, because a pending OnAirtimeTimer needs mutex_ to finish.
        onAir_.clear();
        timer_.Cancel();
        flush = timerUsed_;
    }
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

// Switching on affects only frames sent from then on. Switching off takes the queue out under the
// lock and delivers it afterwards; the stable sort keeps sending order among frames that end
// together.
void Air::SetAirtime(bool on) {
    std::vector<OnAir> now;
    {
        std::lock_guard lock(mutex_);
        airtime_ = on;
        if (on) return;
        // What is still on the air is heard at once, in the order it ends.
        busyUntilUs_.clear();
        timer_.Cancel();
        now.swap(onAir_);
    }
    std::stable_sort(now.begin(), now.end(),
                     [](const OnAir& a, const OnAir& b) { return a.endUs < b.endUs; });
    for (const OnAir& f : now) Deliver(f.frame, f.sender);
}

bool Air::Airtime() const {
    std::lock_guard lock(mutex_);
    return airtime_;
}

AirRate Air::HtRate(uint8_t mcs) {
    AirRate rate;
    rate.mode = AirRateMode::Ht;
    rate.mcs = mcs;
    return rate;
}

uint64_t Air::AirtimeUs(const AirRate& rate, size_t mpduBytes) {
    // The MPDU and its FCS; OFDM adds 16 service and 6 tail bits.
    const uint64_t bits = (static_cast<uint64_t>(mpduBytes) + 4) * 8;
    switch (rate.mode) {
        case AirRateMode::Cck: {
            // The lower bound also covers a rate left at 0. A 100-byte MPDU has 832 bits with its
            // FCS; at 11,000 kb/s that takes 96 + 76 = 172 µs.
            const uint64_t kbps = std::max<uint32_t>(rate.legacyKbps, 1000);
            // The long preamble at 1 Mb/s, the short one above it.
            return (kbps == 1000 ? 192 : 96) + CeilDiv(bits * 1000, kbps);
        }
        case AirRateMode::Ofdm: {
            const uint64_t kbps = std::max<uint32_t>(rate.legacyKbps, 6000);
            // A symbol lasts 4 µs, so 6,000 kb/s carry 24 bits in each. For 100 bytes, 22 + 832 =
            // 854 bits need 36 symbols, and the frame takes 20 + 144 = 164 µs.
            const uint64_t bitsPerSymbol = kbps * 4 / 1000;
            return 20 + 4 * CeilDiv(16 + 6 + bits, bitsPerSymbol);
        }
        default: {
            // One stream at 20 MHz with the long guard interval, per MCS
            // index (its modulation and coding), then scaled to the width,
            // the streams and the guard interval.
            static constexpr uint64_t kKbps[] = {6500,  13000, 19500, 26000, 39000,
                                                 52000, 58500, 65000, 78000, 86700};
            // The remainder keeps the index inside the table; the number of streams comes from nss
            // alone. MCS 7 at 40 MHz with the short guard interval goes from 65,000 to 135,000 and
            // then 150,000 kb/s.
            uint64_t kbps = kKbps[rate.mcs % 10];
            switch (rate.bandwidthMhz) {
                case 40: kbps = kbps * 27 / 13; break;
                case 80: kbps = kbps * 9 / 2; break;
                case 160: kbps *= 9; break;
                case 320: kbps *= 18; break;
                default: break;
            }
            const uint64_t streams = std::max<uint8_t>(rate.nss, 1);
            kbps *= streams;
            if (rate.shortGi) kbps = kbps * 10 / 9;
            // Symbols stay at 4 µs even with the short guard interval, whose gain is already in
            // kbps. At 150,000 kb/s a symbol holds 600 bits, so 100 bytes need two symbols and 20
            // + 8 + 4 + 4 + 8 = 44 µs.
            const uint64_t bitsPerSymbol = std::max<uint64_t>(kbps * 4 / 1000, 1);
            // Legacy preamble and signal field, two HT-SIG symbols, the
            // HT-STF and one HT-LTF per stream.
            return 20 + 8 + 4 + 4 * streams + 4 * CeilDiv(16 + 6 + bits, bitsPerSymbol);
        }
    }
}

uint64_t Air::NowUsLocked() const { return VirtualNowUs(); }

uint64_t Air::ChannelFreeUs(const AirChannel& channel) const {
    std::lock_guard lock(mutex_);
    const uint64_t now = NowUsLocked();
    if (!airtime_) return now;
    const auto busy = busyUntilUs_.find(channel.centerMhz);
    // A busy time that has already passed stays in the map, so the later of the two times is
    // taken.
    return busy == busyUntilUs_.end() ? now : std::max(now, busy->second);
}

// The caller holds mutex_. One timer serves the whole queue, so it is set for the earliest end and
// must be set again whenever a frame is added or the due ones are taken out. An endUs of 500
// becomes the epoch plus 5,000 units of 100 ns.
void Air::ArmLocked() {
    if (onAir_.empty()) return;
    const auto first = std::min_element(
        onAir_.begin(), onAir_.end(), [](const OnAir& a, const OnAir& b) { return a.endUs < b.endUs; });
    timerUsed_ = true;
    timer_.Set(os::Clock::kVirtualEpoch + static_cast<int64_t>(first->endUs) * 10, 0);
}

void Air::OnAirtimeTimer(void* context) {
    auto* self = static_cast<Air*>(context);
    std::vector<OnAir> due;
    {
        std::lock_guard lock(self->mutex_);
        // Every frame that has ended is taken, not just the one the timer was set for. An expiry
        // that finds nothing due only arms the timer again.
        const uint64_t now = self->NowUsLocked();
        for (auto it = self->onAir_.begin(); it != self->onAir_.end();) {
            if (it->endUs <= now) {
                due.push_back(std::move(*it));
                it = self->onAir_.erase(it);
            } else {
                ++it;
            }
        }
        // Armed before the deliveries below, so frames still waiting keep their timer even if a
        // Hear takes long or transmits anew.
        self->ArmLocked();
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const OnAir& a, const OnAir& b) { return a.endUs < b.endUs; });
    for (const OnAir& f : due) self->Deliver(f.frame, f.sender);
}

void Air::Tune(AirListener* radio, const AirChannel& channel) {
    std::lock_guard lock(mutex_);
    radios_[radio] = channel;
}

std::optional<AirChannel> Air::ChannelOf(const AirListener* radio) const {
    std::lock_guard lock(mutex_);
    const auto it = radios_.find(const_cast<AirListener*>(radio));
    if (it == radios_.end()) return std::nullopt;
    return it->second;
}

void Air::Detach(AirListener* radio) {
    std::unique_lock lock(mutex_);
    // Erasing first keeps the radio out of new hearer lists and makes HandOver skip it in existing
    // ones. What remains is to wait for calls already inside Hear.
    radios_.erase(radio);
    // A rate control must not ask a radio that may be gone.
    std::erase_if(rateControl_, [radio](const auto& rc) { return rc.second.receiver == radio; });
    // Deliveries further up this thread's own stack cannot finish while it waits here, so they are
    // allowed for: with two pending and one of them its own, the wait ends when the count falls to
    // 1.
    const uint32_t own = OwnDeliveries(radio);
    delivered_.wait(lock, [&] {
        const auto it = delivering_.find(radio);
        return it == delivering_.end() || it->second <= own;
    });
}

void Air::SetSignal(const void* sender, const AirListener* receiver, int8_t dbm) {
    std::lock_guard lock(mutex_);
    signals_[{sender, receiver}] = dbm;
}

void Air::SetRateControl(const void* sender, const AirListener* receiver,
                         std::function<int()> receiverGainDb) {
    std::lock_guard lock(mutex_);
    // A null receiver removes the sender's rate control, and its frames keep the rate they come
    // with.
    if (receiver == nullptr) {
        rateControl_.erase(sender);
    } else {
        rateControl_[sender] = {receiver, std::move(receiverGainDb)};
    }
}

AirRate Air::LinkRate(int dbm, AirBand band) {
    struct Step {
        int dbm;
        uint32_t kbps;
    };
    // The weakest level each rate is decoded at; below the last, the lowest rate.
    static constexpr Step kCck[] = {{-80, 11000}, {-84, 5500}, {-88, 2000}};
    static constexpr Step kOfdm[] = {{-65, 54000}, {-66, 48000}, {-70, 36000}, {-74, 24000},
                                     {-77, 18000}, {-79, 12000}, {-81, 9000}};
    AirRate rate;
    const bool cck = band == AirBand::Band2G4;
    rate.mode = cck ? AirRateMode::Cck : AirRateMode::Ofdm;
    rate.legacyKbps = cck ? 1000 : 6000;
    // The steps run from strongest to weakest, so the first match is the fastest usable rate. At
    // -72 dBm on 5 GHz the first three steps fail and -74 gives 24,000 kb/s; at -90 dBm on 2.4 GHz
    // none matches and 1,000 remains.
    for (const Step& step : cck ? std::span<const Step>(kCck) : std::span<const Step>(kOfdm)) {
        if (dbm >= step.dbm) {
            rate.legacyKbps = step.kbps;
            break;
        }
    }
    return rate;
}

void Air::SetClock(std::function<uint64_t()> nowUs) {
    std::lock_guard lock(mutex_);
    nowUs_ = std::move(nowUs);
}

void Air::SetLoss(const void* sender, uint32_t perMille, uint64_t seed) {
    std::lock_guard lock(mutex_);
    if (perMille == 0) {
        losses_.erase(sender);
        return;
    }
    // The generator would stay at 0 for ever from a zero state, hence 1 instead. Setting the loss
    // again restarts the sequence from the seed.
    losses_[sender] = Loss{std::min<uint32_t>(perMille, 1000), seed == 0 ? 1 : seed};
}

Air::Delivery Air::Transmit(AirFrame frame, const void* sender) {
    std::vector<std::pair<AirListener*, int8_t>> hearers;
    Delivery delivery;
    {
        std::lock_guard lock(mutex_);
        // Only a frame without a time is stamped here, and with airtime on its start time replaces
        // the stamp. The callback runs under mutex_, so it must not call back into this Air.
        if (nowUs_ && frame.timeUs == 0) frame.timeUs = nowUs_();
        if (auto loss = losses_.find(sender); loss != losses_.end() && UnicastData(frame)) {
            // Only unicast data uses up a draw, so beacons in between do not change which data
            // frames are lost. With perMille at 250, a remainder of 249 loses the frame and 250
            // does not.
            delivery.lost = NextDraw(loss->second.state) % 1000 < loss->second.perMille;
        }
        if (!delivery.lost) {
            if (auto rc = rateControl_.find(sender);
                rc != rateControl_.end() && UnicastData(frame)) {
                auto it = signals_.find({sender, rc->second.receiver});
                const int heard = it == signals_.end() ? kDefaultSignalDbm : it->second;
                // The gain callback also runs under mutex_ and must not call back into this Air.
                // The gain is added to the level set for this sender and receiver, or to the
                // default level.
                const int gain = rc->second.gainDb ? rc->second.gainDb() : 0;
                frame.rate = LinkRate(heard + gain, frame.channel.band);
            }
        }
        uint64_t endUs = 0;
        if (airtime_) {
            // The frame goes once the channel is free, lost or not: a lost
            // attempt took its time all the same.
            uint64_t& busy = busyUntilUs_[frame.channel.centerMhz];
            // A channel not used before starts with busy at 0, so its frame starts now. With now
            // at 1,000, busy at 1,200 and an airtime of 164, the frame runs from 1,200 to 1,364
            // and the next one queues behind it.
            const uint64_t start = std::max(NowUsLocked(), busy);
            busy = endUs = start + AirtimeUs(frame.rate, frame.mpdu.size());
            frame.timeUs = start;
        }
        if (delivery.lost) {
            // On the air all the same: a monitor hears it broken.
            frame.badFcs = true;
            captured_.push_back(std::move(frame));
            return delivery;
        }
        if (airtime_) {
            // This counts the radios tuned here at sending time. Deliver looks them up again when
            // the frame ends, so those that really hear it can differ.
            for (const auto& [radio, channel] : radios_) {
                delivery.heard += radio != sender && channel.centerMhz == frame.channel.centerMhz;
            }
            captured_.push_back(frame);
            onAir_.push_back({endUs, std::move(frame), sender});
            ArmLocked();
            return delivery;
        }
        for (const auto& [radio, channel] : radios_) {
            if (radio == sender || channel.centerMhz != frame.channel.centerMhz) continue;
            auto it = signals_.find({sender, radio});
            hearers.emplace_back(radio, it == signals_.end() ? kDefaultSignalDbm : it->second);
            // Raised under the same lock as the lookup, so a Detach that comes before HandOver
            // already sees this delivery and waits for it.
            ++delivering_[radio];
        }
        captured_.push_back(frame);
    }
    HandOver(frame, hearers);
    delivery.heard = hearers.size();
    return delivery;
}

// Used for frames that were queued: the hearers and their levels are those at the end of the
// frame. Nothing is captured here, because Transmit did that when the frame was sent.
size_t Air::Deliver(const AirFrame& frame, const void* sender) {
    std::vector<std::pair<AirListener*, int8_t>> hearers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [radio, channel] : radios_) {
            if (radio == sender || channel.centerMhz != frame.channel.centerMhz) continue;
            auto it = signals_.find({sender, radio});
            hearers.emplace_back(radio, it == signals_.end() ? kDefaultSignalDbm : it->second);
            ++delivering_[radio];
        }
    }
    HandOver(frame, hearers);
    return hearers.size();
}

void Air::HandOver(const AirFrame& frame,
                   const std::vector<std::pair<AirListener*, int8_t>>& hearers) {
    for (const auto& [radio, dbm] : hearers) {
        bool tuned;
        {
            // Looked up again for each radio, since an earlier Hear in this loop or another thread
            // may have detached it after the list was made.
            std::lock_guard lock(mutex_);
            tuned = radios_.count(radio) != 0;  // detached meanwhile: it hears nothing more
        }
        if (tuned) {
            AirFrame copy = frame;
            copy.signalDbm = dbm;
            // Lets a Detach called from inside this Hear recognise the delivery as its own and not
            // wait for it.
            tDelivering.push_back(radio);
            radio->Hear(copy);
            tDelivering.pop_back();
        }
        std::lock_guard lock(mutex_);
        // Lowered for skipped radios too, because the count was raised for every hearer. Waiters
        // are woken at each step and not just at 0, since a Detach with deliveries of its own is
        // content with a higher count.
        if (--delivering_[radio] == 0) delivering_.erase(radio);
        delivered_.notify_all();
    }
}

std::vector<AirFrame> Air::Captured() const {
    std::lock_guard lock(mutex_);
    return captured_;
}

std::vector<AirFrame> Air::CapturedSince(size_t first) const {
    std::lock_guard lock(mutex_);
    // A position taken from CapturedCount before ClearCapture may lie past the end; the result is
    // then empty.
    if (first >= captured_.size()) return {};
    return {captured_.begin() + static_cast<std::ptrdiff_t>(first), captured_.end()};
}

size_t Air::CapturedCount() const {
    std::lock_guard lock(mutex_);
    return captured_.size();
}

void Air::ClearCapture() {
    std::lock_guard lock(mutex_);
    captured_.clear();
}

bool Air::WritePcap(const std::string& path) const {
    const std::vector<uint8_t> bytes = PcapFile(Captured());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and the result of closing counts because
    // buffered data may fail only then.
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> RadiotapHeader(const AirFrame& f) {
    const bool ht = f.rate.mode != AirRateMode::Cck && f.rate.mode != AirRateMode::Ofdm;
    // Radiotap fields follow in the order of their bits, so the pushes below must keep the order
    // flags, rate, channel, signal, MCS.
    uint32_t present = kRtFlags | kRtChannel | kRtSignal | (ht ? kRtMcs : kRtRate);
    std::vector<uint8_t> out;
    out.push_back(0);  // version
    out.push_back(0);  // pad
    Put16(out, 0);     // length, set below
    Put32(out, present);
    out.push_back(f.badFcs ? kRtFlagBadFcs : 0);  // flags: no FCS in the frame
    if (!ht) {
        // The unit is 500 kb/s: 5,500 gives 11 and 54,000 gives 108.
        out.push_back(static_cast<uint8_t>(f.rate.legacyKbps / 500));
    } else {
        out.push_back(0);  // pad: the channel field is 2-aligned
    }
    Put16(out, f.channel.centerMhz);
    Put16(out, ChannelFlags(f));
    out.push_back(static_cast<uint8_t>(f.signalDbm));
    if (ht) {
        // Known: bandwidth, MCS index, guard interval.
        out.push_back(0x07);
        uint8_t flags = f.rate.bandwidthMhz >= 40 ? 1 : 0;
        if (f.rate.shortGi) flags |= 0x04;
        out.push_back(flags);
        // The index counts on by eight for each further stream: MCS 7 with two streams becomes 15.
        // An nss of 0 is treated as one stream.
        out.push_back(static_cast<uint8_t>(f.rate.mcs + 8 * (f.rate.nss > 0 ? f.rate.nss - 1 : 0)));
    }
    // The length covers the whole header and is known only now: 15 bytes with a legacy rate, 18
    // with the MCS field.
    out[2] = static_cast<uint8_t>(out.size());
    out[3] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

std::vector<uint8_t> PcapFile(const std::vector<AirFrame>& frames) {
    std::vector<uint8_t> out;
    Put32(out, 0xA1B2C3D4);
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 65535);
    Put32(out, 127);  // radiotap
    for (const AirFrame& f : frames) {
        const std::vector<uint8_t> rt = RadiotapHeader(f);
        const uint32_t length = static_cast<uint32_t>(rt.size() + f.mpdu.size());
        // Time is split into seconds and microseconds, so 1,500,000 becomes 1 and 500,000. The two
        // equal lengths that follow say that nothing was cut off.
        Put32(out, static_cast<uint32_t>(f.timeUs / 1000000));
        Put32(out, static_cast<uint32_t>(f.timeUs % 1000000));
        Put32(out, length);
        Put32(out, length);
        out.insert(out.end(), rt.begin(), rt.end());
        out.insert(out.end(), f.mpdu.begin(), f.mpdu.end());
    }
    return out;
}

ReceivingPeer::ReceivingPeer(const uint8_t (&address)[6]) { std::memcpy(address_, address, 6); }

void ReceivingPeer::Hear(const AirFrame& frame) {
    // Ten bytes are needed to read address 1 at offsets 4 to 9. Group-addressed frames are kept as
    // well as those sent to this address.
    if (frame.mpdu.size() < 10) return;
    const uint8_t* a1 = frame.mpdu.data() + 4;
    if ((a1[0] & 1) == 0 && std::memcmp(a1, address_, 6) != 0) return;
    std::lock_guard lock(mutex_);
    heard_.push_back(frame);
}

std::vector<AirFrame> ReceivingPeer::Heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

size_t ReceivingPeer::HeardCount() const {
    std::lock_guard lock(mutex_);
    return heard_.size();
}

}  // namespace sim
