// The association and reassociation request frame.
#include "driver/Common/mlme/mlmeassoc_frame.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_wps.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/he/he.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Builds the association or reassociation request a station sends, as one run of elements behind
// the management header and fixed fields. The builder draws on the target's recorded capabilities,
// the connect attempt and the port's settings, and adds an element only where its own conditions
// hold. A bounded writer keeps the frame inside the caller's buffer: failure in the mandatory part
// ends the build with 0, while a later piece that does not fit is left out. The RSN element comes
// from a separate routine that can also change the port's capability words and saved RSN copy, so
// building a frame has side effects on the port and adapter.
constexpr uint8_t kSubtypeAssocReq = 0;
constexpr uint8_t kSubtypeReassocReq = 2;
constexpr uint32_t kWpsConfigAssocElement = 0x8;
// Bits 7 and 6 of the RSN capabilities field. Both lie in its low byte, the only byte the RSN
// element takes from the port's word.
constexpr uint16_t kMfpCapable = 0x80;
constexpr uint16_t kMfpRequired = 0x40;
constexpr uint32_t kExtCapLen = 10;
constexpr uint32_t kPmkidEntryPresent = 1;

// Appends to the frame; a piece that does not fit is refused whole and
// leaves the frame as it was.
class FrameWriter {
  public:
    explicit FrameWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}
    bool Put(const void* data, size_t length) {
        // The subtraction cannot wrap because used_ grows only after this check and so never
        // exceeds the buffer size. Adding length to used_ instead could overflow for a huge
        // length.
        if (length > buffer_.size() - used_) return false;
        if (length != 0) std::memcpy(buffer_.data() + used_, data, length);
        used_ += length;
        return true;
    }
    bool Element(uint8_t id, const void* body, size_t length) {
        // Header and body are checked together before either is written, so a body that does not
        // fit cannot leave a lone id and length in the frame. The 255 limit comes from the
        // one-byte length field.
        if (length > 255 || 2 + length > buffer_.size() - used_) return false;
        const uint8_t head[2] = {id, static_cast<uint8_t>(length)};
        return Put(head, 2) && Put(body, length);
    }
    size_t Used() const { return used_; }
    uint8_t* Data() { return buffer_.data(); }

  private:
    std::span<uint8_t> buffer_;
    size_t used_ = 0;
};

bool IsWepCipher(uint32_t cipher) {
    return cipher == CIPHER_WEP40 || cipher == CIPHER_WEP104 || cipher == CIPHER_WEP;
}

// Turns the group cipher into the suite type byte that follows the OUI: 1 for WEP-40, 5 for
// WEP-104, 2 for TKIP, 9 for GCMP-256. Any other cipher falls through to 4, CCMP. The WPA element
// uses the result too and has to remap 9.
uint8_t GroupSuiteType(const PortContext* port) {
    const uint32_t group = port->GroupCipher;
    if (IsWepCipher(group)) return port->WepKeyLengthSelector == 1 ? 1 : 5;
    if (group == CIPHER_TKIP) return 2;
    if (group == CIPHER_GCMP256) return 9;
    return 4;
}

// The slot of the address in the PMKID list of the association
// parameters, or -1.
int FindPmkid(const AdapterContext* adapter, const uint8_t address[6]) {
    // The count is capped at the table size, so a larger stored count cannot run the search past
    // the last slot. With duplicates the lowest slot wins.
    const uint32_t count = std::min(adapter->PmkidCount, CONNECT_PMKID_SLOTS);
    for (uint32_t i = 0; i < count; ++i) {
        if (std::memcmp(adapter->PmkidTable[i].Bssid, address, 6) == 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

void IdentifyPeerOUI(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    static constexpr uint8_t kOui[3] = {0x94, 0x18, 0x65};
    // Compares only the first three bytes of the target BSSID. The flag is set on a match but not
    // cleared otherwise, so a value from an earlier target stays unless something else resets it.
    if (std::memcmp(adapter->ConnectAttempt.TargetBssid, kOui, 3) == 0) port->Vrcf[0] = 1;
}

void GenerateBSSMaxIdleCapabilities(uint8_t out[3]) {
    // Little-endian period in units of 1000 TU (1.024 s each), so 30 stands for about 30.7
    // seconds.
    out[0] = 30;  // max idle period, u16
    out[1] = 0;
    out[2] = 1;  // idle options
}

void RmEnabledCapFill(AdapterContext*, uint8_t out[5]) {
    std::memset(out, 0, 5);
    // Bits 1 and 6 give 0x42: neighbor report and beacon table measurement. The other four bytes
    // stay zero.
    out[0] = static_cast<uint8_t>((1u << 1) | (1u << 6));
}

bool HSAssocReqHESSIDValid(AdapterContext*, PortContext* port, const uint8_t bssid[6]) {
    if (port == nullptr || bssid == nullptr) return true;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "hotspot element %u bytes, interworking %u",
             port->HotspotIeLength, port->InterworkingEnable);
    if (port->PortType != PORT_TYPE_STATION || port->Hessids == nullptr) return true;
    // The list is packed, six bytes per entry, so entry 2 starts at byte 12. A match is only
    // traced and does not change the result.
    for (uint32_t i = 0; i < port->HessidCount; ++i) {
        if (std::memcmp(port->Hessids + 6 * i, bssid, 6) == 0) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "target is HESSID %u of the connect", i);
        }
    }
    return true;
}

