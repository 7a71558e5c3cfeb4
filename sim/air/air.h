// The simulated medium: radios tune to a channel and hear every frame sent
// on it, with a signal level per sender and receiver; every frame sent goes
// to the capture, which writes pcap with a radiotap header (linktype 127:
// channel frequency, rate, signal). A receiving peer records what it heard.
// A sender's link can be made lossy: a set share of its unicast data frames
// is lost on the way (nobody hears it; the capture keeps it, marked with a
// bad FCS), so that the sender's retries can be seen and counted.
//
// Airtime (off unless switched on): each frame then takes its time on its
// channel, preamble and symbols at its rate, one frame after the other per
// channel; it goes on the air once the channel is free and reaches its
// hearers (the radios tuned there by then) when the virtual clock passes its
// end. Off, a frame is heard at once, as tests that step the world by hand
// need.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/kernel/timer.h"
#include "sim/air/air_frame.h"

namespace sim {

class Air {
public:
    static constexpr int8_t kDefaultSignalDbm = -50;

    Air();
    // Frames still on the air are dropped; a delivery in progress ends first.
    ~Air();
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    // Tunes a radio (not owned) to a channel; tuning again moves it.
    void Tune(AirListener* radio, const AirChannel& channel);
    // Takes the radio off the air. Returns once no other thread is still
    // handing it a frame, so the radio may be destroyed right after.
    void Detach(AirListener* radio);
    // The channel a radio is tuned to, if it is.
    std::optional<AirChannel> ChannelOf(const AirListener* radio) const;
    // The level a receiver hears a sender at (kDefaultSignalDbm when unset).
    void SetSignal(const void* sender, const AirListener* receiver, int8_t dbm);
    // Where timeUs of a sent frame comes from (the stand-in clock), unless
    // the sender set it.
    void SetClock(std::function<uint64_t()> nowUs);

    // Makes the sender's link lossy: perMille of its unicast data frames
    // (0 to 1000) are lost, drawn from a generator seeded with seed, so
    // that the same seed loses the same frames. 0 makes the link clean.
    void SetLoss(const void* sender, uint32_t perMille, uint64_t seed = 1);

    // The sender's rate control: its unicast data frames go at the highest
    // rate the link to the receiver carries, read from the level the
    // receiver hears it at plus the gain of the antenna the receiver
    // decodes with (the rate the sender's own rate control would settle
    // on). A null receiver turns it off.
    void SetRateControl(const void* sender, const AirListener* receiver,
                        std::function<int()> receiverGainDb = {});
    // The rate such a link carries at a level on a band: CCK on 2.4 GHz,
    // OFDM elsewhere.
    static AirRate LinkRate(int dbm, AirBand band);

    // Airtime on: frames take their time on their channel and are heard at
    // its end, on the stand-in clock. Switched off, frames still on the air
    // are heard at once.
    void SetAirtime(bool on);
    bool Airtime() const;
    // A frame's time on the air at a rate: preamble and training fields, then
    // the MPDU with its FCS (and the service and tail bits) in whole symbols.
    static uint64_t AirtimeUs(const AirRate& rate, size_t mpduBytes);
    // The rate of a single-stream HT link at the MCS index (20 MHz, long
    // guard interval).
    static AirRate HtRate(uint8_t mcs);
    // The stand-in clock's time from which the channel is free (airtime
    // on: after the last frame put on it; otherwise now), microseconds
    // since the virtual epoch.
    uint64_t ChannelFreeUs(const AirChannel& channel) const;

    // What became of a frame put on the air.
    struct Delivery {
        size_t heard = 0;   // radios that heard it
        bool lost = false;  // the lossy link lost it: nobody heard it
    };
    // Puts the frame on its channel: every radio tuned there other than the
    // sender hears it, outside the medium's lock, unless the sender's lossy
    // link loses it. With airtime on it is heard at its end (`heard` counts
    // the radios tuned there now).
    Delivery Transmit(AirFrame frame, const void* sender = nullptr);
    // The same; returns the number of radios that heard it.
    size_t Send(AirFrame frame, const void* sender = nullptr) {
        return Transmit(std::move(frame), sender).heard;
    }

    std::vector<AirFrame> Captured() const;
    // The frames captured from index `first` on (a reader that follows the
    // capture as it grows).
    std::vector<AirFrame> CapturedSince(size_t first) const;
    size_t CapturedCount() const;
    void ClearCapture();
    // Writes the capture as pcap with radiotap headers; false on an I/O error.
    bool WritePcap(const std::string& path) const;

private:
    // Hands the frame to the radios tuned to its channel, outside the lock.
    size_t Deliver(const AirFrame& frame, const void* sender);
    // Each hearer gets its copy at its level (those detached meanwhile none).
    void HandOver(const AirFrame& frame,
                  const std::vector<std::pair<AirListener*, int8_t>>& hearers);
    static void OnAirtimeTimer(void* context);
    void ArmLocked();
    uint64_t NowUsLocked() const;

    mutable std::mutex mutex_;
    std::map<AirListener*, AirChannel> radios_;
    // Deliveries under way per radio, outside the lock.
    std::map<AirListener*, uint32_t> delivering_;
    std::condition_variable delivered_;
    std::map<std::pair<const void*, const AirListener*>, int8_t> signals_;
    struct Loss {
        uint32_t perMille = 0;
        uint64_t state = 1;  // the generator's state
    };
    std::map<const void*, Loss> losses_;
    struct RateControl {
        const AirListener* receiver = nullptr;
        std::function<int()> gainDb;
    };
    std::map<const void*, RateControl> rateControl_;
    std::function<uint64_t()> nowUs_;
    std::vector<AirFrame> captured_;
    // Airtime: per channel (centre frequency) the end of its last frame, and
    // the frames on the air in the order they end.
    bool airtime_ = false;
    std::map<uint16_t, uint64_t> busyUntilUs_;
    struct OnAir {
        uint64_t endUs = 0;
        AirFrame frame;
        const void* sender = nullptr;
    };
    std::vector<OnAir> onAir_;
    bool timerUsed_ = false;
    os::KTimer timer_;
};

// The radiotap header the capture puts before a frame.
std::vector<uint8_t> RadiotapHeader(const AirFrame& frame);
// The whole pcap file of the frames.
std::vector<uint8_t> PcapFile(const std::vector<AirFrame>& frames);

// A radio that records the frames sent to its address (or to a group).
class ReceivingPeer final : public AirListener {
public:
    explicit ReceivingPeer(const uint8_t (&address)[6]);
    void Hear(const AirFrame& frame) override;
    std::vector<AirFrame> Heard() const;
    size_t HeardCount() const;
    const uint8_t* Address() const { return address_; }

private:
    uint8_t address_[6];
    mutable std::mutex mutex_;
    std::vector<AirFrame> heard_;
};

}  // namespace sim
