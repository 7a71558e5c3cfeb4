// Statistics and information events: station statistics (0x21) through the
// chip's parser or the generic one, the WLAN information block (0xCD), the
// PCIe link-state counters (0xDA) and the init-command result (0xFD); and
// what a station's statistics tell the OS (its counters, link speed and
// signal).
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t STA_STATS_ORI_LENGTH = 308;  // header and 296-byte payload
inline constexpr uint32_t WLAN_INFO_EVENT_LENGTH = 168;

// Event 0x21: the chip's `ProcessStaStatistics` operation, or the generic
// parser when the chip has none.
void ProcessStaStatisticsEvent(AdapterContext* adapter, std::span<const uint8_t> event);
// Event 0xCE: the chip's MIB parser, the older generation's on a chip without one.
void ProcessGetMIBInfoEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessStaStatisticsOri(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessWlanInfo(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcesPcieEnteredLinkStateCounterEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessInitEventCmdResult(AdapterContext* adapter, std::span<const uint8_t> event);

// A connected station's statistics record becomes the port's counters for
// the OS's statistics query (the PHY entry of the rate table in use), and a
// new link speed or beacon signal a link-state indication.
void StaStatisticsToPort(AdapterContext* adapter, PortContext* port,
                         const StaStatisticsRecord& record);

// PHY counter positions of the OS's statistics (0-based).
inline constexpr uint32_t WDI_PHY_TRANSMITTED = 0;
inline constexpr uint32_t WDI_PHY_FAILED = 2;
inline constexpr uint32_t WDI_PHY_RETRY = 3;
inline constexpr uint32_t WDI_PHY_RECEIVED = 10;
inline constexpr uint32_t WDI_PHY_FCS_ERRORS = 17;
// MAC counter positions (0-based).
inline constexpr uint32_t WDI_MAC_TRANSMITTED = 0;
inline constexpr uint32_t WDI_MAC_RECEIVED = 1;
inline constexpr uint32_t WDI_MAC_TX_FAILURE = 2;
inline constexpr uint32_t WDI_MAC_RX_FAILURE = 3;
