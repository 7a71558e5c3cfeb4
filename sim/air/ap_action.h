// The access point's action frames, built from the standard's layouts with
// the simulator's own code: it answers a station's neighbour report request
// with its neighbour report response and a GAS initial request with a GAS
// initial response (same dialog token, after a short processing delay on
// the stand-in clock), and on request sends a BSS transition management
// request, a radio-measurement beacon-report request, or any action frame a
// test names (from itself or a stranger's address). Every action frame it
// hears from a station is kept for the test to read.
//
// Threads: frames are heard on the sender's thread; delayed answers go out
// from the timer's DPC; no lock is held while a frame goes on the air.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/air/due_frames.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

class AccessPoint;

inline constexpr uint8_t kCategorySpectrum = 0;
inline constexpr uint8_t kCategoryPublic = 4;
inline constexpr uint8_t kCategoryRadioMeasurement = 5;
inline constexpr uint8_t kCategoryWnm = 10;
inline constexpr uint8_t kCategoryVht = 21;
inline constexpr uint8_t kRmMeasurementRequest = 0;
inline constexpr uint8_t kRmNeighborReportRequest = 4;
inline constexpr uint8_t kRmNeighborReportResponse = 5;
inline constexpr uint8_t kPublicGasInitialRequest = 10;
inline constexpr uint8_t kPublicGasInitialResponse = 11;
inline constexpr uint8_t kWnmBtmRequest = 7;
inline constexpr uint8_t kEidNeighborReport = 52;
inline constexpr uint8_t kEidObssScanParameters = 74;
inline constexpr uint8_t kEidExtCapabilities = 127;

// One neighbour report element's BSS.
struct ApNeighbour {
    Mac bssid{};
    uint8_t opClass = 115;
    uint8_t channel = 36;
};

struct ApActionConfig {
    bool answer = true;           // answers requests at all
    uint32_t answerDelayUs = 2000;
    uint8_t tokenOffset = 0;      // added to the request's token in the answer
    std::vector<ApNeighbour> neighbours;  // the neighbour report's BSSs
};

// A BSS transition management request.
struct ApBtmRequest {
    uint8_t token = 1;
    uint8_t mode = 0x01;  // candidate list included
    uint16_t disassocTimer = 0;
    uint8_t validity = 100;
    std::vector<ApNeighbour> candidates;
};

// The action frame a station sent, as heard (header included).
struct HeardAction {
    Mac from{};
    std::vector<uint8_t> frame;
};

// The standard's element bytes an AP puts in its beacons for 20/40 MHz
// coexistence: extended capabilities with the coexistence management bit,
// and the overlapping BSS scan parameters (seven 16-bit fields).
std::vector<uint8_t> CoexistenceElements(const uint16_t obssFields[7]);
// A neighbour report element.
void PutNeighbourReport(std::vector<uint8_t>& out, const ApNeighbour& n);

class ApActions {
  public:
    explicit ApActions(AccessPoint& ap);
    ~ApActions();  // cancels an answer still waiting

    void SetConfig(ApActionConfig config);
    // An action frame for this BSS: kept, and answered when it is a
    // request the AP serves. False for anything else.
    bool Hear(const MgmtView& m);
    std::vector<HeardAction> Heard() const;
    uint32_t Answers() const;

    void SendBtmRequest(const Mac& to, const ApBtmRequest& request);
    void SendBeaconReportRequest(const Mac& to, uint8_t token, uint8_t channel);
    // Any action frame body (category on) to a station, from `from` (the
    // AP's own BSSID unless given) with the AP's BSSID as address 3.
    void SendAction(const Mac& to, const std::vector<uint8_t>& body, const Mac* from = nullptr);

  private:
    std::vector<uint8_t> Frame(const Mac& to, const Mac& from,
                               const std::vector<uint8_t>& body) const;

    AccessPoint& ap_;
    mutable std::mutex mutex_;  // everything below
    ApActionConfig config_;
    std::vector<HeardAction> heard_;
    uint32_t answers_ = 0;
    DueFrames due_;  // last: gone before what its frames go to
};

}  // namespace sim
