// What the connected-beacon upkeep keeps per port: the count of beacons of
// other networks, the beacon-tracking-only mode, the protection settings it
// follows and the grace count after a channel switch.
#pragma once
#include <cstdint>

// Port flag bits the connected beacons drive.
inline constexpr uint32_t PORT_FLAG_PROTECTION_IN_USE = 0x4;
inline constexpr uint32_t PORT_FLAG_NON_ERP_PROTECTION = 0x2000;

struct PeerBeaconPortRegion {
    uint32_t ForeignBeaconCount = 0;
    uint8_t BeaconCountEnable = 0;
    // A port that only follows one BSS's beacons (no connection).
    uint8_t BeaconTrackOnly = 0;
    uint8_t TrackedBssid[6] = {};
    uint64_t TrackedTime = 0;
    // ERP protection: mode 0 follows the AP, 1 always on, others off; the
    // option byte must be above 3 for a change to apply.
    uint8_t ProtectionMode = 0;
    uint8_t ProtectionOption = 4;
    // The extension channel of a 40 MHz link: 1 above, 3 below, 0 none.
    uint8_t LinkExtChannel = 0;
    // Runs of the station's periodic work, after a switch in place, that
    // keep the beacon-loss clock fresh; a beacon of the BSS clears it.
    uint8_t CsaBeaconLossGrace = 0;
    // Channel switches followed in place (for the diagnostics).
    uint32_t CsaFollowed = 0;
};
