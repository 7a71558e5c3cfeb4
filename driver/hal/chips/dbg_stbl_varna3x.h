// The Kestrel station report for vendor tools: the firmware's station
// statistics, receive counters per band, the last received and transmitted
// rates, the rate-adaptation state and the aggregation histograms of port
// 0's peer, as plain text lines in the caller's buffer.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/status.h"

struct AdapterContext;

// Display accumulators per band: grown by the running totals on every
// report, never cleared.
extern std::atomic<uint32_t> DumpRxOkTotal[2];
extern std::atomic<uint32_t> DumpRxFcsTotal[2];
extern std::atomic<uint32_t> DumpRxDropTotal[2];

// Byte 1 of the buffer names the WLAN index to report (0: port 0's peer);
// the text overwrites the buffer from byte 0. STATUS_SUCCESS with both
// counters set to the bytes written; STATUS_BUFFER_TOO_SMALL when a line
// does not fit (the lines written stay, the counters are left);
// STATUS_UNSUCCESSFUL without a peer or without memory for the entry copy.
NTSTATUS varna3x_show_stat_info(AdapterContext* adapter, uint8_t* buffer, uint32_t length,
                                uint32_t* written, uint32_t* needed);
