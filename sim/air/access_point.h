// A small simulated access point on the medium: it beacons on the stand-in
// clock at its beacon interval and answers probe requests on its channel
// (a wildcard probe or one naming its SSID; a hidden BSS beacons with an
// empty SSID and answers only a probe that names it). Its frames are built
// by the simulator's own builders (mgmt_frames). It answers authentication
// and (re)association as its ApAuthConfig asks (ap_auth.cpp).
//
// Threads: beacons go out from the timer's DPC; probe responses and the
// answers to authentication and association on the thread that sent the
// request (the station's radio). The access
// point holds no lock while it puts a frame on the air.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <array>
#include <span>

#include "os/kernel/timer.h"
#include "sim/air/air.h"
#include "sim/air/ap_action.h"
#include "sim/air/ap_noa.h"
#include "sim/air/ap_rsn.h"
#include "sim/air/ap_sae.h"
#include "sim/air/ap_twt.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

// How the access point answers authentication and (re)association, and
// what it saw of them (ap_auth.cpp).
struct ApAuthConfig {
    std::vector<uint8_t> wepKey;  // set: shared-key authentication with this key
    uint8_t wepKeyIndex = 0;
    bool fastTransition = false;  // answers fast-transition authentication
    uint16_t authStatus = 0;      // status of the second authentication frame
    uint16_t assocStatus = 0;     // status of an acceptable (re)association request
    uint32_t comebackTu = 0;      // with status 30: the comeback time it gives
    // An OWE BSS's own public key (group 19), sent in its association
    // response. OWE's Diffie-Hellman is the OS's business: the test fixes
    // the keys and the PMK.
    std::vector<uint8_t> owePublicKey = std::vector<uint8_t>(64, 0xD4);
};
struct ApAuthLog {
    uint32_t authFrames = 0;
    uint32_t assocRequests = 0;
    uint32_t dropped = 0;  // frames it could not read
    bool challengeSent = false;
    std::array<uint8_t, 128> challenge{};
    bool challengeMatched = false;  // the third frame decrypted to it
    uint16_t lastAuthStatus = 0xFFFF;
    uint16_t lastAssocStatus = 0xFFFF;
    std::vector<uint8_t> lastAssocRequest;
    std::vector<uint8_t> oweStationKey;  // of the last OWE association request
};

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

    void SetAuthConfig(ApAuthConfig config);
    ApAuthLog AuthLog() const;
    // The authenticator and link ciphers of an RSN BSS (before Start);
    // none until enabled. Its frames go out on the AP's channel.
    ApRsn* EnableRsn(ApRsnConfig config);
    ApRsn* Rsn() { return rsn_.get(); }
    // SAE authentication, SA Query and the teardown frames (ap_sae).
    ApSae& Sae() { return *sae_; }
    // Neighbour reports, GAS, BSS transition and measurement requests
    // (ap_action).
    ApActions& Actions() { return *actions_; }
    // Target wake time agreements with its stations (ap_twt).
    ApTwt& Twt() { return *twt_; }

    // Faults on request (ap_faults.cpp): an access point that ignores probe
    // requests (it still beacons), one that vanishes (no beacons, no
    // answers) until it reappears, and one that refuses authentication and
    // association with a status code (0: no refusal).
    void IgnoreProbes(bool ignore);
    void Vanish();
    void Reappear();
    void Refuse(uint16_t status);
    uint16_t RefusalStatus() const { return refuse_.load(); }
    uint64_t RefusalsSent() const { return refusals_.load(); }

    // Changes of the running BSS's operation (ap_operation.cpp); the next
    // beacon and probe response carry them. Bss() keeps what the BSS
    // started with; Live() is what it announces now.
    void NarrowTo20(bool narrowed);
    void SetHtProtection(uint8_t mode);
    void SetEdcaSetCount(uint8_t count);
    // The regulatory information (power type) its 6 GHz operation announces.
    void SetSixGhzRegulatoryInfo(uint8_t info);
    // Beacons announce the switch with the count going down by one per
    // beacon; once it reaches 0 the BSS moves (same band and width) and
    // beacons there without the announcement.
    void AnnounceChannelSwitch(uint8_t channel, uint8_t count);
    BssDescription Live() const;
    AirChannel Channel() const;

    // A Wi-Fi Direct group owner's notice of absence (ap_noa.cpp): its
    // beacons and probe responses announce the schedule in a P2P element
    // after the BSS's extra elements, and during each absence it neither
    // beacons nor hears (the frames it missed are counted). None: always
    // present.
    void AnnounceNoticeOfAbsence(std::optional<OwnerAbsence> noa);
    std::optional<OwnerAbsence> NoticeOfAbsence() const;
    bool AbsentAt(uint64_t airUs) const;
    uint64_t FramesMissedWhileAbsent() const { return missedAbsent_.load(); }
    // The payloads (after LLC/SNAP) of the unprotected data frames its
    // stations sent it while it runs without RSN, in the order heard.
    std::vector<std::vector<uint8_t>> OpenDataHeard() const;

  private:
    // True when a fault dealt with the frame (dropped or refused).
    bool HearFault(const AirFrame& frame);
    bool HearOpenData(const std::vector<uint8_t>& mpdu);
    friend class ApSae;
    friend class ApActions;
    friend class ApTwt;
    static void OnTimer(void* context);
    void SendBeacon();
    void Put(std::vector<uint8_t> mpdu);
    uint16_t NextSequence();
    static uint64_t NowUs();

    // The next beacon's description, after a due channel switch moved the
    // BSS (then the air is retuned).
    BssDescription BeaconDescription();

    Air& air_;
    const BssDescription bss_;
    mutable std::mutex mutex_;  // timer state, sequence number, live_
    BssDescription live_;
    os::KTimer timer_;
    bool running_ = false;
    bool timerUsed_ = false;
    int64_t next_ = 0;  // due time of the next beacon
    uint16_t sequence_ = 0;
    std::optional<OwnerAbsence> absence_;
    mutable std::mutex openDataMutex_;
    std::vector<std::vector<uint8_t>> openData_;
    std::atomic<uint64_t> missedAbsent_{0};
    std::atomic<uint64_t> beacons_{0};
    std::atomic<uint64_t> responses_{0};

    // Authentication and association (ap_auth.cpp); answers go out with no
    // lock held.
    bool HearAuthAssoc(const MgmtView& m);
    void HearAuth(const MgmtView& m);
    void HearAssoc(const MgmtView& m, bool reassoc);
    uint16_t CheckAssocRequest(std::span<const uint8_t> elements) const;
    mutable std::mutex authMutex_;
    ApAuthConfig auth_;
    ApAuthLog authLog_;
    std::unique_ptr<ApRsn> rsn_;

    std::atomic<bool> ignoreProbes_{false};
    std::atomic<bool> vanished_{false};
    std::atomic<uint16_t> refuse_{0};
    std::atomic<uint64_t> refusals_{0};
    std::unique_ptr<ApSae> sae_;
    std::unique_ptr<ApActions> actions_;
    std::unique_ptr<ApTwt> twt_;
};

}  // namespace sim
