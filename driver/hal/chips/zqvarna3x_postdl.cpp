#include "driver/hal/chips/zqvarna3x_postdl.h"

NTSTATUS AsicVarna3xPostFwDownloadInit(AdapterContext*) { return STATUS_SUCCESS; }

void AsicVarna3xFillStartupOps(ChipOps* ops) { ops->PostFwDownloadInit = AsicVarna3xPostFwDownloadInit; }
