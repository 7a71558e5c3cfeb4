// PhyCfgWord, the packed description of a transmit rate, and two channel
// geometry routines. Every field of the word has one reader and one writer;
// both follow the layout the chip's ChipInfo names (2, or 1 for any other
// value).
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

uint32_t READ_PHY_CFG_DOUBLE_WORD(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_DOUBLE_WORD(AdapterContext* adapter, uint32_t* word, uint32_t value);
uint32_t READ_PHY_CFG_MCS(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_MCS(AdapterContext* adapter, uint32_t* word, uint32_t value);
uint32_t READ_PHY_CFG_BW(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_BW(AdapterContext* adapter, uint32_t* word, uint32_t value);
uint32_t READ_PHY_CFG_SHORT_GI(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_SHORT_GI(AdapterContext* adapter, uint32_t* word, uint32_t value);
uint32_t READ_PHY_CFG_STBC(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_STBC(AdapterContext* adapter, uint32_t* word, uint32_t value);
uint32_t READ_PHY_CFG_MODE(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_MODE(AdapterContext* adapter, uint32_t* word, uint32_t value);
// Layout 1 has no writable stream count: its reader returns bits 3-6 and its
// writer leaves the word unchanged.
uint32_t READ_PHY_CFG_NSS(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_NSS(AdapterContext* adapter, uint32_t* word, uint32_t value);
// LDPC is bit 13 in layout 1 and bit 19 in layout 2.
uint32_t READ_PHY_CFG_LDPC(AdapterContext* adapter, const uint32_t* word);
void WRITE_PHY_CFG_LDPC(AdapterContext* adapter, uint32_t* word, uint32_t value);

// Centre frequency in kHz of a channel given by its primary 20 MHz channel
// and its centre channel. The first argument is not used.
void GetCentralChFreqByPrimaryCh(AdapterContext* unused, uint8_t primaryChannel, uint8_t is6Ghz,
                                 uint8_t centreChannel, uint32_t* frequencyKhz);

// Channel bandwidth types of GetPrimaryChannelLocation.
inline constexpr uint8_t CH_BW_TYPE_40 = 1;
inline constexpr uint8_t CH_BW_TYPE_80 = 2;
inline constexpr uint8_t CH_BW_TYPE_160 = 3;

// Position of the primary 20 MHz channel inside a 40, 80 or 160 MHz channel;
// the location is written only for a known bandwidth and offset.
void GetPrimaryChannelLocation(AdapterContext* adapter, uint8_t primaryChannel,
                               uint8_t bandwidthType, uint8_t centreChannel, uint8_t* location);
