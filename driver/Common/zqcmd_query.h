// Firmware commands that ask for information, steer diagnostics, switch
// monitor mode, configure wake-on-WLAN and reach chip registers through the
// firmware; and the start-up commands of the post-download configuration.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Monitor-mode bands and widths.
inline constexpr uint8_t SNIFFER_BAND_24G = 1;
inline constexpr uint8_t SNIFFER_BAND_5G = 2;
inline constexpr uint8_t SNIFFER_BAND_6G = 3;
inline constexpr uint8_t SNIFFER_WIDTH_80 = 2;
inline constexpr uint8_t SNIFFER_WIDTH_160 = 3;
inline constexpr uint32_t SNIFFER_LEAVE_WAIT_US = 500'000;

// Centre channel of a monitor channel; 0 when the table has none.
uint8_t GetSnifferCentralChannel(uint8_t band, uint8_t width, uint8_t channel);
uint8_t GetSnifferCentralChannel6G(uint8_t width, uint8_t channel);
NTSTATUS ZqCmdSetSnifferMode(AdapterContext* adapter, uint8_t enable, uint8_t band,
                             uint8_t channel, uint8_t width);

// The hardware WLAN counters of the port's own-role peer (command 0xCD),
// waiting for the answer: the caller's 160-byte buffer goes out with byte 0
// set to the peer's station-record index and the rest of its 4-byte head
// cleared; the answer's 156 bytes land behind the head. STATUS_UNSUCCESSFUL
// without port, buffer or peer (nothing sent).
inline constexpr uint32_t HW_WLAN_INFO_LENGTH = 160;
inline constexpr uint32_t HW_WLAN_INFO_HEAD = 4;
NTSTATUS ZqCmdGetHwWlanInfo(AdapterContext* adapter, PortContext* port,
                            std::span<uint8_t, HW_WLAN_INFO_LENGTH> buffer);
NTSTATUS ZqCmdGetMIBInfo(AdapterContext* adapter, PortContext* port);
// Station statistics of the port's peer (its access point, or the group
// owner of a client port); refused without a firmware command when the peer
// has no key yet. The requester value is kept driver-wide for the answer.
NTSTATUS ZqCmdGetStaInfo(AdapterContext* adapter, PortContext* port, uint8_t requester);
NTSTATUS ZqCmdGetStaInfoNoWait(AdapterContext* adapter, PortContext* port, uint8_t requester);
// The latest request's clear argument: every event 0x21 that follows a
// clearing request clears the since-clear sums again.
extern std::atomic<uint8_t> StaStatisticsClearFlag;
NTSTATUS ZqCmdQueryCurrentTemperature(AdapterContext* adapter);
NTSTATUS ZqCmdQueryLinkQuality(AdapterContext* adapter);
NTSTATUS ZqCmdSerControl(AdapterContext* adapter, uint8_t action, uint8_t value1, uint8_t value2);
NTSTATUS ZqCmdSetCSICtrl(AdapterContext* adapter, std::span<const uint8_t, 5> request);
// The in-chip sniffer's 84-byte control record (command 0x93); byte 4 is
// its type, and type 3 goes out with extended id 4.
inline constexpr uint32_t ICS_SNIFFER_RECORD_LENGTH = 84;
NTSTATUS ZqCmdSetIcsSniffer(AdapterContext* adapter,
                            std::span<const uint8_t, ICS_SNIFFER_RECORD_LENGTH> record);
NTSTATUS ZqCmdWoWCtrl(AdapterContext* adapter, std::span<const uint8_t, 176> record);
NTSTATUS ZqCmdWoWGPIOCfg(AdapterContext* adapter, uint8_t enable);

// A chip register through the firmware: {u32 address, u32 value}.
struct FwRegisterRecord {
    uint32_t Address = 0;
    uint32_t Value = 0;
};
// The value is known only when the read answers STATUS_SUCCESS; on any
// failure it is set to FW_REGISTER_UNKNOWN and the failure is returned, so a
// value from an earlier read is never passed on.
inline constexpr uint32_t FW_REGISTER_UNKNOWN = 0xFFFFFFFF;
NTSTATUS ZqFwCmdGetCr(AdapterContext* adapter, FwRegisterRecord* record);
NTSTATUS ZqFwCmdSetCr(AdapterContext* adapter, const FwRegisterRecord* record);

// Post-download commands.
NTSTATUS ZqCmdUpdateMbmcMode(AdapterContext* adapter, uint8_t enable);
NTSTATUS ZqCmdPollRadioSwitch(AdapterContext* adapter, uint8_t mode);
