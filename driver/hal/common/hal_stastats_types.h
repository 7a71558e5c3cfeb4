// The station statistics the firmware reports (event 0x21) as the chip layer
// keeps them: one record and one link transmit record per register
// generation, the running totals per band and the error rates worked out
// from them. Data only.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t STA_STATS_GEN_VARNA2X = 0;
inline constexpr uint32_t STA_STATS_GEN_VARNA3X = 1;
inline constexpr uint32_t STA_STATS_BANDS = 2;
inline constexpr uint32_t STA_STATS_AGG_COUNTERS = 16;
inline constexpr uint32_t STA_STATS_MAX_PORTS = 5;

// One band's counters of a reported interval (or their running sums). The
// aggregation counters are 16-bit on the older generation (kept widened
// here, summed modulo 2^16) and 32-bit on the newer.
struct StaBandCounters {
    uint32_t RxOk = 0;
    uint32_t RxFcs = 0;
    uint32_t RxFifoDrop = 0;
    uint32_t Counter3 = 0;
    uint32_t Counter4 = 0;
    uint32_t Aggregation[STA_STATS_AGG_COUNTERS] = {};
};

struct StaStatisticsRecord {
    uint8_t TxPerInstant = 0;
    uint8_t BeaconRcpi = 0;
    uint32_t KeptWord14 = 0, KeptWord20 = 0, KeptWord24 = 0;
    uint32_t LinkSpeed = 0;  // 0.5 Mb/s units
    uint32_t TxTotalCount = 0;
    uint32_t TxFailCount = 0;
    uint32_t TxCounterPairs[4][2] = {};
    uint8_t CurrTemperature = 0;
    uint8_t RateTableFlag = 0;
    uint8_t RateTableIndex = 0;
    uint8_t KeptRateBytes[3] = {};
    uint8_t RateTrainMark = 0;
    uint32_t AggRange[8] = {};  // words of 0x5C, 0x60, then (newer) 0x68..0x7C
    uint8_t AggDirection = 0;
    uint8_t KeptBlock70[16] = {};  // older generation only
    uint8_t KeptBytes80[5] = {};
    uint32_t TrainUp = 0;
    uint32_t TrainDown = 0;
    uint32_t Rate1TxCount = 0;
    uint32_t Rate1FailCount = 0;
    uint8_t LastTxVectors[24] = {};
    StaBandCounters LastBandCounters[STA_STATS_BANDS];
    uint8_t ForceTxStream = 0;
    uint8_t ForceSeOff = 0;
    uint32_t RaRunningCount = 0;
    uint8_t RaStatus = 0;
    uint8_t KeptRaByte = 0;
    uint8_t KeptTail[13] = {};
    StaBandCounters RunningBandCounters[STA_STATS_BANDS];
    uint32_t LastRxTriple[STA_STATS_BANDS][3] = {};
    // Sums of the running totals; 64-bit so that the error rate worked out
    // from them stays right however long the link runs.
    uint64_t SinceClearSums[STA_STATS_BANDS][5] = {};
    uint32_t RxPer[STA_STATS_BANDS] = {};         // per mille
    uint32_t RxPerInstant[STA_STATS_BANDS] = {};  // per mille
};

// The transmit counters of links other than plain stations.
struct StaLinkTxStatistics {
    uint32_t KeptWord20 = 0;
    uint32_t TxTotalCount = 0;
    uint32_t TxFailCount = 0;
    uint32_t TxCounterPairs[4][2] = {};
};

// The record of the generic parser (chips without a parser of their own):
// the 296-byte payload as it came, the running totals of its two 13-word
// groups and what is worked out from them.
struct StaStatisticsOriRecord {
    uint8_t Payload[296] = {};
    uint32_t Rate = 0;
    uint32_t RunningU32[STA_STATS_BANDS][5] = {};
    uint16_t RunningU16[STA_STATS_BANDS][8] = {};
    uint64_t SecondLevel[STA_STATS_BANDS][5] = {};
    uint32_t Copies[STA_STATS_BANDS][3] = {};
    uint32_t RatioA[STA_STATS_BANDS] = {};  // per mille
    uint32_t RatioB[STA_STATS_BANDS] = {};  // per mille
};

struct StaStatsRegion {
    StaStatisticsRecord StaStatistics[2];  // by generation
    StaLinkTxStatistics StaLinkTx[2];      // by generation
    StaStatisticsOriRecord StaStatisticsOri;
    // The WLAN information block of event 0xCD: 4 bytes of head, 156 of data.
    uint8_t WlanInfoBlock[160] = {};
    // What the last link-state indication from the statistics told the OS,
    // per port: the link speed (0.5 Mb/s) and the beacon RCPI.
    uint32_t IndicatedLinkSpeed[STA_STATS_MAX_PORTS] = {};
    uint8_t IndicatedBeaconRcpi[STA_STATS_MAX_PORTS] = {};
};

// The PCIe link-state counters of event 0xDA (driver-wide).
extern std::atomic<uint32_t> gPcieLinkStateCounters[2];
