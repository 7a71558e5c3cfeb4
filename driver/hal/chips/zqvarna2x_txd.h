// The transmit descriptor of the older register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/txinfo_types.h"

void AsicVarna2xXmitWriteTxD(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info);
// 64: the descriptor and the legacy command header in front of a command.
uint32_t AsicVarna2xCmdHeaderLength();