void DumpHessid(AdapterContext*, PortContext* port) {
    if (port == nullptr || port->Hessids == nullptr) return;
    for (uint32_t i = 0; i < port->HessidCount; ++i) {
        const uint8_t* h = port->Hessids + 6 * i;
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "HESSID %02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2],
                 h[3], h[4], h[5]);
    }
}

uint32_t MlmeAssocBuildHotspotElement(const PortContext* port, uint8_t out[9]) {
    static constexpr uint8_t kOuiType[4] = {0x50, 0x6F, 0x9A, 0x10};
    uint8_t config = 0;
    uint8_t extra[2] = {};
    // The OS's element: DD, length, OUI and type, configuration, then the
    // two bytes its configuration announces.
    const uint8_t* os = port->HotspotIe;
    const uint32_t osLength = std::min<uint32_t>(port->HotspotIeLength, HOTSPOT_IE_MAX);
    // The order of the tests matters: at least 7 bytes must be there before the configuration byte
    // at offset 6 can be read, and the element's own length must fit in what was stored. If any
    // test fails, the configuration stays 0 and the short form goes out.
    if (port->HotspotIePresent != 0 && osLength >= 7 && os[0] == kEidVendorSpecific &&
        2u + os[1] <= osLength && os[1] >= 5 && std::memcmp(os + 2, kOuiType, 4) == 0) {
        config = os[6];
        // Offsets 7 and 8 belong to the element only when its length is 7 or more. If the
        // configuration announces them but the element is shorter, they go out as zeros.
        if (os[1] >= 7) {
            extra[0] = os[7];
            extra[1] = os[8];
        }
    }
    // Bits 1 and 2 each announce an optional field. A configuration of 0x12 has bit 1 set, giving
    // length 7 and 9 bytes written; 0x10 has neither, giving length 5 and 7 bytes.
    const bool withExtra = (config & 0x06) != 0;
    out[0] = kEidVendorSpecific;
    out[1] = withExtra ? 7 : 5;
    std::memcpy(out + 2, kOuiType, 4);
    out[6] = config;
    if (withExtra) std::memcpy(out + 7, extra, 2);
    return 2u + out[1];
}

