// Group-owner channel and scan-channel controls of the private control
// device: the group owner's usable and preferred channels, its operating
// channel and visibility, the scan filter, fixed scan channels and the
// 5 GHz preference.
#pragma once
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

QVO_PRIVATE_HANDLER(FuncGetGoSupportCH);
QVO_PRIVATE_HANDLER(FuncSetGoPreferredCH);
QVO_PRIVATE_HANDLER(FuncResetGoPreferredCH);
QVO_PRIVATE_HANDLER(FuncSetGoOperationCH);
QVO_PRIVATE_HANDLER(FuncSetScanFilter);
QVO_PRIVATE_HANDLER(FuncResetScanFilter);
QVO_PRIVATE_HANDLER(FuncEnableGoShow);
QVO_PRIVATE_HANDLER(FuncDisableGoShow);
QVO_PRIVATE_HANDLER(FuncSetGoPreferredCHPhymode);
QVO_PRIVATE_HANDLER(FuncResetGoPreferredCHPhymode);
QVO_PRIVATE_HANDLER(FuncGetGoPreferredCHPhymode);
QVO_PRIVATE_HANDLER(FuncSetLegacyAndP2PScanCH);
QVO_PRIVATE_HANDLER(FuncResetLegacyAndP2PScanCH);
QVO_PRIVATE_HANDLER(FuncSetGoPreferredBand5G);
