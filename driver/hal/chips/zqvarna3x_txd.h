// The transmit descriptor of the newer register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/txinfo_types.h"

void AsicVarna3xXmitWriteTxD(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info);
