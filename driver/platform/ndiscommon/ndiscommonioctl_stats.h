// The private requests that hand a tool numbers about the station link of
// port 0: the transmit statistics of an interval (and the same record for
// the OS's statistics property), the link record, the transmit-rate record
// and the table of 80 values.
//
// Each statistics path keeps the raw counters of its previous answer and
// reports what changed since then, so a tool and the OS each see the
// traffic of their own interval.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t TX_STATISTICS_REPORT_LENGTH = 72;
inline constexpr uint32_t TX_STATISTICS_PATH_PRIVATE = 0;
inline constexpr uint32_t TX_STATISTICS_PATH_OS = 1;

// Offsets of the 72-byte transmit statistics record.
inline constexpr uint32_t TXSTAT_VALID = 0;
inline constexpr uint32_t TXSTAT_FAIL_PERCENT = 1;
inline constexpr uint32_t TXSTAT_RX_PER = 2;
inline constexpr uint32_t TXSTAT_STREAMS = 3;
inline constexpr uint32_t TXSTAT_CHAIN0 = 4;
inline constexpr uint32_t TXSTAT_CHAIN1 = 8;
inline constexpr uint32_t TXSTAT_LINK_SPEED = 12;
inline constexpr uint32_t TXSTAT_RATE = 14;
inline constexpr uint32_t TXSTAT_RATE_CODES = 16;
inline constexpr uint32_t TXSTAT_PHY_MODE = 28;
inline constexpr uint32_t TXSTAT_TRANSMITTED = 32;
inline constexpr uint32_t TXSTAT_MIB_RX_OK = 36;
inline constexpr uint32_t TXSTAT_TX_BYTES = 40;
inline constexpr uint32_t TXSTAT_RX_BYTES = 44;
inline constexpr uint32_t TXSTAT_FAILED = 48;
inline constexpr uint32_t TXSTAT_MIB_RX_ERRORS = 52;
inline constexpr uint32_t TXSTAT_MIB_RX_ALL = 56;
inline constexpr uint32_t TXSTAT_STA_COUNTER_A = 60;
inline constexpr uint32_t TXSTAT_STA_COUNTER_B = 64;
inline constexpr uint32_t TXSTAT_RETRIES = 68;

// The Mbit/s of the legacy rate codes: CCK codes 0-3 in bytes 0-3, OFDM
// codes 8-15 in bytes 8-15; every other byte 0.
void NdisGetCCKRates(uint8_t table[16]);
void NdisGetOFDMRates(uint8_t table[16]);

// The private path: asks the firmware for the peer's station statistics,
// the MIB counters and the hardware WLAN information (waiting for each),
// then fills the record with the interval's counts. STATUS_UNSUCCESSFUL
// without port or record; success with valid 0 when the port is not
// connected, with a zero record when it has no peer; the first failing
// firmware query's status otherwise; STATUS_INVALID_DEVICE_STATE while another call
// of the path runs.
NTSTATUS NdisCommonGetTxStatistics(AdapterContext* adapter,
                                   std::span<uint8_t, TX_STATISTICS_REPORT_LENGTH> record,
                                   PortContext* port);
// The OS path: asks for the station statistics without waiting (the answer
// serves the next call) and reports the interval's transmitted, failed and
// retry counts from what the last answer left.
NTSTATUS NdisCommonGetTxRetryStatistics(AdapterContext* adapter,
                                        std::span<uint8_t, TX_STATISTICS_REPORT_LENGTH> record,
                                        PortContext* port);

inline constexpr uint32_t LINK_RECORD_LENGTH = 96;
inline constexpr uint32_t TX_RATE_RECORD_LENGTH = 64;
inline constexpr uint32_t VALUE_TABLE_LENGTH = 240;
