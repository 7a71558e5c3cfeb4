// Received management frames of the station receive path: the receive rules
// of protected management frames, frames the firmware matched against a
// network-list offload, and which ports' MLME gets a frame.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// True when the frame was consumed (the packet is then freed here); false
// when the caller frees it.
bool OspreyRecvProcessMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                              const int8_t signal[3]);
bool Varna3xRecvProcessMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                               const int8_t signal[3]);
