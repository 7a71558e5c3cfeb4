// A Wi-Fi Direct group owner's notice of absence as the simulated owner
// keeps it: the schedule on the air's clock, whether the owner is away at a
// time, when it is back, and the P2P element that announces the schedule in
// its beacons and probe responses.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

struct OwnerAbsence {
    uint8_t index = 0;
    uint8_t ctWindowOppPs = 0;  // bit 7 opportunistic power save, bits 0-6 CTWindow
    uint8_t count = 255;        // absences in the schedule; 255: for ever
    uint32_t durationUs = 0;
    uint32_t intervalUs = 0;
    uint64_t startUs = 0;  // the first absence, on the air's clock (the owner's TSF)
};

// Whether the owner is away at `us`: within one of the schedule's absences.
bool OwnerAbsentAt(const OwnerAbsence& noa, uint64_t us);
// The end of the absence that holds `us`; `us` itself when the owner is there.
uint64_t OwnerPresentFrom(const OwnerAbsence& noa, uint64_t us);
// The P2P element of the owner's beacons: its Group Capability attribute and
// a NoA attribute with the one descriptor (the start time's low 32 bits).
std::vector<uint8_t> OwnerNoaElement(const OwnerAbsence& noa);

}  // namespace sim
