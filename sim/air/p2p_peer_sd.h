// The frames a simulated Wi-Fi Direct peer sends besides group formation:
// the GAS frames of service discovery (initial and comeback request and
// response with the ANQP vendor query of the Wi-Fi Direct OUI) and the
// vendor action presence request. Built from the standard's layouts with
// the simulator's own code, as whole MPDUs.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

// GAS initial request asking for every service protocol.
std::vector<uint8_t> GasInitialRequest(const Mac& to, const Mac& from, uint8_t token,
                                       uint8_t transactionId, uint16_t sequence);
// GAS initial response: status, comeback delay and (without delay) the
// ANQP vendor response.
std::vector<uint8_t> GasInitialResponse(const Mac& to, const Mac& from, uint8_t token,
                                        uint16_t status, uint16_t comebackDelay,
                                        uint8_t transactionId, uint16_t sequence);
// GAS comeback request (action 12) or response (13, with its fragment id).
std::vector<uint8_t> GasComeback(const Mac& to, const Mac& from, uint8_t action, uint8_t token,
                                 uint8_t fragmentId, uint16_t sequence);
// Presence request (vendor action, subtype 1) with one NoA descriptor.
std::vector<uint8_t> PresenceRequest(const Mac& to, const Mac& from, uint8_t token,
                                     uint8_t count, uint32_t durationUs, uint32_t intervalUs,
                                     uint32_t startUs, uint16_t sequence);

// A GAS frame as read back: action, token and the fields of the initial
// frames; none when the frame is not a GAS public action frame.
struct GasView {
    Mac a1{}, a2{}, a3{};
    uint8_t action = 0;
    uint8_t token = 0;
    uint16_t status = 0;
    uint16_t comebackDelay = 0;
    size_t length = 0;  // the whole MPDU
    uint8_t transactionId = 0;
};
std::optional<GasView> ReadGas(std::span<const uint8_t> mpdu);

// A vendor action frame of the Wi-Fi Direct OUI as read back.
struct P2pVendorActionView {
    Mac a1{}, a2{};
    uint8_t subtype = 0;
    uint8_t token = 0;
    std::vector<uint8_t> attributes;
};
std::optional<P2pVendorActionView> ReadP2pVendorAction(std::span<const uint8_t> mpdu);

}  // namespace sim
