// The OS's scan request: whether a scan runs at all, its channel list and
// the DOT11_SCAN_REQUEST_V2 handed to connection control; the band and scan
// type mappings between the OS's values and the driver's.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv.h"

inline constexpr uint32_t SCAN_REQUEST_POOL_TAG = os::PoolTag("46ZQ");

// DOT11_SCAN_REQUEST_V2: fixed part of 56 bytes, then the buffer that the
// offsets count from. SSID entries are {u32 length, 32 bytes}.
inline constexpr uint32_t DOT11_SCAN_REQUEST_V2_HEADER = 56;
inline constexpr uint32_t DOT11_SSID_SIZE = 36;
inline constexpr uint32_t DOT11_SCAN_OFF_BSS_TYPE = 0;
inline constexpr uint32_t DOT11_SCAN_OFF_BSSID = 4;
inline constexpr uint32_t DOT11_SCAN_OFF_SCAN_TYPE = 12;
inline constexpr uint32_t DOT11_SCAN_OFF_RESTRICTED = 16;
inline constexpr uint32_t DOT11_SCAN_OFF_SSIDS_OFFSET = 20;
inline constexpr uint32_t DOT11_SCAN_OFF_SSID_COUNT = 24;
inline constexpr uint32_t DOT11_SCAN_OFF_IES_OFFSET = 48;
inline constexpr uint32_t DOT11_SCAN_OFF_IES_LENGTH = 52;
inline constexpr uint32_t DOT11_BSS_TYPE_ANY = 3;
inline constexpr uint32_t DOT11_SCAN_TYPE_ACTIVE = 1;
inline constexpr uint32_t DOT11_SCAN_TYPE_PASSIVE = 2;
inline constexpr uint32_t DOT11_SCAN_TYPE_AUTO = 3;
inline constexpr uint32_t DOT11_SCAN_TYPE_FORCED = 0x80000000;

// Scan triggers the gates know.
inline constexpr uint32_t WDI_SCAN_TRIGGER_BACKGROUND = 2;
inline constexpr uint32_t WDI_SCAN_TRIGGER_ROAM = 3;
inline constexpr uint32_t WDI_SCAN_TRIGGER_ROAM_2 = 6;

inline constexpr NTSTATUS STATUS_NDIS_DOT11_MEDIA_IN_USE = MakeStatus(0xC0232001);

uint32_t WdiBandToInternal(AdapterContext* adapter, uint32_t wdiBand);
uint32_t InternalBandToWdi(AdapterContext* adapter, uint32_t band);
uint32_t GetWdiDot11ScanType(uint32_t wdiScanType);

// The 6 GHz condition the scan and the channel plan share.
bool NdisWdiScan6GhzAllowed(const AdapterContext* adapter);

// The DOT11_SCAN_REQUEST_V2 of a parsed request: its size, and the request
// written into a buffer of exactly that size. An SSID longer than 32 bytes
// is refused (0xC0010014) and nothing of it is written past its slot.
uint64_t NdisWdiDot11ScanRequestSize(const os::wdi::WdiScanParameters* parameters);
NDIS_STATUS NdisWdiFillDot11ScanRequest(std::span<uint8_t> buffer,
                                        const os::wdi::WdiScanParameters* parameters);

// Runs on the scan task's work item. Either the scan is accepted (0, or
// 0xC001000C for a task aborted before it started), or the OS is answered
// at once with a scan completion, or a failure is returned with no
// completion and the task left to its abort.
NDIS_STATUS NdisWdiSetOidDot11ScanRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                          const os::wdi::WdiScanParameters* parameters);

// Runs on the Wi-Fi Direct discovery task's work item: the device port's
// discovery reset and the search started as a scan (or the task answered
// at once: refused with its status, or found nothing while a scan runs).
NDIS_STATUS NdisWdiSetOidDot11P2PDiscoverRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                                 const void* parameters);
