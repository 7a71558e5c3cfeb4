// The private requests of test settings: power-save and test modes; port
// 0's association, block-ack, TWT and spatial-reuse settings; firmware
// debug items, the coexistence type and the tools' scratch words; radar
// detection and the 6 GHz listen channel.
#pragma once
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

QVO_PRIVATE_HANDLER(FuncDynamicDtim);
QVO_PRIVATE_HANDLER(FuncTpTestMode);
QVO_PRIVATE_HANDLER(FuncResetDefaul);
QVO_PRIVATE_HANDLER(FuncSetBcc);
QVO_PRIVATE_HANDLER(FuncSetUapsd);
QVO_PRIVATE_HANDLER(FuncSetPwrSave);
QVO_PRIVATE_HANDLER(FuncSetPsMode);
QVO_PRIVATE_HANDLER(FuncSetReassociate);
QVO_PRIVATE_HANDLER(FuncSetAssociate);
QVO_PRIVATE_HANDLER(FuncSetAxBaSize);
QVO_PRIVATE_HANDLER(FuncSetTwt);
QVO_PRIVATE_HANDLER(FuncSetSrEnable);
QVO_PRIVATE_HANDLER(FuncGetSrInfo15);
QVO_PRIVATE_HANDLER(FuncGetSrInfo18);
QVO_PRIVATE_HANDLER(FuncSendCmdC5);
QVO_PRIVATE_HANDLER(FuncGetScratchPair);
QVO_PRIVATE_HANDLER(FuncSetScratchPair);
QVO_PRIVATE_HANDLER(FuncSetCoextp);
QVO_PRIVATE_HANDLER(FuncGetCoextp);
QVO_PRIVATE_HANDLER(FuncSwDebug);
QVO_PRIVATE_HANDLER(FunSetRadarDetectMode);
QVO_PRIVATE_HANDLER(FunSetRddReport);
QVO_PRIVATE_HANDLER(FuncStubByte);
QVO_PRIVATE_HANDLER(FuncStubQuery8);
QVO_PRIVATE_HANDLER(FuncListen6GAP);
