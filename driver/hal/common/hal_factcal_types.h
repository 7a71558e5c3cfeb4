// The factory-calibration cache: up to ten calibration records the firmware
// handed over, kept for the next firmware start and across restarts in the
// run-time data file. One cache per adapter.
#pragma once
#include <cstdint>

inline constexpr uint32_t FACTCAL_RECORD_COUNT = 10;
inline constexpr uint32_t FACTCAL_HEADER_ITEMS = 100;
inline constexpr uint32_t FACTCAL_ITEM_BYTES = 16;
inline constexpr uint32_t FACTCAL_HEADER_BYTES = FACTCAL_HEADER_ITEMS * FACTCAL_ITEM_BYTES;
inline constexpr uint32_t FACTCAL_DATA_BYTES = 2300;
inline constexpr uint32_t FACTCAL_PIECE_BYTES = 1400;
// A header piece from the firmware contributes at most this much.
inline constexpr uint32_t FACTCAL_EVENT_HEADER_COPY = 400;
inline constexpr uint32_t FACTCAL_ITEM14_BYTES = 20;
inline constexpr uint32_t FACTCAL_BUILD_DATE_BYTES = 15;
inline constexpr uint32_t FACTCAL_FILE_VERSION = 3;
inline constexpr uint8_t FACTCAL_NO_RECORD = 255;

// State byte 0.
inline constexpr uint8_t FACTCAL_STATE0_RESTORED = 1;
inline constexpr uint8_t FACTCAL_STATE0_COLLECTED = 2;
inline constexpr uint8_t FACTCAL_STATE0_SHORT = 99;
// State byte 1.
inline constexpr uint8_t FACTCAL_STATE1_REFUSED = 0;
inline constexpr uint8_t FACTCAL_STATE1_RESTORED = 1;
inline constexpr uint8_t FACTCAL_STATE1_WANTED = 2;
inline constexpr uint8_t FACTCAL_STATE1_STARTED = 3;
inline constexpr uint8_t FACTCAL_STATE1_COLLECTED = 4;
inline constexpr uint8_t FACTCAL_STATE1_WRITING = 5;

struct FactCalRecord {
    uint8_t Type = 0;  // 0 or 1
    uint32_t Key = 0;
    uint8_t ItemCount = 0;  // 16-byte items in Header
    uint8_t Valid = 0;      // 1 once the last piece arrived
    // A piece that did not fit spoilt the record: later pieces are dropped
    // and the last one does not make it valid.
    uint8_t Spoilt = 0;
    uint8_t Header[FACTCAL_HEADER_BYTES] = {};
    uint32_t DataLength = 0;
    uint8_t Data[FACTCAL_DATA_BYTES] = {};
};

struct FactCalCache {
    uint8_t WriteIndex = 0;
    uint32_t CollectedCount = 0;
    FactCalRecord Records[FACTCAL_RECORD_COUNT];
    uint8_t State0 = 0;
    uint8_t State1 = 0;
    uint64_t FileTime = 0;
    uint64_t StateTime = 0;
    uint8_t MacAddress[6] = {};
    uint32_t ChipId = 0;
    uint32_t Version = 0;
    uint8_t Item14[FACTCAL_ITEM14_BYTES] = {};
    uint8_t BuildDate[FACTCAL_BUILD_DATE_BYTES] = {};
};
