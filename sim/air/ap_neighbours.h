// 6 GHz neighbours in the simulated radio world: the reduced neighbour
// report element that access points on 2.4 and 5 GHz put into their
// beacons and probe responses (BssDescription::extraElements), the short
// SSID (CRC-32 of the SSID), and the probe filter of a 6 GHz access point
// that answers only directed probes: addressed to its BSSID, naming its
// SSID or carrying its short SSID in a short-SSID list element.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/mgmt_frames.h"

namespace sim {

inline constexpr uint8_t kEidReducedNeighbourReport = 201;
inline constexpr uint8_t kExtShortSsidList = 58;

// The 4-byte short SSID of an SSID (IEEE CRC-32, as the FCS).
uint32_t ShortSsid(std::string_view ssid);

struct RnrNeighbour {
    Mac bssid{};
    std::string ssid;      // for the short SSID
    bool sameSsid = false; // the reporting access point's SSID
};

// One Neighbor AP Information field: every neighbour on one channel, each
// in a TBTT information entry of tbttLength bytes (1, 2 or 5 to 13: the
// target beacon offset, then as the length allows the BSSID, the short
// SSID, the BSS parameters and the 20 MHz power density).
struct RnrField {
    uint8_t opClass = 131;
    uint8_t channel = 0;
    uint8_t tbttLength = 13;
    std::vector<RnrNeighbour> neighbours;  // 1 to 16
};

// The whole element, id and length included; fields that would make it
// longer than 255 bytes are left out.
std::vector<uint8_t> ReducedNeighbourReport(const std::vector<RnrField>& fields);

// The field of one 6 GHz access point.
RnrField NeighbourField(const BssDescription& sixGhz, uint8_t tbttLength, bool sameSsid);

// Whether an access point of directedProbesOnly answers this probe request.
bool AnswersDirectedProbe(const BssDescription& bss, const MgmtView& probe);

}  // namespace sim
