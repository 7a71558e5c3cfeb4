// Reassembly of fragments and the final delivery of unicast data: a frame
// that is not a fragment is handed to the OS as it is (no reassembly or
// reordering yet); fragments are not taken.
#pragma once
#include <cstdint>

#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/adapter.h"

// True when the frame was consumed.
inline bool OspreyProcGeneralUcDataPkt(AdapterContext* adapter, PortContext* port,
                                       RxDmaqPacket* packet, uint8_t tid, bool fragment) {
    if (fragment) return false;
    NdisCommonReportEthFrameToLLC(adapter, port, packet, tid, false, false);
    return true;
}
