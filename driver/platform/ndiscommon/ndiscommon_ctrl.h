// The control-thread dispatcher: one internal command at PASSIVE_LEVEL on
// the control, ICS or CSI thread. Ids with no work of their own are traced
// and dropped.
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
inline constexpr uint32_t INTERNAL_CMD_KEEP_ACTIVE_DONE = 0x10000901;
inline constexpr uint32_t INTERNAL_CMD_CSI_RECORD = 0x90000002;

// The dispatcher the control thread runs (installed as gControlThreadHandler).
NTSTATUS NdisCommonControlDispatch(PortContext* port, uint32_t commandId, uint8_t* payload,
                                   uint32_t payloadLength);
