// The adapter's default user configuration: supported PHY types with their
// rate sets, and the user-visible defaults set once the registry is read.
#pragma once
#include <cstdint>

inline constexpr uint32_t PHY_RATE_LIST_SIZE = 128;
inline constexpr uint32_t PHY_RATE_SET_SIZE = 255;
inline constexpr uint32_t PHY_ATTRIBUTE_ENTRIES = 3;

// PHY types in the OS's numbering.
inline constexpr uint32_t DOT11_PHY_TYPE_OFDM = 4;
inline constexpr uint32_t DOT11_PHY_TYPE_HRDSSS = 5;
inline constexpr uint32_t DOT11_PHY_TYPE_ERP = 6;

struct PhyRateList {
    uint32_t Count = 0;
    uint8_t Rates[PHY_RATE_LIST_SIZE] = {};
};

struct PhyAttributeEntry {
    uint32_t PhyType = 0;
    uint32_t Index = 0;
    PhyRateList SupportedRates;
    PhyRateList BasicRates;
    PhyRateList ThirdRates;
    uint8_t BandByte = 0;
    uint8_t TxRateSet[PHY_RATE_SET_SIZE] = {};
    uint8_t RxRateSet[PHY_RATE_SET_SIZE] = {};
};

struct DefaultsRegion {
    PhyAttributeEntry PhyAttributes[PHY_ATTRIBUTE_ENTRIES] = {};
    uint32_t PhyTypeCount = 0;
    uint32_t DefaultPhyIndex = 0;  // the ERP entry
    uint8_t PreCalDone = 0;
    uint16_t HtCapInfo = 0;
    uint8_t WirelessMode = 0;
    uint8_t StaRecAmpduTx = 0;
    uint8_t StaRecAmpduRx = 0;
    uint8_t StaRecAmsduTx = 0;
    uint8_t StaRecAmsduRx = 0;
    uint8_t StaRecOptionFlags[4] = {};
    uint32_t StaRecLenCap = 0;
    uint8_t DefaultIotApRule = 0;
    uint8_t ScanCtrlEnable[2] = {};
    int64_t PowerConsumptionCtrlTime = 0;
    uint8_t PowerConsumptionCtrlFlag = 0;
    uint8_t DomainInfoFlag = 0;
    uint8_t BssType = 0;  // 1 infrastructure
};
