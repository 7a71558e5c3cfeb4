/*
 * Holds the WPS side of a port's group formation: P2pWpsReset clears the session, P2pWpsStartInfo
 * records the peer and its SSID, and P2pSetWps begins a run by choosing the role, preparing the
 * PIN and starting the walk. The state lives in the port, so these calls share it without passing
 * it on. The walk deadline is only stored here; SessionTimers in p2pms.cpp compares it with the
 * clock and ends the session. The two decode functions just give texts for traces.
 */
#include "driver/Common/p2p/p2p_wps.h"

#include <cstring>

#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/clock.h"

namespace {

// Bits 12 to 14 of the control word, so the result is 0 to 7: a word of 0x3000 gives 3.
uint32_t ConfigMethodBits(const PortContext* port) { return (port->WifiDirectControl >> 12) & 0x7; }

// Tells a PIN that was set from a cleared buffer. The digit '0' is 0x30 in ASCII, so the PIN
// "0000" counts as set while four zero bytes do not.
bool NonZero(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return true;
    }
    return false;
}

void StartWalk(PortContext* port) {
    // System time counts units of 100 ns, hence 10000 per millisecond. The factor is widened first
    // because a 32-bit product would wrap above 429496 ms.
    port->WpsWalkDeadline =
        static_cast<uint64_t>(os::Clock::SystemTime()) + uint64_t{WPS_WALK_TIME_MS} * 10000;
    port->WpsWalkState = 2;
    port->WpsProgress = 4;
}

}  // namespace

uint16_t P2pDefaultConfigMethod(AdapterContext*, PortContext* port) {
    if (port == nullptr) return WPS_CONFIG_DEFAULT;
    // Selector values 0, 5, 6 and 7 have no method of their own and give the same default as a
    // null port.
    switch (ConfigMethodBits(port)) {
    case 1: return WPS_CONFIG_LABEL;
    case 2: return WPS_CONFIG_DISPLAY;
    case 3: return WPS_CONFIG_KEYPAD;
    case 4: return WPS_CONFIG_PUSHBUTTON;
    default: return WPS_CONFIG_DEFAULT;
    }
}

void P2pWpsReset(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    const bool autonomous = port->GoIntent == P2P_GO_INTENT_AUTONOMOUS;
    port->WpsSession = P2pWpsSession{};
    // An autonomous group owner keeps the rest of its session tail across a reset; only Flag0 and
    // the password id are overwritten for it below.
    if (!autonomous) port->WpsSessionTail = P2pWpsSessionTail{0, 0, 0, {}};
    port->WpsSessionTail.Flag0 = 0;
    // This is the raw selector 0 to 7, not a WPS_CONFIG value; P2pWpsStartInfo later replaces it
    // with the port's ConfigMethods.
    port->WpsSession.ConfigMethod = static_cast<uint16_t>(ConfigMethodBits(port));
    port->WpsSessionTail.DevPassId = P2P_DEV_PASS_ID_NONE;
    if (!autonomous) port->WpsSessionTail.Flag1 = 0;
}

void P2pWpsStartInfo(AdapterContext* adapter, PortContext* port, uint8_t kind) {
    if (adapter == nullptr || port == nullptr || port->PortNumber >= MAX_PORT_NUM) return;
    const PortOpState& op = adapter->PortOp[port->PortNumber];
    P2pWpsSession& s = port->WpsSession;
    std::memcpy(s.PeerAddr, op.Bssid, 6);
    // The length is bounded by the field, so an SSID that fills it without a terminator is taken
    // whole, and one with a zero byte inside ends there.
    const size_t ssidLength = strnlen(reinterpret_cast<const char*>(op.Ssid), sizeof(s.Ssid));
    std::memset(s.Ssid, 0, sizeof(s.Ssid));
    std::memcpy(s.Ssid, op.Ssid, ssidLength);
    s.SsidLength = static_cast<uint8_t>(ssidLength);
    s.ConfigMethod = port->ConfigMethods;
    s.Kind = kind;
    s.ConnectStateAtStart = static_cast<uint8_t>(port->P2pConnectState);
}

