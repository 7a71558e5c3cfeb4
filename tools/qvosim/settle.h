// Waiting for a simulated adapter and its driver to run out of work after a
// step of the virtual clock, so that a loaded machine sees the same order of
// events as an idle one.
#pragma once
#include <chrono>

struct AdapterContext;
namespace sim {
class Device;
}

namespace qvosim {

// The chip, then its interrupt and DPC, then the receive threads the DPC
// hands the rings' frames to, then the MLME thread they hand management
// frames to; twice, since what a receive pass hands the MLME may arrive after
// a first look found everything quiet. adapter may be null (not opened).
// Each wait is bounded in real time; false when something stayed busy.
bool SettleDriver(sim::Device& device, AdapterContext* adapter,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qvosim
