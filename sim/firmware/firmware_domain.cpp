// The running firmware's side of the regulatory domain: every domain the
// host sends is kept, and the last one's channels are the scan engine's.
#include "sim/firmware/firmware.h"

namespace sim::fw {

void Firmware::TakeDomainLocked(const Command& c) {
    if (!IsDomainCommand(c)) return;
    std::string why;
    std::optional<DomainRecord> domain = DecodeDomain(c, &why);
    if (!domain.has_value()) {
        errors_.Add(ErrorKind::Malformed, c.id, why);
        return;
    }
    scan_.SetDomain(domain->channels);
    domains_.push_back(std::move(*domain));
}

std::vector<DomainRecord> Firmware::Domains() const {
    std::lock_guard lock(mutex_);
    return domains_;
}

void Firmware::ClearDomains() {
    std::lock_guard lock(mutex_);
    domains_.clear();
}

}  // namespace sim::fw
