// Regulatory services the adapter core reads: the adapter's channel list and
// the platform switches the adapter core reads.
#pragma once
#include <cstdint>
#include <string_view>

#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "os/status.h"

struct AdapterContext;

// Copies up to capacity channel numbers of the adapter's channel list, in
// list order; returns how many were copied. Empty until the first
// DomainGetDomainInfo (driver/Common/rlm/rlm_domain.h).
uint32_t rlmDomainGetChannelNumbers(AdapterContext* adapter, uint8_t* channels, uint32_t capacity);

struct PortContext;
// The 6 GHz power limits alone (driver/Common/zqcmd_pwrlimit.cpp).
NTSTATUS rlmDomainSendPwrLimitCmd_6GOnly(AdapterContext* adapter);
