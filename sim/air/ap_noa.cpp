// The simulated group owner's notice of absence: the schedule's windows and
// the element that announces them.
#include "sim/air/ap_noa.h"

#include "sim/air/access_point.h"

namespace sim {
namespace {

constexpr uint8_t kEidVendor = 221;
constexpr uint8_t kAttrCapability = 2;
constexpr uint8_t kAttrNoa = 12;
constexpr uint8_t kNoaBodyLength = 15;  // index, CTWindow, one 13-byte descriptor
constexpr uint8_t kForEver = 255;

void Le16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The absence (its number from 0) that holds us, if any.
bool AbsenceHolding(const OwnerAbsence& noa, uint64_t us, uint64_t* number) {
    // A zero interval must be turned away here because it divides below.
    if (noa.durationUs == 0 || noa.intervalUs == 0 || us < noa.startUs) return false;
    const uint64_t since = us - noa.startUs;
    const uint64_t k = since / noa.intervalUs;
    // k counts from 0, so a count of 3 allows k = 0, 1 and 2.
    if (noa.count != kForEver && k >= noa.count) return false;
    // The end is exclusive. With start 1000, interval 100000 and duration 20000, time 215000 gives
    // since = 214000, k = 2 and remainder 14000, so the owner is away.
    if (since % noa.intervalUs >= noa.durationUs) return false;
    *number = k;
    return true;
}

}  // namespace

bool OwnerAbsentAt(const OwnerAbsence& noa, uint64_t us) {
    uint64_t k = 0;
    return AbsenceHolding(noa, us, &k);
}

uint64_t OwnerPresentFrom(const OwnerAbsence& noa, uint64_t us) {
    uint64_t k = 0;
    if (!AbsenceHolding(noa, us, &k)) return us;
    // For the same schedule and time this is 1000 + 200000 + 20000 = 221000, the first microsecond
    // after that absence.
    return noa.startUs + k * noa.intervalUs + noa.durationUs;
}

std::vector<uint8_t> OwnerNoaElement(const OwnerAbsence& noa) {
    std::vector<uint8_t> e = {kEidVendor, 0, 0x50, 0x6F, 0x9A, 0x09};
    // Group Capability: device capability, group capability (owner).
    e.push_back(kAttrCapability);
    Le16(e, 2);
    e.push_back(0x25);
    e.push_back(0x09);
    e.push_back(kAttrNoa);
    Le16(e, kNoaBodyLength);
    e.push_back(noa.index);
    e.push_back(noa.ctWindowOppPs);
    e.push_back(noa.count);
    Le32(e, noa.durationUs);
    Le32(e, noa.intervalUs);
    Le32(e, static_cast<uint32_t>(noa.startUs));
    // The length was a placeholder until the attributes were in; 29 bytes in total give 27, as the
    // id and length bytes do not count. Attributes added later must go in before this line.
    e[1] = static_cast<uint8_t>(e.size() - 2);
    return e;
}

// Passing no value ends the notice: AbsentAt is false from then on and the descriptions no longer
// carry the element.
void AccessPoint::AnnounceNoticeOfAbsence(std::optional<OwnerAbsence> noa) {
    std::lock_guard lock(mutex_);
    absence_ = noa;
}

bool AccessPoint::AbsentAt(uint64_t airUs) const {
    std::lock_guard lock(mutex_);
    return absence_.has_value() && OwnerAbsentAt(*absence_, airUs);
}

std::optional<OwnerAbsence> AccessPoint::NoticeOfAbsence() const {
    std::lock_guard lock(mutex_);
    return absence_;
}

}  // namespace sim
