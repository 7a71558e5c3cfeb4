// Adapter capabilities: the record the OS learns the adapter from, its PHY
// and band lists with the channels of the current plan, and the reply to
// OID_WDI_GET_ADAPTER_CAPABILITIES.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/miniport.h"
#include "os/wdi/tlv.h"

inline constexpr uint32_t WDI_CAP_POOL_TAG = os::PoolTag("40ZQ");

// Hlk_feature_optional bits the record follows.
inline constexpr uint32_t HLK_STATION_BIT0 = 0x1;
inline constexpr uint32_t HLK_STATION_BIT1 = 0x2;
inline constexpr uint32_t HLK_INTERFACE_BIT2 = 0x4;
inline constexpr uint32_t HLK_PM_CAPABILITIES = 0x8;
inline constexpr uint32_t HLK_AP_P2P_ATTRIBUTES = 0x10;

// WDI band ids.
inline constexpr uint32_t WDI_BAND_ID_2400 = 1;
inline constexpr uint32_t WDI_BAND_ID_5000 = 2;
inline constexpr uint32_t WDI_BAND_ID_6000 = 3;

// Builds the record (PHY and band lists first, with the per-row OID
// parameter buffers) once the adapter is up.
NTSTATUS WdiInitAttrib(AdapterContext* adapter);
NTSTATUS WdiInitPhyBandAttrib(AdapterContext* adapter);
// Releases every owned list and the parameter buffers; a record never built
// frees nothing.
void WdiFreeAttrib(AdapterContext* adapter);

// Fills up to entries.size() (channel, centre frequency) pairs from the
// channel list for selector 1 (2.4 GHz), 2 (5 GHz) or 5 (6 GHz); selectors
// 3 and 4 take the band of that id. Returns how many were filled.
uint32_t WdiInitBandChannelList(AdapterContext* adapter,
                                std::span<os::wdi::WdiChannelMapping> entries, uint32_t selector);
// Centre frequency in MHz of a channel of a band (WDI band id).
uint32_t WdiChannelFrequency(uint32_t bandId, uint32_t channel);
// Whether the band list carries 6 GHz.
bool WdiCap6gBandPresent(AdapterContext* adapter);
// Whether the device id is one of those that report HE.
bool WdiCapHeDevice(uint16_t deviceId);

// The capability reply, generated from the record and written into the
// OID's information buffer.
NTSTATUS WdiGeneratorGetAdapterCapabilities(AdapterContext* adapter, NDIS_OID_REQUEST* request);

// The adapter's channel list as one line of text (channel/band and its
// passive and radar marks), for the scenario runner.
std::string WdiFormatChannelList(AdapterContext* adapter);
