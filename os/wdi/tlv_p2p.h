// Messages of the OS's Wi-Fi Direct properties.
#pragma once
#include <cstdint>

#include "os/wdi/tlv.h"

namespace os::wdi {

// OID_WDI_SET_P2P_LISTEN_STATE: 0 stop listening, 8 and 24 listen, 16
// listen afresh (the listen count starts again).
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_OFF = 0;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_DISCOVERABLE = 8;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_RESTART = 16;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_AUTONOMOUS = 24;
struct WdiP2pListenStateParameters {
    uint32_t ListenState;
};
inline constexpr TlvField kP2pListenStateFields[] = {
    {WDI_TLV_P2P_LISTEN_STATE, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgSetP2pListenState{
    "SET_P2P_LISTEN_STATE", sizeof(WdiP2pListenStateParameters), kP2pListenStateFields};

}  // namespace os::wdi
