/*
 * Runs one simulated BSS on the shared medium: a timer DPC sends its beacons, and Hear answers
 * what other radios send. Start fixes an absolute due time that OnTimer keeps moving forward,
 * while Hear passes a frame down an ordered chain of handlers and answers a probe request only if
 * none of them took it. Frames leave through Put, which looks up the channel at the moment of
 * sending. mutex_ guards the timer state and sequence number and is released before sending,
 * because the medium can run other radios' Hear on the same thread.
 */
#include "sim/air/access_point.h"

#include <algorithm>
#include <cstring>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "sim/air/ap_neighbours.h"

namespace sim {
namespace {

constexpr int64_t kTicksPerTu = 1024 * 10;  // 1,024 µs in 100 ns units

}  // namespace

// live_ copies the member bss_, since the parameter has already been moved from. Tune comes last
// because frames can reach Hear as soon as the radio is on the air, and Hear uses the helpers
// built above.
AccessPoint::AccessPoint(Air& air, BssDescription bss)
    : air_(air),
      bss_(std::move(bss)),
      live_(bss_),
      sae_(std::make_unique<ApSae>(*this)),
      actions_(std::make_unique<ApActions>(*this)),
      twt_(std::make_unique<ApTwt>(*this)) {
    timer_.Initialize(&AccessPoint::OnTimer, this);
    air_.Tune(this, bss_.channel);
}

AccessPoint::~AccessPoint() {
    // Detach waits for a Hear running on another thread. The flush then lets a queued OnTimer
    // finish while the members still exist; a DPC thread skips it, as it would wait for itself.
    Stop();
    air_.Detach(this);
    bool flush;
    {
        std::lock_guard lock(mutex_);
        flush = timerUsed_;
    }
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

uint64_t AccessPoint::NowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}

void AccessPoint::Start() {
    // Such a BSS never arms the timer, so it sends no beacons and Rsn's Tick is not driven; Hear
    // still answers probes.
    if (bss_.directedProbesOnly) return;
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        timerUsed_ = true;
        // An interval of 0 counts as 1 TU, because adding 0 would keep the catch-up loop in
        // OnTimer from ending. 100 TU give 1,024,000 units, or 102.4 ms.
        next_ =
            os::Clock::SystemTime() + kTicksPerTu * std::max<uint16_t>(bss_.beaconIntervalTu, 1);
        timer_.Set(next_, 0);
    }
    SendBeacon();
}

void AccessPoint::Stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    timer_.Cancel();
}

void AccessPoint::OnTimer(void* context) {
    auto* self = static_cast<AccessPoint*>(context);
    {
        std::lock_guard lock(self->mutex_);
        // An expiry already queued when Stop ran ends here, without a beacon and without arming
        // the timer again.
        if (!self->running_) return;
        const int64_t interval = kTicksPerTu * std::max<uint16_t>(self->bss_.beaconIntervalTu, 1);
        // Missed beacon times are skipped, not sent in a burst: with an interval of 1,024,000,
        // next_ at 1,024,000 and now at 3,000,000, next_ becomes 3,072,000 and stays on the
        // original grid.
        const int64_t now = os::Clock::SystemTime();
        while (self->next_ <= now) self->next_ += interval;
        self->timer_.Set(self->next_, 0);
    }
    self->SendBeacon();
    if (self->rsn_ != nullptr) self->rsn_->Tick(os::Clock::SystemTime());
}

uint16_t AccessPoint::NextSequence() {
    std::lock_guard lock(mutex_);
    // Sequence numbers have 12 bits: the first one handed out is 1, and 0xFFF is followed by 0.
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    return sequence_;
}

void AccessPoint::Put(std::vector<uint8_t> mpdu) {
    AirFrame f;
    f.channel = Channel();
    f.rate = ManagementRate(f.channel.band);
    f.mpdu = std::move(mpdu);
    air_.Send(std::move(f), this);
}

void AccessPoint::SendBeacon() {
    const uint64_t now = NowUs();
    // An owner away under its notice of absence sends nothing.
    if (AbsentAt(now)) return;
    // BeaconDescription may move the BSS to a new channel, so it has to run before Put asks for
    // the channel.
    Put(BeaconFrame(BeaconDescription(), now, NextSequence()));
    ++beacons_;
}

