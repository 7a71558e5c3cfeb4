// The access point's side of target wake time: it answers a station's TWT
// setup request (accept, reject, or an alternate or dictated schedule of its
// own), takes the station's teardown and information frames, sends its own
// teardown, and keeps its view of every agreement. Frames are read and built
// from the standard's layouts with the simulator's own code (category 22,
// unprotected S1G: setup 6, teardown 7, information 11; the individual TWT
// element 216).
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/mgmt_frames.h"

namespace sim {

class AccessPoint;

enum class TwtAnswer : uint8_t { Accept, Reject, Alternate, Dictate, Silent };

// One individual TWT schedule as the element carries it.
struct TwtSchedule {
    uint8_t setupCommand = 0;
    bool request = false;
    bool trigger = false;
    bool implicit = true;
    bool announced = true;  // flow type 0
    bool protection = false;
    uint8_t flowId = 0;
    uint8_t exponent = 0;
    uint16_t mantissa = 0;
    uint64_t targetWakeTime = 0;
    uint8_t duration = 0;  // 256 µs units
};

struct ApTwtConfig {
    TwtAnswer answer = TwtAnswer::Accept;
    // Alternate and dictate offer this schedule (its flow and setup command
    // are the request's and the answer's); a later request that asks for it
    // exactly is accepted.
    TwtSchedule offer{0, false, false, true, true, false, 0, 12, 256, 0, 64};
    // Answers that a correct station ignores: another dialog token, or a
    // sender address other than the BSSID.
    bool wrongDialogToken = false;
    std::optional<Mac> answerFrom;
};

struct ApTwtAgreement {
    Mac station{};
    TwtSchedule schedule;
    bool suspended = false;
    uint64_t nextTwt = 0;  // of the last resume that named one
};

struct ApTwtLog {
    uint32_t setupRequests = 0;
    uint32_t teardowns = 0;
    uint32_t informations = 0;
    std::vector<uint8_t> lastTokens;  // the setup requests' dialog tokens
    std::vector<TwtSchedule> requests;  // as the station asked
    std::vector<uint8_t> lastInformation;  // body after category and action
    std::vector<std::string> framingErrors;
};

class ApTwt {
  public:
    explicit ApTwt(AccessPoint& ap) : ap_(ap) {}
    void Configure(ApTwtConfig config);
    ApTwtLog Log() const;
    std::vector<ApTwtAgreement> Agreements() const;

    // Takes category 22 action frames addressed to the BSS; false for any
    // other frame.
    bool Hear(const MgmtView& m);
    // The access point ends an agreement: its teardown, and its own view
    // forgets it.
    void SendTeardown(const Mac& to, uint8_t flowId);

    // Element bytes (17) and their reading, for tests and the AP's own use.
    static std::vector<uint8_t> Element(const TwtSchedule& s);
    static std::optional<TwtSchedule> ReadElement(std::span<const uint8_t> element);

  private:
    void HearSetup(const MgmtView& m);
    void HearTeardown(const MgmtView& m);
    void HearInformation(const MgmtView& m);
    void SendAction(const Mac& to, const Mac& from, std::vector<uint8_t> body);

    AccessPoint& ap_;
    mutable std::mutex mutex_;
    ApTwtConfig config_;
    ApTwtLog log_;
    std::vector<ApTwtAgreement> agreements_;
};

}  // namespace sim
