// Entry points of the WDI front end that the adapter core calls.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"

#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndis6/n6indicate.h"

inline constexpr uint32_t WDI_TX_PAUSE_REASON_RECOVERY = 3;
inline constexpr uint32_t WDI_ROAM_REASON_AFTER_RESET = 10;
// Frames the OS still holds (tests may install a count).
using RxFramesHeldFn = uint32_t (*)(AdapterContext* adapter);
inline RxFramesHeldFn gRxFramesHeldByOs = nullptr;
inline uint32_t PlatformRxFramesHeldByOs(AdapterContext* adapter) {
    return gRxFramesHeldByOs != nullptr ? gRxFramesHeldByOs(adapter)
                                        : N6PlatformRxFramesHeldByOs(adapter);
}
