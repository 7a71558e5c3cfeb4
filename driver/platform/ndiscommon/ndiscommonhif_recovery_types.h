// Error-recovery state of the adapter.
#pragma once
#include <cstdint>

struct RecoveryRegion {};
