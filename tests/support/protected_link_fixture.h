// The station world of the protected-link suites (WPA2, WPA3): the test's
// parameter names the chip and, for suites that run a table of cases, the
// case; the suite puts its access point on the air at bssid_ and connects.
#pragma once
#include <string>

#include "tests/support/station_air_world.h"

namespace simtest {

inline constexpr sim::Mac kLinkServer = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x99};  // behind the AP

// The chip (a PCI device id) and, for suites that run a table of cases,
// the case's index.
struct LinkParam {
    uint16_t chip = 0;
    size_t variant = 0;
};
inline std::string ChipName(uint16_t chip) { return chip == 0x3A45 ? "Kestrel" : "Wren"; }
// The older generation in the legacy format, Kestrel in the unified one.
inline auto BothGenerations() {
    return ::testing::Values(LinkParam{0x3A43}, LinkParam{0x3A45});
}

class ProtectedLinkFixture : public StationAirWorld<LinkParam> {
  protected:
    // The AP's BSS on the world's channel.
    sim::BssDescription Bss(const char* ssid, sim::ApSecurity security) const {
        return StationAirWorld::Bss(bssid_, ssid, security);
    }

    sim::Mac bssid_ = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x21};
};

}  // namespace simtest
