/*
 * Builds the OS's requests to a soft access point and turns its indications back into plain
 * structs. Senders with parameters fill a record whose arrays point at local copies of the
 * caller's data, so those locals must live until the send returns; the port goes into both the
 * message header and the options. The readers check the indication code, parse the payload into a
 * record, copy what they need and then release the record. An association request read here is
 * later passed back to build its answer.
 */
#include "os/wdi/softap.h"

#include <algorithm>

#include "os/wdi/oids.h"
#include "os/wdi/tlv_link.h"
#include "os/wdi/tlv_p2p.h"

namespace os::wdi {

OidResult SendStartAp(WdiHost& host, uint16_t portId, uint32_t transactionId,
                      const ApStartSettings& settings) {
    WdiStartApParameters p{};
    // TlvArray holds a non-const pointer, so the const settings are copied first. The count is the
    // string's byte length without a terminator: "guest" goes out as 5 bytes.
    std::vector<uint8_t> ssid(settings.ssid.begin(), settings.ssid.end());
    p.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
    p.Settings = {settings.beaconPeriodTu, settings.dtimPeriod,
                  static_cast<uint8_t>(settings.hidden ? 1 : 0)};
    uint32_t auth = settings.auth;
    uint32_t unicast = settings.unicastCipher;
    uint32_t multicast = settings.multicastCipher;
    // These three lists are marked present even for an open network: WDI_CIPHER_NONE then travels
    // as a one-element list holding 0, not as a missing field.
    p.Presence = WDI_START_AP_AUTH_PRESENT | WDI_START_AP_UNICAST_PRESENT |
                 WDI_START_AP_MULTICAST_PRESENT;
    p.AuthAlgorithms = {1, &auth};
    p.UnicastCiphers = {1, &unicast};
    p.MulticastCiphers = {1, &multicast};
    if (settings.channel.has_value()) {
        p.Presence |= WDI_START_AP_CHANNEL_PRESENT;
        p.Channel = *settings.channel;
    }
    // Declared outside the if because p.Bands keeps its address until SendMessage has run. Channel
    // and band are tested separately, so settings with both send both.
    WdiApBandChannel band{};
    if (settings.band.has_value()) {
        band.BandId = *settings.band;
        p.Presence |= WDI_START_AP_BAND_PRESENT;
        p.Bands = {1, &band};
    }
    std::vector<uint8_t> extra = settings.extraElements;
    if (!extra.empty()) {
        p.Presence |= WDI_START_AP_EXTRA_IES_PRESENT;
        p.ExtraIes = {static_cast<uint32_t>(extra.size()), extra.data()};
    }
    WdiMessageHeader h{};
    h.PortId = portId;
    h.TransactionId = transactionId;
    OidOptions options;
    options.PortNumber = portId;
    return host.SendMessage(OID_WDI_TASK_START_AP, h, kWdiMsgTaskStartAp, &p, options);
}

NDIS_STATUS SendApWepDefaultKey(WdiHost& host, uint16_t portId, uint32_t keyId,
                                const std::vector<uint8_t>& key) {
    std::vector<uint8_t> bytes = key;
    WdiCipherKeyEntry entry{};
    entry.Presence = WDI_CIPHER_KEY_WEP_PRESENT;
    entry.Direction = 3;  // both ways: the default key
    entry.KeyId = keyId;
    entry.CipherAlgorithm = WDI_CIPHER_WEP;
    entry.KeyType = WDI_CIPHER_KEY_TYPE_GROUP;
    entry.WepKey = {static_cast<uint32_t>(bytes.size()), bytes.data()};
    WdiSetCipherKeysParameters p{{1, &entry}};
    WdiMessageHeader h{};
    h.PortId = portId;
    // Derived from the key index, since the caller passes no transaction ID: key 1 uses 0x4C01.
    h.TransactionId = 0x4C00 + keyId;
    OidOptions options;
    options.PortNumber = portId;
    return host.SendMessage(OID_WDI_SET_ADD_CIPHER_KEYS, h, kWdiMsgSetAddCipherKeys, &p, options)
        .Status;
}

OidResult SendStopAp(WdiHost& host, uint16_t portId, uint32_t transactionId) {
    WdiMessageHeader h{};
    h.PortId = portId;
    h.TransactionId = transactionId;
    OidOptions options;
    options.PortNumber = portId;
    // Stopping takes no parameters, so the header goes out with an empty payload and no message
    // table.
    return host.SendOid(OID_WDI_TASK_STOP_AP, h, {}, options);
}

namespace {

// Copies a parsed array so that the data outlives TlvCleanup. Count is used as a byte count, so
// this fits only arrays of one-byte elements. An absent or empty array has a null pointer and
// gives an empty vector.
std::vector<uint8_t> Bytes(const TlvArray& a) {
    const auto* b = static_cast<const uint8_t*>(a.Elements);
    return b == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(b, b + a.Count);
}

}  // namespace

std::optional<ApAssociationRequest> ReadApAssociationRequest(const RecordedIndication& indication) {
    if (indication.Code != NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED) {
        return std::nullopt;
    }
    WdiApAssociationRequestReceived r{};
    // A failed parse has already released and zeroed what it wrote, so this return needs no
    // cleanup.
    if (TlvParse(kWdiMsgApAssociationRequestReceived, indication.Payload, nullptr, &r, sizeof r) !=
        STATUS_SUCCESS) {
        return std::nullopt;
    }
    ApAssociationRequest out;
    std::copy_n(r.Request.Parameters.PeerMacAddress, 6, out.peer.begin());
    out.reassociation = r.Request.Parameters.IsReassociation != 0;
    out.requestBody = Bytes(r.Request.RequestFrame);
    if ((r.Presence & WDI_AP_ASSOC_REQUEST_EXTRA_PRESENT) != 0) out.extraData = Bytes(r.ExtraData);
    // Must come after the copies above: it frees the blocks that RequestFrame and ExtraData point
    // to.
    TlvCleanup(kWdiMsgApAssociationRequestReceived, &r);
    return out;
}

OidResult SendApAssociationResponse(WdiHost& host, uint16_t portId, uint32_t transactionId,
                                    const ApAssociationRequest& request, bool accept,
                                    uint16_t statusCode,
                                    const std::vector<uint8_t>& responseElements) {
    WdiSendApAssociationResponseParameters p{};
    p.Response.Accept = accept ? 1 : 0;
    p.Response.StatusCode = statusCode;
    std::vector<uint8_t> elements = responseElements;
    if (!elements.empty()) {
        p.Presence |= WDI_AP_ASSOC_RESPONSE_IES_PRESENT;
        p.ResponseIes = {static_cast<uint32_t>(elements.size()), elements.data()};
    }
    // The answer repeats the request it decides on. The request frame has no presence bit here, so
    // an empty body is still handed over, as an array of count 0.
    std::copy(request.peer.begin(), request.peer.end(), p.Request.Parameters.PeerMacAddress);
    p.Request.Parameters.IsReassociation = request.reassociation ? 1 : 0;
    std::vector<uint8_t> body = request.requestBody;
    p.Request.RequestFrame = {static_cast<uint32_t>(body.size()), body.data()};
    WdiMessageHeader h{};
    h.PortId = portId;
    h.TransactionId = transactionId;
    OidOptions options;
    options.PortNumber = portId;
    return host.SendMessage(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, h,
                            kWdiMsgTaskSendApAssociationResponse, &p, options);
}

std::optional<ApAssociationCompletion> ReadApAssociationCompletion(
    const RecordedIndication& indication) {
    if (indication.Code != NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE ||
        indication.Payload.empty()) {
        return std::nullopt;
    }
    WdiApAssociationResponseComplete r{};
    if (TlvParse(kWdiMsgApAssociationResponseComplete, indication.Payload, nullptr, &r,
                 sizeof r) != STATUS_SUCCESS) {
        return std::nullopt;
    }
    ApAssociationCompletion out;
    std::copy_n(r.Parameters.PeerMacAddress, 6, out.peer.begin());
    out.reassociation = r.Parameters.IsReassociation != 0;
    out.authAlgorithm = r.Parameters.AuthAlgorithm;
    out.cipherAlgorithm = r.Parameters.CipherAlgorithm;
    if ((r.Presence & WDI_AP_ASSOC_COMPLETE_RESPONSE_PRESENT) != 0) {
        out.responseBody = Bytes(r.ResponseFrame);
    }
    if ((r.Presence & WDI_AP_ASSOC_COMPLETE_BEACON_PRESENT) != 0) out.beaconBody = Bytes(r.BeaconFrame);
    if ((r.Presence & WDI_AP_ASSOC_COMPLETE_REQUEST_PRESENT) != 0) {
        out.requestBody = Bytes(r.RequestFrame);
    }
    // No presence bit is tested: a list that did not arrive has left Elements null in the zeroed
    // record. Count is in elements, so an 8-byte value gives two PHY types.
    const auto* phy = static_cast<const uint32_t*>(r.ActivePhyTypes.Elements);
    if (phy != nullptr) out.phyTypes.assign(phy, phy + r.ActivePhyTypes.Count);
    TlvCleanup(kWdiMsgApAssociationResponseComplete, &r);
    return out;
}

}  // namespace os::wdi
