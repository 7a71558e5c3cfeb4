// Platform data of the adapter: the power tables the platform firmware's
// ACPI methods answer (one byte per package element, with a validity or
// enable byte per table) and the raw SMBIOS table kept for the adapter's
// lifetime.
#pragma once
#include <cstdint>

#include "os/kernel/dispatcher.h"
#include "os/ndis/ndis.h"

// Longest package accepted per table, in elements (= bytes of its copy).
inline constexpr uint32_t ZQDS_SHORT_LEN = 54;
inline constexpr uint32_t ZQDS_LONG_LEN = 103;
inline constexpr uint32_t ZQSS_LEN = 94;
inline constexpr uint32_t ZQGS_SHORT_LEN = 56;
inline constexpr uint32_t ZQGS_LONG_LEN = 77;
inline constexpr uint32_t ZQCL_LEN = 26;
inline constexpr uint32_t ZQCC_LEN = 7;
inline constexpr uint32_t ZQAG_LEN = 23;
inline constexpr uint32_t ZQAS_LEN = 12;
inline constexpr uint32_t ZQSP_LEN = 12;
inline constexpr uint32_t ZQPL_LEN = 328;
inline constexpr uint32_t ZQFG_LEN = 88;
inline constexpr uint32_t AD3C_LEN = 4;

// The element of ZQPL that says how its entries read (0: channel and limit,
// 1: channel, rate-group section and limit).
inline constexpr uint32_t ZQPL_MODE_AT = 4;

// Where the feature codes of ZQFG start, and the element that counts them.
inline constexpr uint32_t ZQFG_COUNT_AT = 6;
inline constexpr uint32_t ZQFG_CODES_AT = 8;

inline constexpr uint32_t SAR_BAND_RANGES = 5;
struct SarBandRange {
    uint64_t LowHz = 0;
    uint64_t HighHz = 0;
};

inline constexpr uint32_t SAR_RFIM_RANGE_MAX = 5;

struct SarPlatformTables {
    // 1 to 8; 1 whenever no sensor answer is known.
    uint32_t SensorMode = 1;
    uint32_t SensorCallbackRunning = 0;
    uint32_t SensorClosing = 0;
    uint32_t SensorOpenInProgress = 0;
    // The open sensor: its block objects, the all-data record copy that
    // names the instance, what methods 1 and 2 answered, the time of the
    // last reading (100 ns units) and the outcome of the last open.
    void* SensorObject = nullptr;
    void* SensorNotifyObject = nullptr;
    uint32_t SensorCopySize = 0;
    uint8_t* SensorCopy = nullptr;
    uint32_t SensorSupported = 0;
    uint32_t SensorMethod1 = 0;
    int64_t SensorLastUpdate = 0;
    NTSTATUS SensorOpenStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS SensorNotifyStatus = STATUS_UNSUCCESSFUL;
    uint8_t SensorRetryCount = 0;
    uint8_t SensorRetryDone = 0;

    // The frequency ranges reported to the platform, in reporting order
    // (band reporting; the MLME thread and the control requests use it).
    uint32_t RfimRangeCount = 0;
    uint64_t RfimRanges[SAR_RFIM_RANGE_MAX][2] = {};

    uint8_t ZqdsEnable = 0;  // 0 off, 1 on, 2 on with every limit lowered
    uint8_t ZqssEnable = 0;
    uint8_t ZqgsValid = 0;
    uint8_t ZqplValid = 0;
    uint8_t ZqclValid = 0;
    uint8_t ZqagValid = 0;
    uint8_t ZqasValid = 0;
    uint8_t ZqspValid = 0;
    uint8_t GeoSetIndex = 0;  // 1-based geographic offset set of the country
    uint8_t ZqccFixedCountry = 0;
    uint8_t ZqfgCode0 = 0;

    uint8_t Zqds[ZQDS_LONG_LEN] = {};
    uint8_t Zqss[ZQSS_LEN] = {};
    uint8_t Zqgs[ZQGS_LONG_LEN] = {};
    uint8_t Zqcl[ZQCL_LEN] = {};
    uint8_t Zqcc[ZQCC_LEN] = {};
    uint8_t Zqag[ZQAG_LEN] = {};
    uint8_t Zqas[ZQAS_LEN] = {};
    uint8_t Zqsp[ZQSP_LEN] = {};
    uint8_t Zqpl[ZQPL_LEN] = {};
    uint8_t Zqfg[ZQFG_LEN] = {};
    uint8_t Ad3c[AD3C_LEN] = {};
    // Elements each answer held (bytes of its copy that are the platform's).
    uint16_t ZqdsCount = 0;
    uint16_t ZqssCount = 0;
    uint16_t ZqgsCount = 0;
    uint16_t ZqclCount = 0;
    uint16_t ZqplCount = 0;
    uint16_t ZqfgCount = 0;
    uint16_t Ad3cCount = 0;

    uint32_t BandRangeCount = 0;
    SarBandRange BandRanges[SAR_BAND_RANGES] = {};

    uint8_t ZqfgCode4 = 0;
    uint8_t ZqfgCode8 = 0;
    // 0 no platform SAR, 1 the host applies the SAR tables, 2 the firmware
    // applies time-averaged SAR; set before every send of the power limits.
    uint8_t SarState = 0;
};

struct BiosSarRegion {
    BiosSarRegion() { SensorIdle.Initialize(os::EventType::Notification, true); }
    SarPlatformTables SarTables{};
    // Guards the sensor's flags (open in progress, closing, callback
    // running); never held across a WMI call or a domain application.
    NDIS_SPIN_LOCK SensorLock;
    // Signalled while no sensor notification runs.
    KEVENT SensorIdle;
    // The raw SMBIOS table: its block object and a copy of the all-data
    // record, from bring-up to halt.
    void* SmbiosRawObject = nullptr;
    uint32_t SmbiosRawSize = 0;
    uint8_t* SmbiosRawCopy = nullptr;
};
