// Wi-Fi Protected Setup of a port: the end of its session, the WSC element
// of the station's association requests, the search for the one access
// point that runs push-button or PIN registration, and the EAP frames of a
// registration classified for the WSC machine.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The size of the WSC element the station's probe requests carry (two
// elements when the test switch splits it).
inline constexpr uint32_t WSC_PROBE_REQ_IE_MAX = 257;

// Ends the WPS session of the port: its state and result go back to none,
// the session's target is forgotten, and port 0 accepts any BSSID again.
void WscStop(AdapterContext* adapter, PortContext* port);

// The WSC element of an association request into out: Version, Request
// Type (1 for an enrollee, 3 for a registrar) and, for WPS 2.0, the
// vendor extension with version2. Its length (16 or 26), 0 when it does
// not fit.
uint32_t WscMakeAssocReqIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out);

// The WSC element of the station's probe requests into out (*length 0 when
// it does not fit): Version, Request Type, Config Methods, the UUID, the
// primary device type and, unless in short form, RF bands, association
// state, configuration error, device password id (push button when the
// hardware button forces it) and Selected Registrar for a registrar; WPS
// 2.0 adds the device name, manufacturer, model, the version2 vendor
// extension and, under the test switches, the test attribute and a split
// into two elements.
void WscMakeProbeReqIE(AdapterContext* adapter, PortContext* port, uint8_t shortForm,
                       std::span<uint8_t> out, uint16_t* length);

// The WSC machine's message for an EAPOL frame: EAPOL-Start and EAP
// requests 34, EAP responses 35, EAP failures 36; false for any other.
bool WscMsgTypeSubst(uint8_t eapolType, uint8_t eapCode, uint32_t* message);

// The scan table's access point in push-button (or PIN) registration: the
// index of the one access point found, -1 when none or more than one is
// (one that answered twice, with the same UUID-E, counts once; two at once
// are a session overlap). `taken` receives the number of entries that
// qualified. `table` is the table searched, the adapter's scan table when
// none is given: the index is always one of the table searched.
inline constexpr int WSC_AP_NOT_FOUND = -1;
int WscPBCModeAPSearch(AdapterContext* adapter, PortContext* port, uint32_t* taken,
                       BssTable* table = nullptr);
int WscPINModeAPSearch(AdapterContext* adapter, PortContext* port, uint32_t* taken,
                       BssTable* table = nullptr);
