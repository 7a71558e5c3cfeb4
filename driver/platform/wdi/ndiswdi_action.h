// The OS's plain action frames (radio measurement, WNM and the like): the
// 802.11 header put before the OS's body, the protected bit of robust
// categories, and the frame handed to the port's action-frame machine with
// the time-outs of its send and of the wait for the answer. A look at the
// outgoing measurement and WNM frames traces them and ends the BSS
// transition's candidate hold once the OS answered the request.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv.h"

// The send time-out of a request loses this much (the frame's own airtime
// and the transmit report's way back) when it is longer.
inline constexpr uint32_t ACTION_REQUEST_TIMEOUT_SLACK_MS = 80;

// STATUS_SUCCESS once the frame is on its way to the machine, which then
// completes the OS's task. STATUS_INSUFFICIENT_RESOURCES while another
// frame is under way or without a buffer; STATUS_UNSUCCESSFUL for a
// unicast frame of a connected port 0 to anyone but its AP;
// NDIS_STATUS_INVALID_DATA without parameters; NDIS_STATUS_INVALID_LENGTH
// for a body that does not fit a frame buffer; STATUS_NOT_SUPPORTED for a
// channel the port is not on.
NTSTATUS NdisWdiSendRequestActionFrame(AdapterContext* adapter, PortContext* port,
                                       const os::wdi::WdiSendActionFrame* params);
NTSTATUS NdisWdiSendResponseActionFrame(AdapterContext* adapter, PortContext* port,
                                        const os::wdi::WdiSendActionFrame* params);
// Direction 1 for a request, 0 for a response; the frame with its header.
void NdisWdiTraceActionFrameRawData(AdapterContext* adapter, PortContext* port, uint8_t direction,
                                    const uint8_t* frame, uint32_t length);
