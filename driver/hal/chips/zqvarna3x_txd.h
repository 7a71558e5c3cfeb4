// The transmit descriptor of the newer register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/txinfo_types.h"

// Bytes in front of a firmware command's payload: the descriptor and the
// unified header (48) while the RAM firmware runs, the legacy header (64)
// before.
uint32_t AsicVarna3xCmdHeaderLength(AdapterContext* adapter);
void AsicVarna3xXmitWriteTxD(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info);
