// The firmware's network-list offload while the host sleeps: from the
// suspend on, with the offload running, the radio visits each listed
// channel (every channel the firmware knows when none is listed) long
// enough to hear a beacon, goes back to where it was, and starts over after
// the offload's period. On each visit it asks by name for the listed
// networks the host marks hidden, whose access points answer only such a
// probe request. A beacon or probe response naming a listed network wakes
// the host: the wake-reason event goes up at once (its code tells the
// host nothing more) and the frame, its receive descriptor marked as the
// offload's match, right after the resume.
#include <algorithm>

#include "os/kernel/clock.h"
#include "sim/air/mgmt_frames.h"
#include "sim/firmware/firmware.h"

namespace sim::fw {

namespace {

// Long enough for a beacon at the usual interval (102.4 ms).
constexpr int64_t kNloDwellMs = 120;
// The period when the host gave none (its first timing value, seconds).
constexpr int64_t kNloDefaultPeriodMs = 1000;
constexpr uint8_t kCodeNloMatch = 9;
// Word 3 of the receive descriptor: the offload matched the frame.
constexpr size_t kRxdWord3 = 12;
constexpr uint32_t kRxdNloMatch = 1u << 19;

int64_t Ticks(int64_t ms) { return ms * os::Clock::kTicksPerMs; }

}  // namespace

std::optional<NloList> Firmware::NloSetUp() const {
    std::lock_guard lock(mutex_);
    return nlo_.List();
}

bool Firmware::NloRunning() const {
    std::lock_guard lock(mutex_);
    return nlo_.Running();
}

uint32_t Firmware::NloListsRefused() const {
    std::lock_guard lock(mutex_);
    return nlo_.Refused();
}

void Firmware::StartNloSweepLocked() {
    if (!nlo_.Running() || !nlo_.List().has_value()) return;
    const NloList& list = *nlo_.List();
    nloSweep_ = NloSweep{};
    nloSweep_.on = true;
    nloSweep_.channels = list.channels;
    if (nloSweep_.channels.empty()) {
        nloSweep_.channels = FirmwareChannels(0, ram_.Startup().capabilities.support6G != 0);
    }
    nloTimerUsed_ = true;
    nloTimer_.Set(os::Clock::SystemTime() + Ticks(1), 0);
}

void Firmware::StopNloSweepLocked(bool goHome) {
    if (!nloSweep_.on) return;
    nloSweep_.on = false;
    nloTimer_.Cancel();
    if (goHome && air_ != nullptr && nloSweep_.home.has_value()) {
        air_->Tune(&device_, *nloSweep_.home);
    }
}

void Firmware::OnNloTimer(void* context) {
    auto* self = static_cast<Firmware*>(context);
    // Tuning only moves the radio in the medium's table: it never waits for
    // a frame under way, so it is done under the lock. Probe requests go on
    // the air after it: an answer comes back through this firmware.
    std::unique_lock lock(self->mutex_);
    NloSweep& s = self->nloSweep_;
    if (!s.on || s.channels.empty()) return;
    Air* air = self->air_;
    if (air != nullptr && !s.homeKnown) {
        s.home = air->ChannelOf(&self->device_);
        s.homeKnown = true;
    }
    if (s.next < s.channels.size()) {
        std::vector<AirFrame> probes;
        if (air != nullptr) {
            const AirChannel channel = ToAirChannel(s.channels[s.next]);
            air->Tune(&self->device_, channel);
            probes = self->NloProbesLocked(channel);
        }
        ++s.next;
        self->nloVisits_.fetch_add(1);
        self->nloTimer_.Set(os::Clock::SystemTime() + Ticks(kNloDwellMs), 0);
        lock.unlock();
        for (AirFrame& f : probes) {
            // The device's own radio must not hear what it sends.
            air->Send(std::move(f), static_cast<const AirListener*>(&self->device_));
        }
        return;
    }
    // The sweep is over: back home until the next one.
    s.next = 0;
    if (air != nullptr && s.home.has_value()) air->Tune(&self->device_, *s.home);
    const uint32_t period = self->nlo_.List().has_value() ? self->nlo_.List()->values[0] : 0;
    const int64_t wait = period != 0 ? int64_t{period} * 1000 : kNloDefaultPeriodMs;
    self->nloTimer_.Set(os::Clock::SystemTime() + Ticks(wait), 0);
}

std::vector<AirFrame> Firmware::NloProbesLocked(const AirChannel& channel) {
    // A hidden network answers only a probe request that names it.
    std::vector<AirFrame> probes;
    if (!nlo_.List().has_value()) return probes;
    const Mac own = device_.Radio().OwnAddress();
    for (const NloNetworkEntry& n : nlo_.List()->networks) {
        if ((n.flags & kNloHiddenFlag) == 0 || n.ssid.empty()) continue;
        nloProbeSequence_ = static_cast<uint16_t>((nloProbeSequence_ + 1) & 0xFFF);
        AirFrame f;
        f.channel = channel;
        f.rate = ManagementRate(channel.band);
        f.mpdu = ProbeRequestFrame(own, kBroadcastMac, n.ssid, channel.band, {},
                                   nloProbeSequence_);
        probes.push_back(std::move(f));
        nloProbes_.fetch_add(1);
    }
    return probes;
}

bool Firmware::HearForNlo(const AirFrame& frame) {
    {
        std::lock_guard lock(mutex_);
        if (!nloSweep_.on || !nlo_.List().has_value()) return false;
        if (NloMatch(*nlo_.List(), frame.mpdu) == nullptr) return false;
        if (!wakeBuffers_.empty()) return true;  // one wake at a time
    }
    std::vector<std::vector<uint8_t>> buffers = device_.Radio().BuildAll(frame);
    for (auto& b : buffers) {
        if (b.size() < kRxdWord3 + 4) continue;
        for (size_t i = 0; i < 4; ++i) b[kRxdWord3 + i] |= static_cast<uint8_t>(kRxdNloMatch >> (8 * i));
    }
    {
        std::lock_guard lock(mutex_);
        if (!nloSweep_.on || !wakeBuffers_.empty()) return true;
        // The radio stays where the network was found.
        StopNloSweepLocked(false);
        wakeBuffers_ = std::move(buffers);
        ++wakes_;
        ++nloWakes_;
    }
    const uint8_t value[4] = {kCodeNloMatch, 0, 0, 0};
    SendWakeReason(value);
    return true;
}

}  // namespace sim::fw
