// The factory-calibration cache: pieces the firmware hands over are gathered
// into records, handed back to the firmware at its next start, and kept in
// the run-time data file of the drivers directory for later loads.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The run-time data file, and the older file that bring-up deletes.
inline constexpr char16_t FACTCAL_FILE_PATH[] =
    u"\\SystemRoot\\System32\\drivers\\qvoRunTimeDataWdi.bin";
inline constexpr char16_t FACTCAL_OLD_FILE_PATH[] =
    u"\\SystemRoot\\System32\\drivers\\qvoRunTimeData.bin";
// Largest run-time data file read: ten full records and the fixed items fit well within.
inline constexpr uint32_t FACTCAL_FILE_MAX = 64 * 1024;

// File item tags.
inline constexpr uint8_t FACTCAL_TAG_TIME = 10;
inline constexpr uint8_t FACTCAL_TAG_CHIP_ID = 11;
inline constexpr uint8_t FACTCAL_TAG_MAC = 12;
inline constexpr uint8_t FACTCAL_TAG_VERSION = 13;
inline constexpr uint8_t FACTCAL_TAG_ITEM14 = 14;
inline constexpr uint8_t FACTCAL_TAG_BUILD_DATE = 15;
inline constexpr uint8_t FACTCAL_TAG_END = 255;

// The calibration command (0xED, extended 190) and its payload.
inline constexpr uint8_t FACTCAL_CMD_EXT_ID = 190;
inline constexpr uint8_t FACTCAL_EXT_EVENT = 155;
inline constexpr uint32_t FACTCAL_CMD_BUFFER = 1424;
inline constexpr uint32_t FACTCAL_CMD_DATA_AT = 24;
inline constexpr uint32_t FACTCAL_CMD_CLOSING_LENGTH = 25;
inline constexpr uint8_t FACTCAL_SUB_QUERY = 0;
inline constexpr uint8_t FACTCAL_SUB_DATA = 1;
inline constexpr uint8_t FACTCAL_SUB_USE_FLAG = 3;
// The legacy calibration-data event payload: data at 16, last flag at 1416.
inline constexpr uint32_t FACTCAL_EVENT_DATA_AT = 16;
inline constexpr uint32_t FACTCAL_EVENT_LAST_AT = 1416;

// Internal commands of the control thread.
inline constexpr uint32_t INTERNAL_CMD_FACTCAL_COLLECT = 0x10000045;
inline constexpr uint32_t INTERNAL_CMD_FACTCAL_WRITE = 0x10000046;

// Collection waits this long (100 ns units) after being wanted.
inline constexpr uint64_t FACTCAL_COLLECT_DELAY = 300'009'999;
// A file at least this old (100 ns units) is refused.
inline constexpr uint64_t FACTCAL_FILE_MAX_AGE = 6'048'000'010'000;

void factCalResetCache(AdapterContext* adapter);
bool factCalIdToTypeIndex(uint32_t id, uint8_t* type, uint32_t* key);
// First valid record with that type and key; FACTCAL_NO_RECORD when none.
uint8_t factCalSearchRecord(AdapterContext* adapter, uint8_t type, uint32_t key);
// Stores one piece (kind 0 header, 1 data) of the record being collected.
// data is what the event carries; length is the piece length it claims.
// A piece that claims more than the event carries or than the record has
// room for is refused (STATUS_BUFFER_OVERFLOW) and spoils the record.
NTSTATUS factCalAddData(AdapterContext* adapter, uint32_t kind, uint8_t type, uint32_t key,
                        std::span<const uint8_t> data, uint32_t length, uint8_t last);
// The legacy calibration-data event (extended event 155), from its header on.
void factCalProcessEvent(AdapterContext* adapter, std::span<const uint8_t> event);

NTSTATUS ZqCmdFactCalQuery(AdapterContext* adapter, uint8_t type, uint32_t key);
NTSTATUS ZqCmdFactCalSet(AdapterContext* adapter, uint8_t type, uint32_t key);
NTSTATUS ZqCmdFactCalSendRecord(AdapterContext* adapter, uint8_t type, uint32_t key);
NTSTATUS ZqCmdFactCalUpdateFlag(AdapterContext* adapter, uint32_t flag);

// Parses the run-time data file into the cache (which the caller reset).
// STATUS_SUCCESS only when the walk ended on the end tag; anything that does
// not fit its field or the file gives STATUS_INVALID_IMAGE_FORMAT.
NTSTATUS factCalParseFile(FactCalCache* cache, std::span<const uint8_t> file);
// The file bytes for the cache (valid records only), in writing order.
uint32_t factCalBuildFile(const FactCalCache& cache, std::span<uint8_t> out);
void readFactCalFile(AdapterContext* adapter);
bool isLegalData(AdapterContext* adapter);
void writeFactCalfile(AdapterContext* adapter);

// The feature is on, the firmware can exchange calibration and the chip
// lists calibration ids.
bool factCalEnabled(AdapterContext* adapter);
// The post-download hand-back: restores the cache from the file when it is
// incomplete and sends the records, or marks a new collection. True when
// the records were handed back (the closing use-flag is then due).
bool factCalHandBack(AdapterContext* adapter);
// For the 5-second routine: true (and state byte 1 = 3) when a collection
// is due at `now`; the caller then posts INTERNAL_CMD_FACTCAL_COLLECT.
bool factCalCollectionDue(AdapterContext* adapter, uint64_t now);
// Control thread, INTERNAL_CMD_FACTCAL_COLLECT: collects every record from
// the firmware and posts INTERNAL_CMD_FACTCAL_WRITE when all came whole. A
// record whose last piece never comes ends the collection; short of all
// records valid, the state is short and a new collection is wanted.
void factCalCollectAll(AdapterContext* adapter);
// Control thread, INTERNAL_CMD_FACTCAL_WRITE.
void factCalWriteRequested(AdapterContext* adapter);
