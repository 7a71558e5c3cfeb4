// Named settings by private request: set or read one run-time setting by
// its name in the adapter's configuration table (56-byte record: u32 value,
// 52-byte name).
#pragma once
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

QVO_PRIVATE_HANDLER(FuncSetNamedSetting);
QVO_PRIVATE_HANDLER(FuncGetNamedSetting);
