// Channel-state information (event 0x3C): the firmware's TLV list, the
// clean-up and re-ordering of the I and Q samples into sub-carrier order, and
// the record written to the CSI log for every event.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Walks the TLVs of an event payload. STATUS_INVALID_PARAMETER when a value
// fails its check, runs past the payload, or the sample count exceeds 512;
// the record is then cleared.
NTSTATUS CsiParseEvent(std::span<const uint8_t> payload, CsiWorkRecord* record);

// Size of the FFT a record's bandwidth tag stands for (64 << bandwidth), 0
// for an unknown bandwidth.
uint32_t CsiFftSize(uint32_t bandwidth);
// Clears the DC, guard and (at 160 MHz) segment-edge positions of both
// arrays for the frame's format and bandwidth.
void ProcessCsiSubcarrierMask(CsiWorkRecord* record);
// Re-orders the samples from FFT order (DC first, negative sub-carriers in
// the upper half) into sub-carrier order, lowest first, for the output size
// of tag 8 (0: 64, 1: 128, 2: 256, 3: 512), and makes that the sample count.
// Other values leave the record as it is.
void ProcessCsiSubcarrierOrder(CsiWorkRecord* record);

// Bandwidth code of record tag 1.
uint8_t CsiBandwidthCode(uint32_t bandwidth, uint8_t format);
// T, the length of the entries behind the 5-byte head.
uint32_t CsiRecordEntriesLength(uint32_t samples, uint32_t listCount, uint32_t options);
// Writes the whole record (5 + T bytes) for the options; arrivalTime is
// record tag 2. STATUS_BUFFER_TOO_SMALL when out cannot hold it.
NTSTATUS CsiBuildRecord(const CsiWorkRecord& record, uint32_t options, int64_t arrivalTime,
                        std::span<uint8_t> out, uint32_t* written);

// Event 0x3C (the span starts at the 12-byte event header): parses, cleans
// up as the CSI settings ask, and appends the record to the CSI log, opening
// it first. Needs PASSIVE_LEVEL for the file; above it the record is dropped.
void ProcessCSIDataEvent(AdapterContext* adapter, std::span<const uint8_t> event);
