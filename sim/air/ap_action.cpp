/*
 * Turns the action frames a station sends into a record for tests and, where the configuration
 * allows, into delayed answers; it also builds the requests a test tells the access point to send.
 * Hear keeps a copy of each action frame addressed to the BSSID, picks an answer body by category
 * and action, and queues the finished frame in due_, whose callback passes it to the access
 * point's Put. The Send methods skip that queue and call Put directly. mutex_ guards the
 * configuration, the record and the answer count, and is not held during those direct calls.
 */
#include "sim/air/ap_action.h"

#include <algorithm>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "sim/air/access_point.h"

namespace sim {
namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The GAS advertisement protocol element naming ANQP.
constexpr uint8_t kEidAdvertisementProtocol = 108;
constexpr uint8_t kAdvertisementAnqp = 0;
constexpr uint8_t kEidMeasurementRequest = 38;
constexpr uint8_t kMeasurementBeacon = 5;

}  // namespace

std::vector<uint8_t> CoexistenceElements(const uint16_t obssFields[7]) {
    // Extended capabilities: bit 0 is 20/40 BSS coexistence management.
    std::vector<uint8_t> b = {kEidExtCapabilities, 8, 0x01, 0, 0, 0, 0, 0, 0, 0};
    b.push_back(kEidObssScanParameters);
    // Seven fields of two bytes give the length 14; the loop bound and this byte have to change
    // together.
    b.push_back(14);
    for (int i = 0; i < 7; ++i) Put16(b, obssFields[i]);
    return b;
}

void PutNeighbourReport(std::vector<uint8_t>& out, const ApNeighbour& n) {
    out.push_back(kEidNeighborReport);
    // The length 13 is 6 bytes of BSSID, 4 of BSSID information and one each for operating class,
    // channel and PHY type, so a neighbour adds 15 bytes with its id and length.
    out.push_back(13);
    out.insert(out.end(), n.bssid.begin(), n.bssid.end());
    // BSSID information: reachable, same security, key scope.
    out.insert(out.end(), {0x0F, 0x00, 0x00, 0x00});
    out.push_back(n.opClass);
    out.push_back(n.channel);
    out.push_back(9);  // PHY type HT
}

ApActions::ApActions(AccessPoint& ap)
    : ap_(ap), due_([this](std::vector<uint8_t> frame) { ap_.Put(std::move(frame)); }) {}

ApActions::~ApActions() = default;

void ApActions::SetConfig(ApActionConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

std::vector<HeardAction> ApActions::Heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

uint32_t ApActions::Answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

std::vector<uint8_t> ApActions::Frame(const Mac& to, const Mac& from,
                                      const std::vector<uint8_t>& body) const {
    std::vector<uint8_t> f = {static_cast<uint8_t>(kSubtypeAction << 4), 0, 0, 0};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), ap_.bss_.bssid.begin(), ap_.bss_.bssid.end());
    // The low four bits hold the fragment number, left at 0: sequence number 5 is stored as
    // 0x0050.
    Put16(f, static_cast<uint16_t>(ap_.NextSequence() << 4));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// True means the frame was taken, even if no answer follows; false leaves it to the caller. The
// size check covers the category and action bytes read below.
bool ApActions::Hear(const MgmtView& m) {
    if (m.subtype != kSubtypeAction || m.a1 != ap_.bss_.bssid || m.body.size() < 2) return false;
    std::vector<uint8_t> whole = Frame(m.a1, m.a2, {m.body.begin(), m.body.end()});
    const uint8_t category = m.body[0];
    const uint8_t action = m.body[1];
    const uint8_t token = m.body.size() > 2 ? m.body[2] : 0;
    std::vector<uint8_t> answer;
    {
        std::lock_guard lock(mutex_);
        heard_.push_back({m.a2, std::move(whole)});
        // A body of only two bytes has no dialog token to echo, so it is recorded but not
        // answered.
        if (!config_.answer || m.body.size() < 3) return true;
        // The sum wraps at 256: token 250 with offset 10 is answered as 4. Any offset other than 0
        // gives an answer whose token does not match the request.
        const auto answerToken = static_cast<uint8_t>(token + config_.tokenOffset);
        if (category == kCategoryRadioMeasurement && action == kRmNeighborReportRequest) {
            answer = {kCategoryRadioMeasurement, kRmNeighborReportResponse, answerToken};
            for (const ApNeighbour& n : config_.neighbours) PutNeighbourReport(answer, n);
        } else if (category == kCategoryPublic && action == kPublicGasInitialRequest) {
            answer = {kCategoryPublic, kPublicGasInitialResponse, answerToken};
            Put16(answer, 0);  // status: success
            Put16(answer, 0);  // comeback delay
            answer.insert(answer.end(), {kEidAdvertisementProtocol, 2, 0x7F, kAdvertisementAnqp});
            Put16(answer, 0);  // query response length
        } else {
            return true;
        }
    }
    std::vector<uint8_t> frame = Frame(m.a2, ap_.bss_.bssid, answer);
    std::lock_guard lock(mutex_);
    // The clock counts in 100 ns units, hence the factor 10: a delay of 2000 us becomes 20000
    // units.
    const int64_t at = os::Clock::SystemTime() + static_cast<int64_t>(config_.answerDelayUs) * 10;
    due_.Add(at, std::move(frame));
    ++answers_;
    return true;
}


// The mode byte goes out as given and is not derived from the candidate list, so the caller keeps
// the two in step.
void ApActions::SendBtmRequest(const Mac& to, const ApBtmRequest& request) {
    std::vector<uint8_t> body = {kCategoryWnm, kWnmBtmRequest, request.token, request.mode};
    Put16(body, request.disassocTimer);
    body.push_back(request.validity);
    for (const ApNeighbour& n : request.candidates) PutNeighbourReport(body, n);
    SendAction(to, body);
}

// The element length 16 is token, mode and type (3), class and channel (2), interval and duration
// (4), measurement mode (1) and BSSID (6).
void ApActions::SendBeaconReportRequest(const Mac& to, uint8_t token, uint8_t channel) {
    std::vector<uint8_t> body = {kCategoryRadioMeasurement, kRmMeasurementRequest, token};
    Put16(body, 0);  // repetitions
    // Measurement request: token, mode, type beacon; then operating class,
    // channel, randomization interval, duration, mode (active), BSSID.
    body.insert(body.end(), {kEidMeasurementRequest, 16, 1, 0, kMeasurementBeacon, 115, channel});
    Put16(body, 0);
    Put16(body, 50);
    body.push_back(1);
    // The all-ones BSSID is the wildcard, so the request is not limited to one BSS.
    body.insert(body.end(), 6, 0xFF);
    SendAction(to, body);
}

void ApActions::SendAction(const Mac& to, const std::vector<uint8_t>& body, const Mac* from) {
    ap_.Put(Frame(to, from != nullptr ? *from : ap_.bss_.bssid, body));
}

}  // namespace sim
