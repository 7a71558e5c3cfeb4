// The firmware's multi-channel schedule: when it runs two links on
// different channels (a station connected to an access point, and a BSS it
// beacons for as access point or group owner) and the host holds no channel
// of its own, the radio alternates between the two channels, staying on
// each for the stay time the host gave for its role (the text settings
// "MccStaQuotaTimeInUs", "MccP2pGoQuotaTimeInUs", "MccP2pGcQuotaTimeInUs").
// Leaving a channel it reports the link absent, arriving the other link
// present (event 0x11, unified 0x0A). A data frame for a link whose channel
// the radio is not on waits in the firmware, in order, until the radio comes
// back; beacons of a link away from the radio wait the same way. When the
// air gives frames their airtime, the radio's time on a channel is its stay:
// a data frame whose airtime would run past the stay's end (after the
// frames already on that channel) waits for the next stay there.
//
// Threads: the links come from the command thread under the firmware's
// lock; switches run on the timer's DPC thread; data frames come from the
// engine thread. The air lock (airMutex_) is taken before the firmware's
// lock and covers each frame's hand-over to the air, so that no frame goes
// out on a channel the radio just left; the state lock is taken last.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel/timer.h"
#include "sim/air/air.h"
#include "sim/device/device.h"

namespace sim::fw {

enum class MccRole : uint8_t { Station, GroupOwner, Client };

struct MccLink {
    AirChannel channel;
    MccRole role = MccRole::Station;
    bool operator==(const MccLink&) const = default;
};

// One stay on a channel, for tests.
struct MccDwell {
    int64_t startUs = 0;  // stand-in clock
    uint8_t bssIndex = 0;
    uint8_t channel = 0;
};

class MccSchedule {
  public:
    // report(bss, absent, count) sends the absence or presence event;
    // deliver(frame) hands a data frame to the radio.
    MccSchedule(Device& device, std::function<void(uint8_t, bool, uint8_t)> report,
                std::function<void(TxFrame&&)> deliver);
    ~MccSchedule();  // cancels the timer
    MccSchedule(const MccSchedule&) = delete;
    MccSchedule& operator=(const MccSchedule&) = delete;

    void AttachAir(Air* air);
    // The links the firmware runs, by BSS index (firmware lock held).
    void SetLinks(std::map<uint8_t, MccLink> links);
    // The host holds a channel (a channel request was granted) or released it.
    void SetHostHold(bool held);
    // A chip-configuration text line; stay-time lines are taken.
    void TakeText(const std::string& line);
    // Scans take the radio: the schedule waits for them.
    void SetScanning(std::function<bool()> scanning);

    bool Running() const { return running_.load(); }
    // A data frame of the BSS (0xFF: none known): handed on now, or kept
    // until the radio is on the BSS's channel.
    void Transmit(TxFrame&& frame, uint8_t bssIndex);
    // Whether a frame on the channel may go on the air now.
    bool OnChannel(const AirChannel& channel) const;

    // For tests: the stays so far, the stay time per role (µs), frames that
    // waited, absence and presence reports sent.
    std::vector<MccDwell> Dwells() const;
    void ClearDwells();
    uint32_t StayTimeUs(MccRole role) const;
    uint64_t FramesHeld() const { return held_.load(); }
    uint64_t Reports() const { return reports_.load(); }
    void Reset();

  private:
    static void OnTimer(void* context);
    void Step();
    void ArmLocked(int64_t at);
    bool ShouldRunLocked() const;
    // The air's time (µs) once the frame would be sent after `freeUs`, if it
    // ends within the stay (or starts it: a frame longer than a stay still
    // goes); none when it must wait. Airtime off: always `freeUs`.
    std::optional<uint64_t> FitsStayLocked(const TxFrame& frame, uint64_t freeUs) const;

    Device& device_;
    const std::function<void(uint8_t, bool, uint8_t)> report_;
    const std::function<void(TxFrame&&)> deliver_;

    std::mutex airMutex_;  // before the firmware's lock; each frame's hand-over
    // The frames that wait, per BSS, oldest first (air lock).
    std::map<uint8_t, std::deque<TxFrame>> waiting_;

    mutable std::mutex mutex_;  // the state below, taken last
    Air* air_ = nullptr;
    std::map<uint8_t, MccLink> links_;
    bool hostHold_ = true;  // until the host lets a channel go
    std::map<MccRole, uint32_t> stayUs_;
    std::function<bool()> scanning_;
    std::optional<uint8_t> current_;  // the BSS whose channel the radio is on
    AirChannel currentChannel_{};
    int64_t stayStartUs_ = 0;  // the current stay (stand-in clock, µs)
    int64_t stayEndUs_ = 0;
    std::map<uint8_t, bool> absent_;
    std::map<uint8_t, uint8_t> counts_;
    std::vector<MccDwell> dwells_;
    os::KTimer timer_;
    bool timerUsed_ = false;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> held_{0};
    std::atomic<uint64_t> reports_{0};
};

}  // namespace sim::fw
