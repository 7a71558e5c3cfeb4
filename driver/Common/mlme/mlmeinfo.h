// Station information: the port's PHY mode and legacy rate sets, its transmit
// rate words, rate bitmaps, link quality and the link-speed rate tables.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// PhyCfgWord modes.
inline constexpr uint32_t PHY_CFG_MODE_CCK = 0;
inline constexpr uint32_t PHY_CFG_MODE_OFDM = 1;
inline constexpr uint32_t PHY_CFG_MODE_HT_MIX = 2;
inline constexpr uint32_t PHY_CFG_MODE_HT_GF = 3;
inline constexpr uint32_t PHY_CFG_MODE_VHT = 4;
inline constexpr uint32_t PHY_CFG_MODE_HE = 5;

inline constexpr uint32_t LEGACY_RATE_COUNT = 12;
// Legacy rates in 500 kbit/s units, by LegacyRateIndex; the list goes on
// with 144 and 200, which no rate set reaches.
inline constexpr uint8_t LegacyRate[14] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108, 144, 200};
// The OFDM rate code of each LegacyRateIndex (entries 4 to 11; the CCK
// entries are the index itself).
inline constexpr uint8_t LegacyRateCode[LEGACY_RATE_COUNT] = {0, 1, 2, 3, 11, 15, 10, 14, 9, 13, 8, 12};
// Bit positions of RateSetToBitmap; 123 (SAE hash-to-element only) is
// position 16, outside the 16-bit bitmap.
inline constexpr uint8_t RateBitmapList[17] = {2,  4,  11, 22, 44, 66,  12,  18, 24,
                                               36, 48, 72, 96, 108, 126, 127, 123};

// The index of a legacy rate (low 7 bits) in LegacyRate[0..11], or -1.
int LegacyRateIndexOf(uint8_t rate);

void RateSetToBitmap(std::span<const uint8_t> rates, std::span<const uint8_t> moreRates,
                     uint16_t* bitmap, uint16_t* basicBitmap, uint8_t* unlistedBasic);

void MlmeInfoSetPhyMode(AdapterContext* adapter, PortContext* port, uint8_t phyMode, uint8_t force);
void KVDXFilterSupportedRates(AdapterContext* adapter, uint8_t* rates, uint8_t* count);
// The management rate of port 0 for a channel, in MgmtTxRateWord and in
// port 0's default entry.
void KVDXUpdateMlmeRate(AdapterContext* adapter, uint8_t channel);
void MlmeUpdateTxRates(AdapterContext* adapter, PortContext* port, uint8_t apply);
void MlmeUpdateHtVhtTxRates(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex);

// The peer's rate fields from its rate elements and HT capabilities body
// (MCS set from byte 3 on); lengths beyond the given spans are not read.
void MlmeInfoSetSupportMCS(AdapterContext* adapter, PortContext* port, uint8_t skipHt,
                           MacTableEntry* entry, std::span<const uint8_t> supRates,
                           std::span<const uint8_t> extRates, const uint8_t* htCapBody,
                           uint8_t htPresent);

// Link quality and speeds. Rates are in 100 kbit/s units unless named.
uint8_t MlmeInfoGetLinkQuality(AdapterContext* adapter, int8_t rssi);
uint8_t MlmeInfoGetLinkQualityLevel(uint8_t quality);
uint32_t MlmeInfoGetHeRate(AdapterContext* adapter, uint32_t mcs, uint32_t bw, uint32_t streams,
                           uint32_t gi);
uint32_t MlmeInfoGetVhtRate(AdapterContext* adapter, uint32_t mcs, uint32_t bw, uint32_t streams,
                            uint32_t shortGi);
uint32_t MlmeInfoGetHtRate(AdapterContext* adapter, uint32_t mcs, uint32_t bw, uint32_t shortGi);
uint32_t MlmeInfoGetOfdmRate(AdapterContext* adapter, uint32_t code);
// The rate of a legacy OFDM rate code 0..7 (6 to 54 Mbit/s), through the
// OFDM code of the same rate; 0 for other codes.
uint32_t MlmeInfoGetLegacyOfdmRate(AdapterContext* adapter, uint32_t legacyCode);
uint32_t MlmeInfoGetMaxLinkSpeed(AdapterContext* adapter, PortContext* port);
// The rate of the last frame the port received.
uint32_t MlmeInfoGetRxLinkSpeed(AdapterContext* adapter, PortContext* port);
uint32_t GetVhtRateTableIdx(AdapterContext* adapter, uint32_t bw, uint32_t streamsField,
                            uint32_t shortGi, uint32_t mcs);
// In bit/s.
uint64_t MlmeInfoRateToLinkSpeed(AdapterContext* adapter, PortContext* port, uint32_t rateWord);
uint32_t MlmeInfoGetPhyId(AdapterContext* adapter, uint8_t channel);

// What MlmeInfoSetPhyMode hands to MlmeInfoSetHtVht.
struct HtVhtSetup {
    uint32_t PhyMode = 0;
    uint8_t TxStream = 0;
    uint8_t ConfiguredMode = 0;  // PortPhyConfig bits 18-20
    uint8_t ExtChannel = 0;      // bits 21-23
    uint8_t Mcs = 0;             // bits 4-10
    uint8_t BwWanted = 0;
    uint8_t Stbc = 0;     // bit 15
    uint8_t ShortGi = 0;  // bit 14
};

// Stream counts of the chip as the firmware reported them.
inline uint8_t ChipTxStreams(const AdapterContext* adapter) { return adapter->StreamConfig & 0x0F; }
inline uint8_t ChipRxStreams(const AdapterContext* adapter) {
    return (adapter->StreamConfig >> 4) & 0x0F;
}
