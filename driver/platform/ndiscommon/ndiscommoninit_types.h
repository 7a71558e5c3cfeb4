// Configuration region of the adapter record: every registry-backed setting
// as read, the string values, and the operating values derived from them.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommoninit_regtable.h"

inline constexpr uint32_t REGISTRY_STRING_MAX_CAPACITY = 128;
inline constexpr uint32_t REGISTRY_PATH_CHARS = 256;
inline constexpr uint32_t VENDOR_DESC_SIZE = 64;
inline constexpr uint32_t WPS_DEVICE_NAME_SIZE = 32;
inline constexpr uint32_t MCC_QUOTA_COUNT = 8;
inline constexpr uint32_t MCC_SCENARIO_TIME_COUNT = 32;
inline constexpr uint32_t RATE_CLASS_THRESHOLD_COUNT = 15;

// One string value of the table; Length and Capacity in characters.
struct RegistryString {
    char16_t Buffer[REGISTRY_STRING_MAX_CAPACITY + 1] = {};
    uint16_t Length = 0;
    uint16_t Capacity = 0;
};

// Radio state bytes; together they form the Radio value written back.
struct RadioStateBytes {
    uint8_t Software = 0;
    uint8_t Hardware = 0;
    uint8_t Combined = 0;
    uint8_t Fourth = 0;
    uint8_t OffBySwitch = 0;  // the hardware switch, not the OS, turned the radio off
};

// Operating values taken from the raw settings by the copy step. Plain
// copies keep the raw name; the others say how they were derived.
struct DriverDefaultSettings {
    uint32_t CurrentTransmitSetting = 0;
    uint8_t WirelessMode = 0;  // from CurrPhyMode
    uint8_t PhyMode = 0;
    uint32_t BACapability = 0;
    uint8_t WMMCapable = 0;
    uint16_t ConnIdleTimeForL1 = 0;
    uint16_t CountryCode = 0;  // operating country, first letter in the low byte
    uint16_t CustomerCode = 0;

    // Wi-Fi Direct and multi-channel.
    uint32_t WifiDirectControl = 0;
    uint32_t WfdListenChannel = 0;
    uint32_t WfdGOOperatingChannel = 0;
    uint8_t SAPStayTimeEnable = 0;
    uint8_t MccStayTimeEnable = 0;
    uint32_t MccQuotaUs[MCC_QUOTA_COUNT] = {};  // table order of the quota rows, x1000
    uint32_t MccScenarioTimes[MCC_SCENARIO_TIME_COUNT] = {};  // x1000, when optimised
    uint8_t AutoWfdBandEnable = 0;
    uint32_t AutoWfdGOOpChannel = 0;
    uint8_t Hotspot2gCh = 0;
    uint8_t Hotspot5gCh = 0;
    uint8_t P2PECSAEnable = 0;
    uint32_t P2P_GO_Band = 0;
    uint32_t WfdPhyMode = 0;
    uint32_t Win8WfdWfaControl = 0;

    // Plain copies.
    uint8_t MultipleIRP = 0;
    uint8_t MultipleIRPCount = 0;  // 5 when MultipleIRP is set, else 1
    uint8_t AdhocNMode = 0;
    uint8_t ChannelMode = 0;
    uint8_t PreferABand = 0;
    uint8_t SmartScan = 0;
    uint8_t FastRoamingSensitivity = 0;
    uint8_t WSCVersion2 = 0;
    uint8_t PreviousWSCVersion = 0;
    uint8_t WscHwPBCMode = 0;
    uint32_t WSC20Testbed = 0;
    uint32_t BeaconLostTime = 0;
    uint16_t LedCustMode = 0;
    uint32_t KeepReconnectCnt = 0;
    uint8_t ScanListByRssi = 0;
    uint8_t LEDCtlBySW = 0;
    uint8_t LEDMode = 0;
    uint16_t LEDConfig = 0;
    uint16_t LEDAct = 0;
    uint16_t LEDPolarity = 0;
    uint32_t ETxBfEn = 0;
    uint32_t ETxBfTimeout = 0;
    uint32_t ETxBfNonCompressedFeedback = 0;
    uint8_t OpMode = 0;  // the adapter's operation mode
    uint8_t AutoReconnect = 0;
    uint8_t NetworkType = 0;
    uint32_t AdhocOfdm = 0;
    uint32_t AdhocNForceMulticastRate = 0;
    uint8_t Adhoc5GDisable = 0;
    uint8_t AdhocN40MHzAllowed = 0;
    uint8_t AdhocN14Ch40MHzAllowed = 0;
    uint32_t PSMode = 0;
    uint8_t RssiDelta = 0;
    uint8_t LinkSpeedStatus = 0;
    uint16_t LinkQualitySetting = 0;
    uint32_t Feature11n = 0;
    uint32_t SuppressScan = 0;
    uint64_t StaBcnLostTime100ns = 0;
    uint32_t BssRepositAgeOutTime = 0;

    // Rate-class thresholds split into (high 16 bits, low 16 bits), in table
    // order HLegacy11g .. L11xBW40 without the signal rows.
    uint16_t RateClassThreshold[RATE_CLASS_THRESHOLD_COUNT][2] = {};
    uint32_t HSignal = 0;
    uint32_t MSignal = 0;
    uint32_t IdleThreshold = 0;
    uint32_t DynAdvLowThres = 0;
    uint32_t DynAdvHighThres = 0;
    uint8_t TherAdm[4] = {};  // highest byte first

    uint8_t LastChannel = 0;
    uint8_t LastBand = 0;
};

struct ConfigRegion {
    RegistrySettings Registry{};
    // One per string row. Kept per adapter, so that two adapters loading
    // at once do not share them.
    RegistryString RegistryStrings[RegStr_Count] = {};
    DriverDefaultSettings Defaults{};

    uint16_t ConfiguredCountryCode = 0;  // first letter in the low byte
    // The configuration named a country: the platform's country is not
    // taken over it.
    uint8_t CountryConfigured = 0;
    uint16_t ConfiguredCustomerCode = 0;
    uint8_t VendorDescLength = 0;
    char VendorDesc[VENDOR_DESC_SIZE] = {};
    uint8_t WpsDeviceNameLength = 0;
    char WpsDeviceName[WPS_DEVICE_NAME_SIZE] = {};
    uint8_t MacOverride = 0;
    uint8_t PermanentAddress[6] = {};
    uint8_t CurrentAddress[6] = {};
    uint32_t FwLogToHostSwitch = 0;
    uint32_t BtL0p4Trigger = 0;
    char16_t BtServiceName[REGISTRY_PATH_CHARS] = {};
    char16_t FwDirectory[REGISTRY_PATH_CHARS] = {};
    char16_t BtFwDirectory[REGISTRY_PATH_CHARS] = {};
    uint8_t SwAntDvstToggle = 0;
    uint8_t SwAntDvstUsb3Detected = 0;
    uint32_t SwAntDvstTputThr = 0;
    uint32_t SwAntDvstStatPeriodThr = 0;
    RadioStateBytes Radio{};
    uint8_t TestYBFlag = 0;
};
