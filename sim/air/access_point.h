// A small simulated access point on the medium: it beacons on the stand-in
// clock at its beacon interval and answers probe requests on its channel
// (a wildcard probe or one naming its SSID; a hidden BSS beacons with an
// empty SSID and answers only a probe that names it). Its frames are built
// by the simulator's own builders (mgmt_frames). Association and the rest
// of a BSS's life come later.
//
// Threads: beacons go out from the timer's DPC; probe responses on the
// thread that sent the probe request (the scanning radio's). The access
// point holds no lock while it puts a frame on the air.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "os/kernel/timer.h"
#include "sim/air/air.h"
#include "sim/air/ap_sae.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

class AccessPoint final : public AirListener {
  public:
    // Tunes to its channel; beaconing starts with Start().
    AccessPoint(Air& air, BssDescription bss);
    ~AccessPoint();  // stops beaconing and leaves the air
    AccessPoint(const AccessPoint&) = delete;
    AccessPoint& operator=(const AccessPoint&) = delete;

    // The first beacon goes out now, the next ones every beacon interval
    // (1,024 µs time units) after it.
    void Start();
    void Stop();

    const BssDescription& Bss() const { return bss_; }
    uint64_t BeaconsSent() const { return beacons_.load(); }
    uint64_t ProbeResponsesSent() const { return responses_.load(); }

    void Hear(const AirFrame& frame) override;

    // SAE authentication, SA Query and the teardown frames (ap_sae).
    ApSae& Sae() { return *sae_; }

  private:
    friend class ApSae;
    static void OnTimer(void* context);
    void SendBeacon();
    void Put(std::vector<uint8_t> mpdu);
    uint16_t NextSequence();
    static uint64_t NowUs();

    Air& air_;
    const BssDescription bss_;
    std::mutex mutex_;  // timer state and sequence number
    os::KTimer timer_;
    bool running_ = false;
    bool timerUsed_ = false;
    int64_t next_ = 0;  // due time of the next beacon
    uint16_t sequence_ = 0;
    std::atomic<uint64_t> beacons_{0};
    std::atomic<uint64_t> responses_{0};
    std::unique_ptr<ApSae> sae_;
};

}  // namespace sim
