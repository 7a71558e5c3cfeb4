// Faults of the simulated access point on request: probe requests ignored,
// the BSS gone, authentication and association refused.
#include <vector>

#include "sim/air/access_point.h"

namespace sim {
namespace {

constexpr uint8_t kSubtypeAssocReq = 0;
constexpr uint8_t kSubtypeAssocRsp = 1;
constexpr uint8_t kSubtypeReassocReq = 2;
constexpr uint8_t kSubtypeReassocRsp = 3;

void PutMac(std::vector<uint8_t>& out, const Mac& mac) { out.insert(out.end(), mac.begin(), mac.end()); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Both the transmitter and the BSSID address are the access point's. Unlike a bare counter value,
// the stored field has the number shifted past the four fragment bits.
std::vector<uint8_t> Header(uint8_t subtype, const Mac& to, const Mac& bssid, uint16_t seq) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4), 0, 0, 0};
    PutMac(f, to);
    PutMac(f, bssid);
    PutMac(f, bssid);
    Put16(f, static_cast<uint16_t>(seq << 4));
    return f;
}

}  // namespace

void AccessPoint::IgnoreProbes(bool ignore) { ignoreProbes_.store(ignore); }

void AccessPoint::Vanish() {
    // Set before Stop so that frames arriving while it runs are already swallowed by HearFault;
    // Reappear likewise clears it before Start.
    vanished_.store(true);
    Stop();
}

void AccessPoint::Reappear() {
    vanished_.store(false);
    Start();
}

// Status 0 switches refusing off, as HearFault takes it to mean no refusal.
void AccessPoint::Refuse(uint16_t status) { refuse_.store(status); }

// True means the frame is used up here; false lets normal handling go on. A vanished BSS swallows
// every frame, whatever its type.
bool AccessPoint::HearFault(const AirFrame& frame) {
    if (vanished_.load()) return true;
    const std::optional<MgmtView> m = ReadMgmt(frame.mpdu);
    if (!m.has_value()) return false;
    // Decided before the refusal, so refusing stations does not stop probe requests from being
    // answered.
    if (m->subtype == kSubtypeProbeReq) return ignoreProbes_.load();
    // Read once, so the test below and the answer use the same status even if Refuse runs
    // meanwhile.
    const uint16_t status = refuse_.load();
    if (status == 0 || m->a1 != bss_.bssid || (m->a2[0] & 1) != 0) return false;
    std::vector<uint8_t> answer;
    if (m->subtype == kSubtypeAuth) {
        // Same algorithm, sequence 2, the refusal.
        if (m->body.size() < 6) return true;
        answer = Header(kSubtypeAuth, m->a2, bss_.bssid, NextSequence());
        answer.push_back(m->body[0]);
        answer.push_back(m->body[1]);
        Put16(answer, 2);
        Put16(answer, status);
    } else if (m->subtype == kSubtypeAssocReq || m->subtype == kSubtypeReassocReq) {
        const uint8_t reply = m->subtype == kSubtypeAssocReq ? kSubtypeAssocRsp : kSubtypeReassocRsp;
        answer = Header(reply, m->a2, bss_.bssid, NextSequence());
        Put16(answer, 0x0001);  // capability: an ESS
        Put16(answer, status);
        Put16(answer, 0);  // no association id
    } else {
        // Other management frames, such as a deauthentication, are handled normally while
        // refusing.
        return false;
    }
    Put(std::move(answer));
    // Counts only refusals handed to Put; an authentication frame that is too short is swallowed
    // above without being counted.
    ++refusals_;
    return true;
}

}  // namespace sim