uint32_t MlmeAssocBuildRsnElement(AdapterContext* adapter, PortContext* port, uint8_t reassoc,
                                  const uint8_t address[6], std::span<uint8_t> out) {
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    // The range test relies on the numeric order of the authentication constants, so a new value
    // placed between these two would get an RSN element. The output needs 46 bytes; the longest
    // element built here is 44.
    if (auth < AUTH_RSNA || auth > AUTH_OWE || out.size() < 2 + PORT_RSN_COPY_LEN + 4) return 0;
    // Template with one pairwise and one AKM suite. The group type sits at offset 7, the pairwise
    // type at 13, the AKM type at 19 and the capabilities at 20 and 21; the code below patches
    // these places, so the layout must not shift.
    uint8_t e[2 + 38 + 4 + 4] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x01, 0x00, 0x00,
                                 0x0F, 0xAC, 0x02, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    const bool gcmp = port->GroupCipher == CIPHER_GCMP256;
    e[7] = GroupSuiteType(port);
    e[13] = gcmp ? 9 : (port->PairwiseCipher == CIPHER_TKIP ? 2 : 4);
    uint8_t akm = gcmp ? 12 : (auth == AUTH_RSNA_PSK ? 2 : 1);
    uint32_t length = 22;  // the element with its header, without PMKID and group management
    uint8_t pmkidCount = 0;
    const uint8_t* pmkid = nullptr;
    // Fast transition needs both the port's flag and elements from the OS. This path skips the
    // PMKID lookup, so its element is at most 28 bytes and fits the 40-byte saved copy.
    const bool ft = port->FtInUse != 0 &&
                    (port->FtSecondAssocIe.Data != nullptr || port->FtMdie.Data != nullptr);
    const bool apMfpc = (port->ApRsnCapabilities & kMfpCapable) != 0;
    const bool staMfpc = (port->OwnRsnCapabilities & kMfpCapable) != 0;
    const bool ccmpOr192 = port->Cipher.UnicastCipher == CIPHER_CCMP || auth == AUTH_WPA3_192;
    if (ft) {
        // The fast-transition AKM of the network's key management: an
        // FT-PSK or FT-SAE access point refuses the 802.1X one.
        akm = auth == AUTH_RSNA_PSK ? 4 : (auth == AUTH_WPA3_SAE ? 9 : 3);
    } else {
        if (auth == AUTH_OWE) akm = 18;
        if (auth == AUTH_WPA3_SAE) akm = 8;
        // The SHA-256 AKMs, 5 for 802.1X and 6 for PSK, are chosen only when both sides can
        // protect management frames and the access point offers such an AKM. SAE keeps its own.
        if (auth != AUTH_WPA3_SAE && staMfpc && apMfpc && ccmpOr192 && port->ApSha256Akm != 0) {
            akm = auth == AUTH_RSNA ? 5 : 6;
        }
        // A PSK network's cached PMK is offered as well: the OS fills the
        // list for it as for 802.1X.
        const bool lookup = auth == AUTH_RSNA || auth == AUTH_RSNA_PSK || auth == AUTH_WPA3_192 ||
                            auth == AUTH_OWE || (auth == AUTH_WPA3_SAE && port->TryPmkid == 1);
        if (lookup) {
            const int slot = FindPmkid(adapter, address);
            if (slot >= 0) {
                if (auth == AUTH_WPA3_192) akm = 12;
                if (auth == AUTH_OWE) akm = 18;
                if (adapter->PmkidValid[slot] == kPmkidEntryPresent) {
                    pmkidCount = 1;
                    pmkid = adapter->PmkidTable[slot].Pmkid;
                }
            }
        }
    }
    e[19] = akm;
    e[20] = static_cast<uint8_t>(port->OwnRsnCapabilities);
    e[21] = 0;
    // PMKID count (always present once a group management suite follows,
    // so that the suite lands where the standard puts it).
    uint8_t groupMgmt = 0;
    if (gcmp) {
        groupMgmt = 12;
        // GCMP-256 forces management frame protection to capable and required in the port's own
        // and access point words, and the change outlasts this call. The capability byte was
        // already stored above, so it has to be written again.
        port->OwnRsnCapabilities |= kMfpCapable | kMfpRequired;
        port->ApRsnCapabilities |= kMfpCapable | kMfpRequired;
        e[20] = static_cast<uint8_t>(port->OwnRsnCapabilities);
    } else if (staMfpc && apMfpc && ccmpOr192) {
        // Type 6 is BIP-CMAC-128, the group management suite used when both sides are capable;
        // type 12 above is BIP-GMAC-256.
        groupMgmt = 6;
    }
    e[length] = pmkidCount;
    e[length + 1] = 0;
    // The length is now 24. A PMKID adds 16 and a group management suite 4, so the possible totals
    // are 24, 28, 40 and 44.
    length += 2;
    if (pmkidCount == 1) {
        std::memcpy(e + length, pmkid, 16);
        length += 16;
    }
    if (groupMgmt != 0) {
        const uint8_t suite[4] = {0x00, 0x0F, 0xAC, groupMgmt};
        std::memcpy(e + length, suite, 4);
        length += 4;
    }
    // The length byte leaves out the two header bytes: a 44-byte element carries 42.
    e[1] = static_cast<uint8_t>(length - 2);
    if (ft && port->FtMdie.Data != nullptr) {
        // The first fast-transition association saves its RSN element. A reassociation drops the
        // one just built and sends the saved bytes, so an association must have gone through here
        // first.
        if (reassoc == 0) {
            std::memset(port->RsnElementCopy, 0, PORT_RSN_COPY_LEN);
            std::memcpy(port->RsnElementCopy, e, std::min<uint32_t>(length, PORT_RSN_COPY_LEN));
        } else {
            const uint32_t copyLength =
                std::min<uint32_t>(2u + port->RsnElementCopy[1], PORT_RSN_COPY_LEN);
            std::memcpy(out.data(), port->RsnElementCopy, copyLength);
            return copyLength;
        }
    }
    (void)adapter;
    std::memcpy(out.data(), e, length);
    return length;
}

