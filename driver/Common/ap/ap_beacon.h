// The access point's beacon: the frame the firmware sends every beacon
// period from its template, built from the port's BSS (SSID, rates, DS
// parameter, TIM, ERP, RSN, HT, VHT and HE as the band gives them) and the
// OS's own elements, then handed to the firmware.
#pragma once
#include <cstdint>
#include <span>

#include <cstring>

#include "driver/platform/ndiscommon/adapter.h"

// Appends bytes while they fit; a frame that overflows is refused whole.
struct ApFrameWriter {
    std::span<uint8_t> out;
    size_t at = 0;
    bool overflow = false;
    void Bytes(const uint8_t* data, size_t n) {
        if (overflow || n > out.size() - at) {
            overflow = true;
            return;
        }
        if (n != 0) std::memcpy(out.data() + at, data, n);
        at += n;
    }
    void U8(uint8_t v) { Bytes(&v, 1); }
    void U16(uint16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        Bytes(b, 2);
    }
    void Element(uint8_t id, const uint8_t* body, size_t n) {
        if (n > 255) {
            overflow = true;
            return;
        }
        U8(id);
        U8(static_cast<uint8_t>(n));
        Bytes(body, n);
    }
    size_t Room() const { return overflow ? 0 : out.size() - at; }
};

// The pieces the beacon shares with the association response: the
// capability word, the rate elements (the extended ones only on 2.4 GHz
// and when asked for), the security elements, the HT and VHT bodies and the
// HE elements of the BSS.
uint16_t ApCapabilityOf(const PortContext* port);
// A beacon's header and fixed fields: broadcast, the BSSID as sender and
// BSS, the time stamp left to the firmware, the interval and capability.
void ApPutBeaconHeader(ApFrameWriter& w, const PortContext* port, uint16_t beaconInterval);
void ApPutRates(ApFrameWriter& w, const PortContext* port, bool withExtended);
void ApPutSecurity(ApFrameWriter& w, const PortContext* port);
void ApHtBodies(const PortContext* port, uint8_t cap[26], uint8_t op[22]);
void ApVhtBodies(const PortContext* port, uint8_t cap[12], uint8_t op[5]);
void ApPutHe(ApFrameWriter& w, const PortContext* port, bool sixGhz);

// The TIM element's body from the port's traffic bitmap: DTIM count and
// period, bitmap control (offset, group bit) and the partial virtual
// bitmap from the first byte pair with a set bit to the last non-zero
// byte (one zero byte when none is set); its length, 4 to 11.
inline constexpr size_t AP_TIM_BODY_MAX = 3 + 8;
size_t ApTimBody(const PortContext* port, uint8_t dtimCount, uint8_t out[AP_TIM_BODY_MAX]);

// Builds the beacon into out; each build steps the port's DTIM count; its length and the TIM element's offset come
// back. False (nothing usable) when the frame would not fit.
bool MgntPktConstructAPBeaconFrame(AdapterContext* adapter, PortContext* port,
                                   std::span<uint8_t> out, uint32_t* length, uint16_t* timOffset);
// The beacon of an independent BSS the port joined: CCK, CCK and OFDM or
// OFDM rates by channel and the AdhocOfdm setting (the port's rate words
// follow them), IBSS parameter set, ERP with extended rates, the WPA-None
// or RSN element, the OS's elements and HT when the ad hoc HT switch is on.
// The port becomes the adapter's beaconing port. Its length; 0 without the
// port's own entry or when the frame does not fit.
uint32_t MgntPktConstructIBSSBeaconFrame(AdapterContext* adapter, PortContext* port,
                                         std::span<uint8_t> out);
// The probe response of a port running an independent BSS to the address,
// built into buffer: the beacon's rates, parameter sets and security, ERP
// 0, and with the ad hoc HT switch the HT elements with the secondary
// channel offset (VHT too above channel 14). Length 0 when it does not fit.
void MgntPktConstructProbRspFrame(PortContext* port, const uint8_t* address,
                                  std::span<uint8_t> buffer, uint32_t* length);
// Rebuilds the port's beacon into its template buffer; the firmware gets it
// with the BSS's other commands (the beacon-template command). False when
// the beacon could not be built.
bool MgntPktSendBeacon(AdapterContext* adapter, PortContext* port);
