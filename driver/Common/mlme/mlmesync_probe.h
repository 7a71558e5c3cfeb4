// Probe requests and the elements scans carry: the scan extended
// capabilities, the MBO-OCE element with its non-preferred channel report,
// the check of a received probe request and the received-probe-request
// action of the synchronisation machine; the BSS colour change of the
// connected access point.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t SCAN_EXT_CAP_IE_LENGTH = 12;
inline constexpr uint32_t MBO_OCE_IE_LENGTH = 9;
// Frame kinds of the MBO-OCE element: association requests 0 and 2, scans
// and probe requests 4.
inline constexpr uint32_t MBO_FRAME_ASSOC = 0;
inline constexpr uint32_t MBO_FRAME_REASSOC = 2;
inline constexpr uint32_t MBO_FRAME_SCAN = 4;
// Non-preferred channel report forms.
inline constexpr uint32_t NON_PREF_FORM_MBO_ATTRIBUTE = 0;
inline constexpr uint32_t NON_PREF_FORM_WNM_SUBELEMENT = 1;
// Entries one report may carry so that its element keeps within 255 bytes.
inline constexpr uint32_t NON_PREF_MAX_MBO_ATTRIBUTES = (255 - 7) / 6;
inline constexpr uint32_t NON_PREF_MAX_WNM_SUBELEMENTS = 255 / 10;
// The largest output of each builder.
inline constexpr uint32_t MBO_OCE_IE_MAX = MBO_OCE_IE_LENGTH + 6 * NON_PREF_MAX_MBO_ATTRIBUTES;

// The probe request of a join (the only one the driver builds itself):
// directed at the target BSSID in an infrastructure join, with the port's
// desired SSID, rates, HT, extended capabilities, interworking, MBO-OCE,
// VHT and HE elements as the join's channel and band allow. A frame that
// would not fit the buffer is not built (length 0).
void MgntPktConstructProbeReqFrame(PortContext* port, std::span<uint8_t> buffer, uint32_t* length);

// The 12-byte extended-capabilities element of scans.
void MlmeBuildScanExtCapIE(PortContext* port, std::span<uint8_t, SCAN_EXT_CAP_IE_LENGTH> out,
                           uint32_t* length);
// out must hold MBO_OCE_IE_MAX bytes.
void MboMakeMBOOceIE(AdapterContext* adapter, PortContext* port, uint32_t frameKind,
                     std::span<uint8_t> out, uint32_t* length);
// Writes the report of the adapter's non-preferred channels; out must hold
// 255 bytes. The entries beyond what one element holds are left out.
void MboMakeNonPrefChnlReport(AdapterContext* adapter, PortContext* port, uint32_t form,
                              std::span<uint8_t> out, uint32_t* length);
// Checks a received probe request (the whole frame from its header) and
// takes out the transmitter address and the SSID.
bool PeerProbeReqSanity(AdapterContext* adapter, std::span<const uint8_t> frame,
                        uint8_t address[6], uint8_t ssid[32], uint8_t* ssidLength);
// The certification-test patch of the OS's scan elements (in place).
void MlmeProbeRspSanityWpsQtTest(std::span<uint8_t> elements);

void MlmeSyncPeerProbeReqAction(AdapterContext* adapter, MlmeQueueElement* element);

struct BssColorChange {
    uint8_t Countdown = 0;
    uint8_t NewColor = 0;
};
// True when the entry's BSS colour was changed.
bool MlmeSyncRecBcnInfoForClient(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                                 const BssColorChange* change);
