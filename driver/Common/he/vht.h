// The port's own HT and VHT configuration and elements, its operating
// bandwidth and centre channels, and the 5 GHz channel geometry they use.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/platform/ndiscommon/adapter.h"

// Declarations that work on the state of an adapter and, in most cases, one of its ports. The
// channel and width helpers hand their results back through pointers, so the caller supplies the
// storage. The last two convert between the driver's bandwidth code and the VHT operation width;
// the way back also takes the HT secondary offset, since VHT width 0 covers both 20 and 40 MHz.
NTSTATUS VhtInitCtrl(AdapterContext* adapter, PortContext* port);
void VhtInittMimoCtrlField(AdapterContext* adapter, PortContext* port);
void VhtInitCapIE(AdapterContext* adapter, PortContext* port, bool clear);
void VhtInitOpIE(AdapterContext* adapter, PortContext* port, bool clear);
void VhtInitExtBssLoadIE(AdapterContext* adapter, PortContext* port);

void MlmeInfoSetHtVht(AdapterContext* adapter, PortContext* port, const HtVhtSetup& setup);

bool ChannelListHasHt40Pair(AdapterContext* adapter, uint8_t centreChannel, uint8_t primaryChannel);
void Vht5GCentralChannelDecision(AdapterContext* adapter, uint8_t primaryChannel, uint8_t bw,
                                 uint8_t* centre);
void Vht5GBwDecisionByChannel(AdapterContext* adapter, uint8_t primaryChannel, uint8_t centre,
                              uint8_t* bw);
void VhtMcsMapIntersect(uint16_t* out, uint16_t a, uint16_t b);
uint8_t cnmBwToVhtOpChannelWidth(uint8_t bw);
uint8_t cnmVhtOpWidthToBw(uint8_t vhtWidth, uint8_t htSecondaryOffset);
