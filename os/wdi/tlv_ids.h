// Every WDI TLV type id, in one table.
#pragma once
#include <cstdint>

namespace os::wdi {

enum WdiTlvId : uint16_t {
    WDI_TLV_CANCEL_PARAMETERS = 0x0001,
    WDI_TLV_DELETE_PORT_PARAMETERS = 0x0002,
    WDI_TLV_OPERATION_MODE = 0x0003,
    WDI_TLV_RADIO_STATE_PARAMETERS = 0x0004,
    WDI_TLV_DISCONNECT_PARAMETERS = 0x0005,
    WDI_TLV_DOT11_RESET_PARAMETERS = 0x0006,
    WDI_TLV_CONFIGURED_MAC_ADDRESS = 0x0007,
};

}  // namespace os::wdi
