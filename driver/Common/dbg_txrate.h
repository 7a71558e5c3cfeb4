// Text of transmit rates for the status reports: the name of a legacy OFDM
// rate code, the rate-adaptation table of the connected station and the last
// transmit vector the firmware reported. Lines are
// appended to a caller buffer that tracks the space left and the length
// used; a piece that does not fit ends the call with STATUS_BUFFER_TOO_SMALL,
// keeping what was appended.
#pragma once
#include <cstdint>

#include "os/status.h"

struct AdapterContext;

// A reply buffer filled line by line, each line formatted on its own into a
// line buffer of this size by SafeBufferPrintf (a longer line is cut).
inline constexpr uint32_t TEXT_REPLY_LINE = 256;
struct TextReply {
    char* Buffer = nullptr;
    uint32_t Left = 0;  // room left
    uint32_t Used = 0;  // bytes written
    // Formats one piece (at most 255 characters) and appends it when it fits.
    bool Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// "6M" for code 11 and so on (the OFDM SIGNAL rate codes); "N/A" otherwise.
const char* varna3x_to_ofdm_rate_str(uint32_t code);

// Names shared by the rate texts.
const char* TxRateCckName(uint32_t code);        // codes 0..3, "N/A" above
const char* TxRateBandwidthName(uint32_t index); // 0..3, "N/A" above
const char* TxVectorModeName(uint32_t mode);

// The last transmit vector (three words as the firmware reports them, the
// layout by chip): "Last TX Rate" and "Chip Out TX Power" lines.
NTSTATUS print_driver_tx_vector_info(AdapterContext* adapter, const uint8_t vector[12],
                                     TextReply* reply);

// The rate adaptation of the connected station: its auto-rate table of
// eight rate words, the entry in use and how bandwidth, guard interval and
// coding apply to the entries.
struct TxRateAdaptState {
    uint16_t RateWords[8] = {};
    uint8_t InUse = 0;
    uint8_t FixedBandwidth = 0;
    uint8_t Bandwidth = 0;               // configured, 0-3
    uint8_t LastFullBandwidthIndex = 0;  // the last entry at the configured bandwidth
    uint8_t ShortGi[4] = {};             // per bandwidth
    uint8_t LdpcSelector = 0;            // 0: the non-HE flag applies, 1: the HE flag
    uint8_t Ldpc[2] = {};
};

// The auto-rate table: every entry ("Rate index - n" lines, the one in use
// marked) or only the entry in use ("Auto TX Rate").
NTSTATUS print_driver_tx_rate_info(AdapterContext* adapter, bool allEntries,
                                   const TxRateAdaptState& state, TextReply* reply);
