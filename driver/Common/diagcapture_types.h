// State of the diagnostic capture files: the firmware core dump and the ICS
// and CSI capture logs in the drivers directory.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

namespace os {
struct FileObject;
}

inline constexpr uint32_t ICS_LOG_SWITCH_COUNT = 3;

struct DiagCaptureRegion {
    // Core dump: the event handlers keep the dump's progress; the control
    // thread owns the file.
    os::FileObject* CoreDumpFile = nullptr;
    uint8_t CoreDumpOpen = 0;
    std::atomic<uint8_t> CoreDumpInProgress{0};
    std::atomic<uint8_t> CoreDumpHeaderPending{0};
    std::atomic<uint8_t> CoreDumpBt{0};
    std::atomic<uint32_t> CoreDumpBytes{0};
    uint8_t EnableBtCoredumpExport = 1;
    PlatformTimer CoreDumpTimer;  // wlanMcuCorDumpTimer: closes the dump after a quiet 500 ms

    // ICS and CSI capture logs.
    os::FileObject* IcsLogFile = nullptr;
    uint8_t IcsLogOpen = 0;
    uint8_t IcsLogSwitch[ICS_LOG_SWITCH_COUNT] = {};
    os::FileObject* CsiLogFile = nullptr;
    uint8_t CsiLogOpen = 0;
};
