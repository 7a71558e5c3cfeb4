#include "driver/hal/chips/zqvarna2x_postdl.h"

NTSTATUS AsicVarna2xPostFwDownloadInit(AdapterContext*) { return STATUS_SUCCESS; }

void AsicVarna2xFillStartupOps(ChipOps* ops) { ops->PostFwDownloadInit = AsicVarna2xPostFwDownloadInit; }
