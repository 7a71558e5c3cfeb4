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

// The chip, then its interrupt, the stand-in's DPCs and work items, every
// driver thread (each idle once it waits with no work signalled) and the MLME
// queue; at least twice, and until a pass finds the driver idle at the first
// look, since what one part finishes may hand another work after it was seen
// quiet. adapter may be null (not opened). Bounded in real time by limit;
// false when something stayed busy.
bool SettleDriver(sim::Device& device, AdapterContext* adapter,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qvosim