ApRsn* AccessPoint::EnableRsn(ApRsnConfig config) {
    const std::vector<uint8_t> ssid(bss_.ssid.begin(), bss_.ssid.end());
    // The callback holds a plain this, which is sound because the access point owns rsn_. A second
    // call destroys the earlier ApRsn, and pointers returned before then dangle.
    rsn_ = std::make_unique<ApRsn>(bss_.bssid, ssid, std::move(config),
                                   [this](std::vector<uint8_t> mpdu) { Put(std::move(mpdu)); });
    return rsn_.get();
}

// An unprotected data frame to the BSS from a station (to DS): its
// payload after the LLC/SNAP header is kept.
bool AccessPoint::HearOpenData(const std::vector<uint8_t>& m) {
    constexpr size_t kHeader = 24;
    constexpr size_t kSnap = 8;
    if (m.size() < kHeader || (m[0] & 0x0C) != 0x08 || (m[1] & 0x03) != 0x01) return false;
    if (!std::equal(bss_.bssid.begin(), bss_.bssid.end(), m.begin() + 4)) return false;
    // A QoS data frame carries two more header bytes, so its payload starts at 26 + 8 = 34 instead
    // of 32.
    const size_t header = (m[0] & 0x80) != 0 ? kHeader + 2 : kHeader;
    // Protected or short frames are not recorded, but true still tells Hear that the frame is
    // dealt with.
    if ((m[1] & 0x40) != 0 || m.size() < header + kSnap) return true;
    std::lock_guard lock(openDataMutex_);
    openData_.emplace_back(m.begin() + static_cast<long>(header + kSnap), m.end());
    return true;
}

std::vector<std::vector<uint8_t>> AccessPoint::OpenDataHeard() const {
    std::lock_guard lock(openDataMutex_);
    return openData_;
}

void AccessPoint::Hear(const AirFrame& frame) {
    if (AbsentAt(NowUs())) {
        ++missedAbsent_;
        return;
    }
    if (HearFault(frame)) return;
    if (rsn_ != nullptr && rsn_->OnData(frame.mpdu)) return;
    if (rsn_ == nullptr && HearOpenData(frame.mpdu)) return;
    // A protected management frame (other than shared key's third
    // authentication frame) comes from a station that holds its keys: it is
    // taken decrypted, or not at all.
    std::vector<uint8_t> clear;
    bool wasProtected = false;
    const auto& in = frame.mpdu;
    if (rsn_ != nullptr && in.size() >= 24 && ((in[0] >> 2) & 3) == 0 && (in[1] & 0x40) != 0 &&
        (in[0] >> 4) != kSubtypeAuth) {
        auto d = rsn_->UnprotectManagement(in);
        if (!d.has_value()) return;
        clear = std::move(*d);
        wasProtected = true;
    }
    const std::optional<MgmtView> m = ReadMgmt(wasProtected ? clear : frame.mpdu);
    // The order matters: HearAuthAssoc sees only the authentication frames that sae_ leaves.
    if (m.has_value() && sae_->Hear(*m, wasProtected)) return;
    if (m.has_value() && !wasProtected && twt_->Hear(*m)) return;
    if (m.has_value() && HearAuthAssoc(*m)) return;
    if (m.has_value() && actions_->Hear(*m)) return;
    if (!m.has_value() || m->subtype != kSubtypeProbeReq) return;
    if (m->a1 != kBroadcastMac && m->a1 != bss_.bssid) return;
    if (m->a3 != kBroadcastMac && m->a3 != bss_.bssid) return;
    if ((m->a2[0] & 1) != 0) return;  // a group address never probes
    const auto ssid = FindElement(m->body, kEidSsid);
    if (!ssid.has_value()) return;
    if (bss_.directedProbesOnly && !AnswersDirectedProbe(bss_, *m)) return;
    const bool wildcard = ssid->empty();
    const bool named = ssid->size() == bss_.ssid.size() &&
                       std::equal(ssid->begin(), ssid->end(), bss_.ssid.begin(),
                                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    // A hidden BSS stays silent on an empty SSID. A directedProbesOnly BSS passes here whatever
    // the SSID, since AnswersDirectedProbe has already decided.
    if (!named && !(wildcard && !bss_.hidden) && !bss_.directedProbesOnly) return;
    Put(ProbeResponseFrame(Live(), m->a2, NowUs(), NextSequence()));
    ++responses_;
}

}  // namespace sim
