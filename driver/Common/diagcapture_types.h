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

inline constexpr uint32_t CSI_EVENT_PAYLOAD_MAX = 2500;
inline constexpr uint32_t CSI_SAMPLES_MAX = 512;
inline constexpr uint32_t CSI_SAMPLE_BYTES_MAX = 2 * CSI_SAMPLES_MAX;
inline constexpr uint32_t CSI_LIST_WORDS_MAX = 10;
inline constexpr uint8_t CSI_RECORD_MAGIC = 0xAC;
inline constexpr uint32_t CSI_RECORD_HEAD = 5;  // magic and the u32 length of the entries
inline constexpr uint32_t CSI_TLV_HEAD = 8;     // u32 tag, u32 length
inline constexpr uint32_t CSI_ENTRY_HEAD = 3;   // u8 tag, u16 length

// Settings of the private CSI request, by item number.
inline constexpr uint32_t CSI_SETTING_MODE = 5;     // processing mode: 1 clean, 2 clean and order
inline constexpr uint32_t CSI_SETTING_OPTIONS = 6;  // bit 0 lists (tags 11-13), bit 1 tag 14
inline constexpr uint32_t CSI_SETTING_COUNT = 8;
inline constexpr uint32_t CSI_OPTION_LISTS = 1u << 0;
inline constexpr uint32_t CSI_OPTION_TAG14 = 1u << 1;

// The firmware's TLV tags.
inline constexpr uint32_t CSI_TLV_BANDWIDTH = 1;
inline constexpr uint32_t CSI_TLV_SAMPLE_COUNT = 5;
inline constexpr uint32_t CSI_TLV_I = 6;
inline constexpr uint32_t CSI_TLV_Q = 7;
inline constexpr uint32_t CSI_TLV_OUTPUT_SIZE = 8;
inline constexpr uint32_t CSI_TLV_MAC = 10;
inline constexpr uint32_t CSI_TLV_FORMAT = 12;
inline constexpr uint32_t CSI_TLV_LIST_A = 13;
inline constexpr uint32_t CSI_TLV_LIST_B = 14;
inline constexpr uint32_t CSI_TLV_LAST = 20;
inline constexpr uint32_t CSI_TLV_COUNT = 21;

// The CSI working record: what one event told, as the walk found it.
struct CsiWorkRecord {
    uint32_t Value[CSI_TLV_COUNT] = {};  // u32 values by firmware tag (single-word tags)
    uint32_t SampleCount = 0;            // M
    int16_t I[CSI_SAMPLES_MAX] = {};
    int16_t Q[CSI_SAMPLES_MAX] = {};
    uint8_t Mac[6] = {};
    uint32_t ListA[CSI_LIST_WORDS_MAX] = {};
    uint32_t ListB[CSI_LIST_WORDS_MAX] = {};
    uint32_t ListCount = 0;  // P, from tag 13
    uint8_t Format = 0;      // F: low byte of tag 12
    uint16_t FormatValue = 0;  // G: bits 16-31 of tag 12
    uint8_t Complete = 0;      // tag 20 was seen
};

// The largest record: 512 samples, both lists and tag 14.
inline constexpr uint32_t CSI_RECORD_MAX =
    CSI_RECORD_HEAD + 4 * CSI_SAMPLES_MAX + 57 + 8 * CSI_LIST_WORDS_MAX + 13 + 4 + 31;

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
    uint32_t CsiSettings[CSI_SETTING_COUNT] = {};
    // One event at a time: the receive path hands CSI events over in order.
    CsiWorkRecord CsiWork;
    uint8_t CsiOutput[CSI_RECORD_MAX] = {};
};
