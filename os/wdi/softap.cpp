#include "os/wdi/softap.h"

#include "os/wdi/oids.h"
#include "os/wdi/tlv_link.h"
#include "os/wdi/tlv_p2p.h"

namespace os::wdi {

OidResult SendStartAp(WdiHost& host, uint16_t portId, uint32_t transactionId,
                      const ApStartSettings& settings) {
    WdiStartApParameters p{};
    std::vector<uint8_t> ssid(settings.ssid.begin(), settings.ssid.end());
    p.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
    p.Settings = {settings.beaconPeriodTu, settings.dtimPeriod,
                  static_cast<uint8_t>(settings.hidden ? 1 : 0)};
    uint32_t auth = settings.auth;
    uint32_t unicast = settings.unicastCipher;
    uint32_t multicast = settings.multicastCipher;
    p.Presence = WDI_START_AP_AUTH_PRESENT | WDI_START_AP_UNICAST_PRESENT |
                 WDI_START_AP_MULTICAST_PRESENT;
    p.AuthAlgorithms = {1, &auth};
    p.UnicastCiphers = {1, &unicast};
    p.MulticastCiphers = {1, &multicast};
    if (settings.channel.has_value()) {
        p.Presence |= WDI_START_AP_CHANNEL_PRESENT;
        p.Channel = *settings.channel;
    }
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
    return host.SendOid(OID_WDI_TASK_STOP_AP, h, {}, options);
}

}  // namespace os::wdi
