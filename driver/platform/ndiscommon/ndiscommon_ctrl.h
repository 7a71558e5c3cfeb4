// The control-thread dispatcher: one internal command at PASSIVE_LEVEL on
// the control, ICS or CSI thread. Commands whose work belongs to a part of
// the driver not in place yet are traced and dropped.
#pragma once
#include <cstdint>

#include "driver/Common/common_types.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wditask.h"

inline constexpr uint32_t INTERNAL_CMD_PORT_RESET = 0x10000002;
inline constexpr uint32_t INTERNAL_CMD_DEFAULT_KEY_ID = 0x10000003;
inline constexpr uint32_t INTERNAL_CMD_POWER_MGMT = 0x1000001C;
inline constexpr uint32_t INTERNAL_CMD_MLME_PERIODIC = 0x1000001D;
inline constexpr uint32_t INTERNAL_CMD_SET_PHY_MODE = 0x10000025;
inline constexpr uint32_t INTERNAL_CMD_LINK_LOST = 0x10000034;
inline constexpr uint32_t INTERNAL_CMD_RAW_SEND = 0x10000037;
inline constexpr uint32_t INTERNAL_CMD_RESEND_FRAME = 0x10000038;
inline constexpr uint32_t INTERNAL_CMD_DRIVER_OWN = 0x10000040;
inline constexpr uint32_t INTERNAL_CMD_CORE_DUMP_SWITCH = 0x10000041;
inline constexpr uint32_t INTERNAL_CMD_CORE_DUMP_WRITE = 0x10000042;
inline constexpr uint32_t INTERNAL_CMD_FACT_CAL_COLLECT = 0x10000045;
inline constexpr uint32_t INTERNAL_CMD_FACT_CAL_WRITE = 0x10000046;
inline constexpr uint32_t INTERNAL_CMD_SA_QUERY = 0x10000047;
inline constexpr uint32_t INTERNAL_CMD_MCC_SWITCH = 0x10000100;
inline constexpr uint32_t INTERNAL_CMD_MLME_PERIODIC_PASSIVE = 0x10000200;
inline constexpr uint32_t INTERNAL_CMD_PRE_CAL = 0x10000300;
inline constexpr uint32_t INTERNAL_CMD_SCAN_ABORT = 0x10000301;
inline constexpr uint32_t INTERNAL_CMD_RADIO_PERIODIC = 0x10000500;
inline constexpr uint32_t INTERNAL_CMD_MCC_MCAST_ABORT = 0x10000800;
inline constexpr uint32_t INTERNAL_CMD_POWER_CONSUMPTION = 0x10000900;
inline constexpr uint32_t INTERNAL_CMD_ICS_LOG_SWITCH = 0x80000001;
inline constexpr uint32_t INTERNAL_CMD_ICS_RECORD = 0x80000002;
inline constexpr uint32_t INTERNAL_CMD_CSI_LOG_SWITCH = 0x90000001;
inline constexpr uint32_t INTERNAL_CMD_CSI_RECORD = 0x90000002;

// The ICS record written to the ICS log file: a 12-byte head, then the
// payload's first n bytes (n is the payload's first 16-bit word).
inline constexpr uint32_t ICS_RECORD_MAGIC = 0x44E98CAF;
inline constexpr uint32_t ICS_RECORD_HEAD_SIZE = 12;
// Builds the record into out (head + n bytes); false when n is below 2 or
// beyond the payload, or out is too short.
bool BuildIcsRecord(const uint8_t* payload, uint32_t length, uint8_t* out, uint32_t outSize,
                    uint32_t* written);

// The dispatcher the control thread runs (installed as gControlThreadHandler).
NTSTATUS NdisCommonControlDispatch(PortContext* port, uint32_t commandId, uint8_t* payload,
                                   uint32_t payloadLength);

// Where the factory-calibration collection runs; traces and returns until
// the calibration cache is in place.
void NdisCommonFactCalCollect(AdapterContext* adapter);

// The diagnostic files the dispatcher writes: open (1) or close (0).
NTSTATUS PlatformOpenCoreDumpFile(AdapterContext* adapter, uint8_t open);
NTSTATUS PlatformOpenIcsLogFile(AdapterContext* adapter, uint8_t open);
NTSTATUS PlatformOpenCsiLogFile(AdapterContext* adapter, uint8_t open);
