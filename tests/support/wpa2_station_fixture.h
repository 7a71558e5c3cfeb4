// A station port connected to a simulated WPA2-PSK access point on an opened
// adapter of either register generation, as the OS connects it: scan, join,
// authentication and association, the AP's 4-way handshake answered by the
// OS's supplicant over the driver's data path, and the keys installed. The
// end-to-end suites of a connected station build on it; a suite can shape
// the AP (ShapeBss) and its channel (channel_) before SetUp.
#pragma once
#include <string>

#include "tests/support/station_air_world.h"

namespace simtest::wpa2 {

using simtest::WaitFor;
using namespace os::wdi;

constexpr char kSsid[] = "wpa2lab";
constexpr char kPassphrase[] = "correct horse battery";
constexpr sim::Mac kBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x21};
constexpr sim::Mac kServer = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x99};  // behind the AP
using simtest::kEtherTypeTest;

inline std::vector<uint8_t> Payload(uint32_t i, size_t n) { return simtest::TestPayload(i, n); }

class Wpa2StationFixture : public simtest::StationAirWorld<uint16_t> {
  protected:
    void SetUp() override {
        StationAirWorld::SetUp();
        if (HasFatalFailure()) return;
        sim::BssDescription bss = Bss(kBssid, kSsid, sim::ApSecurity::Wpa2Psk);
        ShapeBss(bss);
        ap_ = MakeWpa2Ap(bss, kPassphrase);
        ASSERT_FALSE(HasFailure());
        supplicant_ = MakeSupplicantFor(*ap_, kSsid, kPassphrase);
        eapol_ = std::make_unique<simtest::OsEapolSide>(host_, *tx_, *supplicant_, sta_, kBssid);
    }
    // What a suite changes of the AP before it starts.
    virtual void ShapeBss(sim::BssDescription&) {}

    // Association, the AP's 4-way handshake and the keys in the firmware.
    void ConnectAndHandshake() {
        ConnectRetryingOnce(kSsid, 7);
        if (HasFatalFailure()) return;
        Handshake();
    }
};

}  // namespace simtest::wpa2
