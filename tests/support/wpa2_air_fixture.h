// The station world on a radio world the test fills with WPA2 access
// points of its own (roaming has two): the test's parameter is the chip.
#pragma once
#include <memory>
#include <string>

#include "tests/support/station_air_world.h"

namespace simtest {

class Wpa2AirFixture : public StationAirWorld<uint16_t> {
  protected:
    // A started WPA2-PSK access point of the SSID.
    std::unique_ptr<sim::AccessPoint> MakeWpa2Ap(const sim::Mac& bssid, const std::string& ssid,
                                                 const sim::AirChannel& channel,
                                                 const std::string& passphrase) {
        sim::BssDescription bss = Bss(bssid, ssid, sim::ApSecurity::Wpa2Psk);
        bss.channel = channel;
        return StationAirWorld::MakeWpa2Ap(bss, passphrase);
    }
};

}  // namespace simtest
