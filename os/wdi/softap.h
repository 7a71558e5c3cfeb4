// The OS's side of a soft access point: the start-AP task with its
// settings and the stop-AP task, sent to a port the OS created as a group
// owner, and the completions it waits for.
#pragma once
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "os/wdi/host.h"

namespace os::wdi {

// The OS's authentication and cipher values for an access point.
inline constexpr uint32_t WDI_AUTH_OPEN = 1;
inline constexpr uint32_t WDI_AUTH_SHARED_KEY = 2;
inline constexpr uint32_t WDI_AUTH_RSNA_PSK = 7;
inline constexpr uint32_t WDI_CIPHER_NONE = 0;
inline constexpr uint32_t WDI_CIPHER_WEP = 0x101;
inline constexpr uint32_t WDI_CIPHER_CCMP = 4;

struct ApStartSettings {
    std::string ssid;
    uint16_t beaconPeriodTu = 100;
    uint8_t dtimPeriod = 1;
    bool hidden = false;
    uint32_t auth = WDI_AUTH_OPEN;
    uint32_t unicastCipher = WDI_CIPHER_NONE;
    uint32_t multicastCipher = WDI_CIPHER_NONE;
    // A channel number, or a band (1 2.4 GHz, 2 5 GHz, 3 6 GHz) to choose
    // one in; neither leaves the choice to the adapter.
    std::optional<uint8_t> channel;
    std::optional<uint32_t> band;
    std::vector<uint8_t> extraElements;  // whole elements, put in the beacon as they stand
};

// Sends OID_WDI_TASK_START_AP to the port; the completion comes as
// NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE.
OidResult SendStartAp(WdiHost& host, uint16_t portId, uint32_t transactionId,
                      const ApStartSettings& settings);
// The access point's default WEP key (5 or 13 bytes) through the
// add-cipher-keys property, for shared-key authentication.
NDIS_STATUS SendApWepDefaultKey(WdiHost& host, uint16_t portId, uint32_t keyId,
                                const std::vector<uint8_t>& key);
// Sends OID_WDI_TASK_STOP_AP to the port (completion STOP_AP_COMPLETE).
OidResult SendStopAp(WdiHost& host, uint16_t portId, uint32_t transactionId);

// A client's association request the adapter hands the OS to decide on.
struct ApAssociationRequest {
    std::array<uint8_t, 6> peer{};
    bool reassociation = false;
    std::vector<uint8_t> requestBody;  // after the 24-byte header
    std::vector<uint8_t> extraData;
};
// Reads an AP_ASSOCIATION_REQUEST_RECEIVED indication; nothing for one
// that does not parse.
std::optional<ApAssociationRequest> ReadApAssociationRequest(const RecordedIndication& indication);
// The OS's answer: OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, completed by
// SEND_AP_ASSOCIATION_RESPONSE_COMPLETE.
OidResult SendApAssociationResponse(WdiHost& host, uint16_t portId, uint32_t transactionId,
                                    const ApAssociationRequest& request, bool accept,
                                    uint16_t statusCode,
                                    const std::vector<uint8_t>& responseElements = {});

struct ApAssociationCompletion {
    std::array<uint8_t, 6> peer{};
    bool reassociation = false;
    uint32_t authAlgorithm = 0;
    uint32_t cipherAlgorithm = 0;
    std::vector<uint8_t> responseBody;
    std::vector<uint8_t> beaconBody;
    std::vector<uint8_t> requestBody;
    std::vector<uint32_t> phyTypes;
};
std::optional<ApAssociationCompletion> ReadApAssociationCompletion(
    const RecordedIndication& indication);

}  // namespace os::wdi