uint32_t MgntPktConstructAsscReqFrame(AdapterContext* adapter, PortContext* port, uint8_t reassoc,
                                      uint16_t capability, const uint8_t address[6],
                                      uint16_t listenInterval, std::span<uint8_t> buffer,
                                      uint32_t* length) {
    // Cleared before the argument checks, so the caller reads 0 on every failing return.
    if (length != nullptr) *length = 0;
    if (adapter == nullptr || port == nullptr || address == nullptr ||
        buffer.size() < MGMT_HEADER_LENGTH) {
        return 0;
    }
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    const TargetBssCaps& caps = adapter->TargetBssCaps;
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    // Cleared for each request, so the flag does not carry over from an earlier one; it is set
    // below only once the VHT element is in the frame.
    adapter->VhtSent = 0;
    FrameWriter w(buffer);
    uint8_t header[MGMT_HEADER_LENGTH];
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(header),
                      reassoc != 0 ? kSubtypeReassocReq : kSubtypeAssocReq, 0, address, address);
    // Both fields go out low byte first: capability 0x0431 becomes 31 04.
    const uint8_t fixed[4] = {static_cast<uint8_t>(capability), static_cast<uint8_t>(capability >> 8),
                              static_cast<uint8_t>(listenInterval),
                              static_cast<uint8_t>(listenInterval >> 8)};
    const uint8_t ssidLength = std::min<uint8_t>(attempt.DesiredSsidLen, MAX_LEN_OF_SSID);
    const uint8_t rateLength = std::min<uint8_t>(caps.SupRateLen, MAX_RATE_BYTES);
    // The chain stops at the first piece that does not fit. Only a reassociation carries the
    // previous BSSID, and it must come between the fixed fields and the SSID.
    bool ok = w.Put(header, sizeof(header)) && w.Put(fixed, sizeof(fixed)) &&
              (reassoc == 0 || w.Put(port->PreviousBssid, 6)) &&
              w.Element(kEidSsid, attempt.DesiredSsid, ssidLength) &&
              w.Element(kEidSupportedRates, caps.SupRate, rateLength);
    if (!ok) return 0;
    const uint8_t extLength = std::min<uint8_t>(caps.ExtRateLen, MAX_RATE_BYTES);
    // From here on a refused piece does not end the build. It is skipped, and a smaller one after
    // it may still go in.
    if (extLength != 0) w.Element(kEidExtendedSupportedRates, caps.ExtRate, extLength);
    if (adapter->SpectrumMgmtInUse != 0) {
        uint8_t powerCapability[POWER_CAPABILITY_ELEMENT_LEN];
        MDSMCreatePowerCapabilityIE(adapter, powerCapability);
        w.Put(powerCapability, sizeof powerCapability);
    }

    // Security element.
    uint8_t rsn[2 + PORT_RSN_COPY_LEN + 8];
    const uint32_t rsnLength = MlmeAssocBuildRsnElement(adapter, port, reassoc, address, rsn);
    if (rsnLength != 0) w.Put(rsn, rsnLength);

    if (port->PortType == PORT_TYPE_STATION) {
        uint8_t rm[5];
        RmEnabledCapFill(adapter, rm);
        w.Element(kEidRmEnabledCapabilities, rm, sizeof(rm));
    }
    if (port->FtInUse != 0) {
        // The OS's second-association elements are used only in a roam whose fast-transition keys
        // are ready; otherwise the mobility domain element goes out.
        const MlmeBlob& ft =
            port->RoamFlag != 0 && port->FtKeysReady != 0 ? port->FtSecondAssocIe : port->FtMdie;
        if (ft.Data != nullptr && !w.Put(ft.Data, ft.Length)) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "fast-transition elements of %u bytes left out",
                     ft.Length);
        }
    }

    const uint8_t channel = attempt.TargetChannel;
    // When the rule is set, channel 14 drops the HT, VHT, HE and own vendor elements. Extended
    // capabilities go too, because they depend on the HT element having been sent.
    const bool channel14Skip = port->Channel14Rule != 0 && channel == 14;
    const bool htCondition = caps.HtPresent != 0 && PhyModeIsHt(port->PhyMode);
    bool htSent = false;
    if (!channel14Skip && htCondition) {
        uint8_t ht[26];
        std::memcpy(ht, port->HtCapBody, sizeof(ht));
        // Sets the maximum A-MPDU length exponent to 3, which is 65535 bytes. The change is made
        // in a local copy, so the port's HT body stays as it was.
        ht[2] = static_cast<uint8_t>(ht[2] | 0x03);
        htSent = w.Element(kEidHtCapabilities, ht, sizeof(ht));
    }
    {
        // Works on the port's own array, so both bit changes persist even when the element is not
        // sent. Bit 19 is byte 2, bit 3.
        uint8_t* ext = port->ExtCapabilities;
        ext[2] = static_cast<uint8_t>(ext[2] & ~0x08);  // bit 19: no BSS transition
        ext[2] = static_cast<uint8_t>(ext[2] | 0x40);   // bit 22 always
        const bool send = htSent && ((channel > 14 && port->VhtEnable != 0) ||
                                     (channel <= 14 && (port->Cfg.HtConfigWord & (1u << 27)) != 0));
        if (send) {
            uint8_t body[kExtCapLen];
            std::memcpy(body, ext, kExtCapLen);
            // Bit 0 announces 20/40 MHz coexistence, which concerns 2.4 GHz. It is cleared only in
            // the copy, so the port's array keeps it for a later request on a low channel.
            if (channel > 14 && port->VhtEnable != 0) body[0] = static_cast<uint8_t>(body[0] & ~1);
            w.Element(kEidExtendedCapabilities, body, kExtCapLen);
        }
    }
    // VHT normally needs a channel above 14; on a lower one it goes out only if the access point
    // also has HE.
    if (!channel14Skip && port->VhtEnable != 0 && (channel > 14 || caps.HePresent != 0) &&
        PhyModeIsHt(port->PhyMode) && caps.VhtPresent != 0) {
        if (w.Element(kEidVhtCapabilities, port->VhtCapBody, sizeof(port->VhtCapBody)))
            adapter->VhtSent = 1;
        // A VHT link without HE announces one A-MSDU count (bits 63-64 =
        // 1) in the extended capabilities of the requests after this one.
        if (caps.HePresent == 0 && (adapter->Registry.Hlk_feature_optional & (1u << 12)) == 0) {
            // Bit 63 is the top bit of byte 7 and bit 64 the lowest of byte 8, so this pair reads
            // as 1. The element of this request has already been written.
            port->ExtCapabilities[7] = static_cast<uint8_t>(port->ExtCapabilities[7] | 0x80);
            port->ExtCapabilities[8] = static_cast<uint8_t>(port->ExtCapabilities[8] & ~0x01);
        }
    }
    if ((adapter->Registry.SigmaEn & 1) != 0) {
        uint8_t idle[3];
        GenerateBSSMaxIdleCapabilities(idle);
        w.Element(kEidBssMaxIdlePeriod, idle, sizeof(idle));
    }
    if (reassoc != 0 && port->FtInUse != 0 && port->FtIe.Data != nullptr) {
        if (!w.Put(port->FtIe.Data, port->FtIe.Length)) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "fast-transition element left out");
        }
    }
    if (auth == AUTH_WPA3_SAE && port->SaeH2eMode.load() != 0) {
        // Bit 5 announces SAE hash-to-element.
        const uint8_t rsnx = 0x20;
        w.Element(kEidRsnExtension, &rsnx, 1);
    }
    if (!channel14Skip && port->HeEnable != 0 && caps.HePresent != 0 &&
        port->PortType == PORT_TYPE_STATION) {
        uint8_t he[HE_CAP_IE_MAX];
        uint32_t heLength = 0;
        HeBuildCapIE(adapter, port, he, &heLength);
        if (heLength != 0) w.Put(he, heLength);
        // The 6 GHz band capabilities are considered only inside the HE branch, so a target
        // without HE never gets them.
        if (attempt.TargetBand == BAND_6G && He6gAllowed(adapter)) {
            uint8_t band6[8];
            uint32_t band6Length = 0;
            HeBuild6gBandCapIE(adapter, port, band6, &band6Length);
            if (band6Length != 0) w.Put(band6, band6Length);
        }
    }
    if (!channel14Skip) {
        // The adapter's own vendor element; its extension bit waits for a
        // peer that announces the matching capability, which nothing
        // records yet, so it goes out clear.
        static constexpr uint8_t kOwnVendor[7] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x00, 0x00};
        w.Element(kEidVendorSpecific, kOwnVendor, sizeof(kOwnVendor));
    }
    if (port->Cfg.WmmEnable != 0 && caps.Edca.Valid != 0) {
        uint8_t qos = 0;
        if (port->Cfg.APSDCapable != 0 && caps.Edca.UApsd != 0) {
            // The list is indexed best effort, background, video, voice, while the QoS byte starts
            // with voice at bit 0, hence the reversed order. With video and voice set and a
            // service period value of 2, the result is 0x01 + 0x02 + 0x40 = 0x43.
            qos = static_cast<uint8_t>((port->Cfg.APSDAC[3] & 1) | ((port->Cfg.APSDAC[2] & 1) << 1) |
                                       ((port->Cfg.APSDAC[1] & 1) << 2) |
                                       ((port->Cfg.APSDAC[0] & 1) << 3) |
                                       ((port->UapsdMaxSp & 3) << 5));
        }
        const uint8_t wmm[7] = {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, qos};
        w.Element(kEidVendorSpecific, wmm, sizeof(wmm));
    }
    if (auth == AUTH_WPA || auth == AUTH_WPA_PSK) {
        uint8_t wpa[22] = {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01,
                           0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x01};
        const uint8_t group = GroupSuiteType(port);
        // The WPA element has no GCMP-256 type, so 9 is sent as 4, CCMP. Offsets 9, 15 and 21 hold
        // the group, pairwise and key management types.
        wpa[9] = group == 9 ? 4 : group;
        wpa[15] = port->PairwiseCipher == CIPHER_TKIP ? 2 : 4;
        wpa[21] = auth == AUTH_WPA ? 1 : 2;
        w.Element(kEidVendorSpecific, wpa, sizeof(wpa));
    }
    // While Wi-Fi Protected Setup runs (and its configuration asks for it)
    // the registrar learns the request is for a registration.
    if (port->WpsStateWord != 0 && (adapter->WpsConfigWord & kWpsConfigAssocElement) != 0) {
        uint8_t wsc[48];
        const uint32_t n = WscMakeAssocReqIE(adapter, port, wsc);
        if (n != 0) w.Put(wsc, n);
    }
    if (auth == AUTH_OWE && port->OweDhIe != nullptr && port->OweDhIeLen != 0) {
        if (!w.Put(port->OweDhIe, port->OweDhIeLen)) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "OWE element of %u bytes left out", port->OweDhIeLen);
        }
    }
    static constexpr uint8_t kAnyBssid[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The OS's extra elements go out only if the connect request allowed any BSSID or named this
    // very target, so elements meant for another access point are not sent.
    if (port->ExtraAssocIes != nullptr && port->ExtraAssocIesLen != 0 &&
        (std::memcmp(port->DesiredBssid, kAnyBssid, 6) == 0 ||
         std::memcmp(port->DesiredBssid, attempt.TargetBssid, 6) == 0)) {
        if (!w.Put(port->ExtraAssocIes, port->ExtraAssocIesLen)) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "OS elements of %u bytes do not fit: left out",
                     port->ExtraAssocIesLen);
        }
    }
    // Reached only when the mandatory part fitted; a failed build leaves the flag unchanged.
    port->AssocReqBuilt = 1;
    if (port->InterworkingEnable != 0 && HSAssocReqHESSIDValid(adapter, port, address)) {
        uint8_t hotspot[9];
        const uint32_t hotspotLength = MlmeAssocBuildHotspotElement(port, hotspot);
        if (!w.Put(hotspot, hotspotLength)) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "hotspot indication left out");
        }
    }
    const uint32_t total = static_cast<uint32_t>(w.Used());
    // Only the kept copy is cut at 2048 bytes. The returned length is that of the whole frame, so
    // the two can differ for a very long request.
    const uint32_t copy = std::min<uint32_t>(total, MLME_FRAME_COPY_LEN);
    std::memcpy(adapter->LastAssocReq, w.Data(), copy);
    adapter->LastAssocReqLen = static_cast<uint16_t>(copy);
    if (length != nullptr) *length = total;
    return total;
}
