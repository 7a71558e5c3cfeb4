#include "driver/Common/ap/ap_recv.h"

#include <cstring>
#include <span>

#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr size_t kControlHeader = 16;  // PS-Poll
constexpr uint8_t kSubtypeAuth = 11;

void ApRx(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
          const int8_t signal[3], const RxdLayout& layout) {
    if (packet->Header == nullptr || packet->RxDescriptor == nullptr ||
        packet->FrameLength < kControlHeader) {
        RxDmaqFree(adapter, packet);
        return;
    }
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    const RxdFields fields = RxdFieldsOf(layout, packet);
    const uint8_t type = (frame[0] >> 2) & 0x3;
    const uint8_t subtype = (frame[0] >> 4) & 0xF;
    const bool protectedFrame = (frame[1] & 0x40) != 0;
    const bool toBss = (frame[4] & 0x01) != 0 || std::memcmp(frame.data() + 4, port->MacAddress, 6) == 0;
    // The shared-key third frame is under the default WEP key, which the
    // authentication machine checks itself: the chip's missing key is no
    // error for it. Any other cipher error loses the frame.
    const bool sharedKeyThird = type == 0 && subtype == kSubtypeAuth && protectedFrame &&
                                fields.CipherErrors == RXD_ERROR_KEY_MISS;
    if (type != 0 && toBss && !fields.HeaderTranslated && fields.CipherErrors == 0)
        ApRxNonManagement(adapter, port, frame, fields.WlanIndex);
    if (type != 0 || (fields.CipherErrors != 0 && !sharedKeyThird) || !toBss ||
        (frame[1] & 0x3) != 0) {
        RxDmaqFree(adapter, packet);
        return;
    }
    MlmeEnqueueForRecv(adapter, port, fields.WlanIndex, signal[0], signal[1], signal[2],
                       packet->FrameLength, packet->Header);
    RxDmaqFree(adapter, packet);
}

}  // namespace

void OspreyApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                const int8_t signal[3]) {
    if (adapter == nullptr || packet == nullptr) return;
    if (port == nullptr) {
        RxDmaqFree(adapter, packet);
        return;
    }
    ApRx(adapter, port, packet, signal, kRxdLayoutVarna2x);
}

void Varna3xApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                 const int8_t signal[3]) {
    if (adapter == nullptr || packet == nullptr) return;
    if (port == nullptr) {
        RxDmaqFree(adapter, packet);
        return;
    }
    ApRx(adapter, port, packet, signal, kRxdLayoutVarna3x);
}
