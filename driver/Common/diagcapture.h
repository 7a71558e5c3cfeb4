// Diagnostic capture files: the firmware core dump (event 0xF0, in pieces,
// closed after a quiet 500 ms and followed by a firmware-stall recovery), the
// ICS capture log (raw PHY data and ICS log packets) and the firmware log
// text, which only reaches the trace. Files live in the drivers directory
// and are readable by the system and administrators only.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Internal commands of the capture files.
inline constexpr uint32_t INTERNAL_CMD_CORE_DUMP_FILE = 0x10000041;   // u8: 1 open, 0 close
inline constexpr uint32_t INTERNAL_CMD_CORE_DUMP_WRITE = 0x10000042;  // bytes to append
inline constexpr uint32_t INTERNAL_CMD_ICS_LOG_FILE = 0x80000001;     // u8: 1 open, 0 close
inline constexpr uint32_t INTERNAL_CMD_ICS_LOG_RECORD = 0x80000002;   // leading u16 n, then data
inline constexpr uint32_t INTERNAL_CMD_ICS_RAW_RECORD = 0x80000003;   // a built raw-data record
inline constexpr uint32_t INTERNAL_CMD_CSI_LOG_FILE = 0x90000001;     // u8: 1 open, 0 close

inline constexpr char16_t CORE_DUMP_FILE_NAME[] = u"\\SystemRoot\\System32\\drivers\\CoreDump";
inline constexpr char16_t CORE_DUMP_BT_FILE_NAME[] = u"\\SystemRoot\\System32\\drivers\\CoreDumpBT";
inline constexpr char16_t ICS_LOG_FILE_STEM[] = u"\\SystemRoot\\System32\\drivers\\IcsLog";
inline constexpr char16_t CSI_LOG_FILE_STEM[] = u"\\SystemRoot\\System32\\drivers\\CsiLog";
inline constexpr uint32_t DIAG_FILE_NAME_BYTES = 200;

inline constexpr uint32_t CORE_DUMP_QUIET_MS = 500;
inline constexpr uint32_t FW_LOG_TEXT_MAX = 1200;
inline constexpr uint32_t FW_LOG_RX_OVERHEAD = 44;

inline constexpr uint32_t ICS_RECORD_MAGIC = 0x44E98CAF;
inline constexpr uint32_t ICS_RECORD_HEAD_SIZE = 12;
inline constexpr uint32_t ICS_RAW_HEAD_WORD = 13;
inline constexpr uint32_t ICS_RAW_BLOCK_WORDS = 256;
inline constexpr uint32_t ICS_RAW_BLOCK_OFFSET = 36;  // in the legacy payload; unified: +4
inline constexpr uint32_t ICS_RAW_COUNT_OFFSET = 12;
inline constexpr uint32_t ICS_RAW_VALUE_OFFSET = 8;

// ---------------------------------------------------------------- parsers of outside input

// An ICS log packet as the chip layer hands it over: its leading u16 is the
// number of bytes to record (that word included). STATUS_INVALID_PARAMETER
// when the word claims more than the packet holds.
NTSTATUS DiagParseIcsLogPacket(std::span<const uint8_t> packet, uint16_t* recordBytes);
// The ICS log record written for an ICS log packet: 12-byte head, then the
// packet's first recordBytes bytes. out must hold 12 + recordBytes bytes.
NTSTATUS DiagBuildIcsLogRecord(std::span<const uint8_t> packet, std::span<uint8_t> out,
                               uint32_t* written);
// ICS raw PHY data (extended event 4; the unified twin has its fields
// `shift` bytes later): the record's value and word count, checked against
// the payload and the block of 256 words.
NTSTATUS DiagParseIcsRawData(std::span<const uint8_t> payload, uint32_t shift, uint32_t* value,
                             uint32_t* words);
// Writes the raw-data record (head and the words turned to little-endian).
NTSTATUS DiagBuildIcsRawRecord(std::span<const uint8_t> payload, uint32_t shift,
                               std::span<uint8_t> out, uint32_t* written);

// ---------------------------------------------------------------- event handlers

// Event 0xF0 (the span starts at the 12-byte event header).
void ProcessAssertDumpEvent(AdapterContext* adapter, std::span<const uint8_t> event);
// The core dump's file work for the control thread, shared by both event
// formats: open (1) or close (0) the file, and dump bytes to append (posted
// in pieces that fit an internal command, counted in CoreDumpBytes).
void DiagPostCoreDumpFile(AdapterContext* adapter, uint8_t open);
void DiagPostCoreDumpBytes(AdapterContext* adapter, std::span<const uint8_t> bytes);
// Event 0x27: firmware log text, traced only.
void ProcessFwLogEvent(AdapterContext* adapter, std::span<const uint8_t> event);
// Extended event 4 (the span starts at the 12-byte event header): its record
// is posted to the ICS thread, which writes the log (opening it if need be).
void nicExtEventPhyIcsRawData(AdapterContext* adapter, std::span<const uint8_t> event);
// Its unified twin: the span is the unified element's payload.
void nicExtUniEventPhyIcsRawData(AdapterContext* adapter, std::span<const uint8_t> payload);
// An ICS log packet from the chip layer: queued for the ICS log while any
// ICS switch is on; 0 (success) with every switch off.
NTSTATUS ProcessIcsLogData(AdapterContext* adapter, std::span<const uint8_t> packet);

// ---------------------------------------------------------------- files

NTSTATUS PlatformOpenCoreDumpFile(AdapterContext* adapter, uint8_t open);
NTSTATUS PlatformOpenIcsLogFile(AdapterContext* adapter, uint8_t open);
NTSTATUS PlatformOpenCsiLogFile(AdapterContext* adapter, uint8_t open);

// The capture commands of the control, ICS and CSI threads (0x10000041,
// 0x10000042, 0x80000001, 0x80000002, 0x80000003, 0x90000001); true when the id is one
// of them. Runs at PASSIVE_LEVEL.
bool DiagCaptureControlCmd(AdapterContext* adapter, uint32_t commandId, const uint8_t* payload,
                           uint32_t length);

// The core-dump timer (owned by port 0): created at bring-up; the release at
// halt also closes every capture file still open.
void DiagCaptureInit(AdapterContext* adapter);
void DiagCaptureRelease(AdapterContext* adapter);