void P2pSetWps(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortNumber >= MAX_PORT_NUM) return;
    switch (port->P2pConnectState) {
    case P2P_ANY_IN_FORMATION_AS_CLIENT:
    case P2P_DO_WPS_ENROLLEE:
        port->WpsRunningKind = 1;
        break;
    case P2P_ANY_IN_FORMATION_AS_GO:
    case P2P_WPS_REGISTRA:
        port->WpsRunningKind = 2;
        break;
    default:
        break;
    }
    // A masked word that equals none of the four methods below starts no walk: progress and walk
    // state stay at 1 and the deadline at 0.
    port->WpsMethodWord = port->WpsRequestWord & WPS_METHOD_MASK;
    if (adapter->P2pContext != nullptr) {
        adapter->P2pContext->WpsFlag = 0;
        adapter->P2pContext->WpsState = 3;
    }
    port->WpsProgress = 1;
    std::memcpy(port->WpsRegistrarAddr, adapter->PortOp[port->PortNumber].Bssid, 6);
    // Zero means no walk is running, which SessionTimers relies on; StartWalk sets the real
    // deadline further down.
    port->WpsWalkDeadline = 0;
    port->WpsChannel = port->P2pFixedChannel;
    port->WpsChannelCopy = port->P2pFixedChannel;
    port->WpsWalkState = 1;
    switch (port->WpsMethodWord) {
    case WPS_METHOD_PBC:
        // The push-button device password: eight ASCII zeros.
        std::memset(port->WorkPin, '0', sizeof(port->WorkPin));
        std::memcpy(port->Pin, port->WorkPin, sizeof(port->Pin));
        port->WorkPinLengthCode = WPS_PIN_CODE_8;
        port->PinLengthCode = WPS_PIN_CODE_8;
        StartWalk(port);
        break;
    case WPS_METHOD_PIN_A:
    case WPS_METHOD_PIN_B:
    case WPS_METHOD_PIN_C:
        if (adapter->P2pContext != nullptr) adapter->P2pContext->WpsState = 3;
        if (port->PinLengthCode == WPS_PIN_CODE_4 && NonZero(port->Pin, 4)) {
            std::memcpy(port->WorkPin, port->Pin, 4);
            port->WorkPinLengthCode = WPS_PIN_CODE_4;
        } else if (port->PinLengthCode == WPS_PIN_CODE_8 && NonZero(port->Pin, 8)) {
            std::memcpy(port->WorkPin, port->Pin, 8);
            port->WorkPinLengthCode = WPS_PIN_CODE_8;
        }
        StartWalk(port);
        break;
    default:
        break;
    }
    // WPA2 pass phrase with CCMP.
    port->P2pAuthMode = 7;
    port->P2pGroupCipher = 4;
    port->P2pPairwiseCipher = 4;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u WPS kind %u method 0x%08x walk %u", port->PortNumber,
             port->WpsRunningKind, port->WpsMethodWord, port->WpsWalkState);
}

const char* decodeP2pConfigMethod(uint32_t value) {
    // The match is on the whole low half, so 0x108 (display and keypad) fits no single case and
    // gives the text for several methods.
    switch (value & 0xFFFF) {
    case 0: return "NOT SPECIFY CONFIG METHOD ";
    case 0x4: return "LABEL  LABEL ";
    case 0x8: return "DISPLAY  DISPLAY";
    case 0x80: return "PBC   PBC";
    case 0x100: return "KEYPAD  KEYPAD";
    default: return "***Multiple ConfigMethod***";
    }
}

const char* decodeP2pDevPassId(uint32_t value) {
    switch (value & 0xFFFF) {
    case 0: return "DEV_PASS_ID_PIN    ";
    case 1: return "DEV_PASS_ID_USER_SPECIFIED";
    case 4: return "DEV_PASS_ID_PBC";
    case 5: return "DEV_PASS_ID_REGISTRA_SPECIFIED";
    default: return "***UNKNOWN dpid***";
    }
}
