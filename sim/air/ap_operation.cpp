// Changes of a running access point's operation: its width, its HT
// protection, its EDCA parameter set, its 6 GHz power type and a channel
// switch it announces and then makes.
#include "sim/air/access_point.h"

namespace sim {

void AccessPoint::NarrowTo20(bool narrowed) {
    std::lock_guard lock(mutex_);
    live_.narrowedTo20 = narrowed;
}

// Keeps the low two bits, so 5 is stored as 1.
void AccessPoint::SetHtProtection(uint8_t mode) {
    std::lock_guard lock(mutex_);
    live_.htProtection = static_cast<uint8_t>(mode & 3);
}

void AccessPoint::SetEdcaSetCount(uint8_t count) {
    std::lock_guard lock(mutex_);
    live_.edcaSetCount = static_cast<uint8_t>(count & 0x0F);
}

void AccessPoint::SetSixGhzRegulatoryInfo(uint8_t info) {
    std::lock_guard lock(mutex_);
    live_.sixGhzRegulatoryInfo = static_cast<uint8_t>(info & 7);
}

// Replaces a switch still pending. Nothing moves here; BeaconDescription counts down and makes the
// change.
void AccessPoint::AnnounceChannelSwitch(uint8_t channel, uint8_t count) {
    std::lock_guard lock(mutex_);
    live_.channelSwitch = BssDescription::ChannelSwitch{channel, count};
}

// The P2P element is added to the copy, not to live_, so repeated calls do not pile it up. Unlike
// BeaconDescription, this leaves the switch countdown alone.
BssDescription AccessPoint::Live() const {
    std::lock_guard lock(mutex_);
    BssDescription now = live_;
    if (absence_.has_value()) {
        const auto p2p = OwnerNoaElement(*absence_);
        now.extraElements.insert(now.extraElements.end(), p2p.begin(), p2p.end());
    }
    return now;
}

AirChannel AccessPoint::Channel() const {
    std::lock_guard lock(mutex_);
    return live_.channel;
}

// Call once per beacon, since each call advances the countdown. With count 2, two beacons announce
// 2 and 1, and the third call moves to the new channel and drops the announcement. Count 0 moves
// on the next call.
BssDescription AccessPoint::BeaconDescription() {
    BssDescription now;
    bool moved = false;
    {
        std::lock_guard lock(mutex_);
        if (live_.channelSwitch.has_value() && live_.channelSwitch->count == 0) {
            live_.channel = MakeChannel(live_.channel.band, live_.channelSwitch->channel,
                                        live_.channel.widthMhz);
            live_.channelSwitch.reset();
            moved = true;
        }
        now = live_;
        if (absence_.has_value()) {
            const auto p2p = OwnerNoaElement(*absence_);
            now.extraElements.insert(now.extraElements.end(), p2p.begin(), p2p.end());
        }
        // The count the next beacon announces.
        if (live_.channelSwitch.has_value()) --live_.channelSwitch->count;
    }
    // Runs after mutex_ is released, with the channel taken from the copy.
    if (moved) air_.Tune(this, now.channel);
    return now;
}

}  // namespace sim
