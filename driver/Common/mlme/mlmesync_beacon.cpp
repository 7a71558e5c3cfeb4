/*
 * Turns a received beacon or probe response into a BeaconParseResult and decides whether the frame
 * is acceptable. MlmeSyncPeerBeaconAndProbeRspSanity reads the fixed fields, resets the optional
 * results and then walks the elements, handing each to ParseElement, which passes vendor,
 * power-envelope and 6 GHz data to helpers. A Walk record carries what must be remembered between
 * elements, because the channel, band and country power limit can be settled only once the walk
 * has ended. Parsing also has effects beyond the result: it updates the AFC and OWE test state in
 * the adapter and the multiple-BSSID data of the scan table. On a rejection the result may be
 * partly filled, so callers must go by the return value.
 */
#include "driver/Common/mlme/mlmesync_beacon.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint8_t kOuiBroadcom[3] = {0x00, 0x90, 0x4C};
constexpr uint8_t kOuiMicrosoft[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kOuiWfa[3] = {0x50, 0x6F, 0x9A};
constexpr uint8_t kOuiTag[3] = {0x02, 0x5A, 0x11};
constexpr char kOweTestSsid[] = "Wi-Fi-5.2.3";

constexpr uint8_t kWmmInfoAifsn[4] = {7, 3, 2, 2};
// Contention windows are kept as exponents, the way the element carries them: 4 stands for 2^4 - 1
// = 15 slots.
constexpr uint8_t kWmmInfoCwmin[4] = {4, 4, 3, 2};
constexpr uint8_t kWmmInfoCwmax[4] = {10, 10, 10, 9};
// In units of 32 microseconds: 94 is 3008 us, and 0 allows one frame exchange per access.
constexpr uint16_t kWmmInfoTxop[4] = {0, 0, 94, 47};

// Little-endian read that works at odd addresses; the caller must know that both bytes are there.
uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The size is tested first, so an element too short to hold an OUI is simply no match.
bool Oui(std::span<const uint8_t> data, const uint8_t (&oui)[3]) {
    return data.size() >= 3 && std::memcmp(data.data(), oui, 3) == 0;
}

// Returns from the enclosing function, so it fits only functions whose result is a bool with false
// for failure. The do-while lets it stand as one statement after an unbraced if.
#define REJECT(why)                                                                        \
    do {                                                                                   \
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "beacon rejected at line %d: %s", __LINE__, why); \
        return false;                                                                      \
    } while (0)

// State of one walk beyond the result record.
struct Walk {
    uint8_t found = 0;  // bit 0 SSID, bit 1 rates, bit 2 channel
    // The first SSID element wins; later ones are skipped without even a length check.
    bool ssidTaken = false;
    // The country power limit is looked up only when the DS element gave the channel.
    bool dsChannel = false;
    bool vhtCapSeen = false, vhtOpSeen = false, heCapSeen = false, heOpSeen = false;
    bool he6gInfo = false;
    // The whole country element including its two header bytes. It points into the frame, so it
    // lives no longer than the frame's buffer.
    std::span<const uint8_t> country;
};

// The data starts at the OUI, so the QoS info byte is at 6; callers have checked for 7 or 24
// bytes. The 24-byte form brings its own parameters, the short one gets the default table.
void ParseWmm(std::span<const uint8_t> data, EdcaParm& edca) {
    const uint8_t qos = data[6];
    edca.Valid = 1;
    edca.UApsd = (qos >> 7) & 1;
    edca.ParamSetCount = qos & 0x0F;
    if (data.size() == 24 && data[4] == 1) {
        // Each 4-byte record names its own access category, so the order in the element does not
        // matter. For example 62 32 2F 00 gives category 3, no admission control, AIFSN 2, window
        // exponents 2 and 3, and TXOP 47.
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t* r = data.data() + 8 + 4 * i;
            const uint32_t aci = (r[0] >> 5) & 3;
            edca.Acm[aci] = (r[0] >> 4) & 1;
            edca.Aifsn[aci] = r[0] & 0x0F;
            edca.Cwmin[aci] = r[1] & 0x0F;
            edca.Cwmax[aci] = r[1] >> 4;
            edca.Txop[aci] = U16(r + 2);
        }
    } else {
        for (uint32_t i = 0; i < 4; ++i) {
            edca.Aifsn[i] = kWmmInfoAifsn[i];
            edca.Cwmin[i] = kWmmInfoCwmin[i];
            edca.Cwmax[i] = kWmmInfoCwmax[i];
            edca.Txop[i] = kWmmInfoTxop[i];
            edca.Acm[i] = 0;
        }
    }
}

// Vendor element; false when it is not to be copied to Elements.
bool ParseVendor(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> elem,
                 bool beacon, BeaconParseResult* r) {
    const auto data = elem.subspan(2);
    const uint32_t len = data.size();
    if (Oui(data, kOuiTag) && len == 7) {
        r->VendorTag =
            data[3] != 0 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[3])))
                         : 0xF0000000u;
        return true;
    }
    if (PhyModeIsHt(port->PhyMode) && Oui(data, kOuiBroadcom) && len >= 4) {
        // The pre-standard HT elements only fill gaps. The capability is skipped once element 45
        // has set HtCapLen, and if element 45 comes later it overwrites the copy and clears
        // HtCapVendorLen. The lengths cover the 4 bytes of OUI and type: 4 + 26 = 30 here, 4 + 22
        // = 26 for the operation.
        if (data[3] == 0x33 && len >= 30 && r->HtCapLen == 0) {
            std::memcpy(r->HtCapabilities, data.data() + 4, 26);
            r->HtCapVendorLen = 26;
        } else if (data[3] == 0x34 && len >= 26 && r->HtOperationLen == 0) {
            std::memcpy(r->HtOperation, data.data() + 4, 22);
            r->HtOperationLen = 22;
        }
        return true;
    }
    if (Oui(data, kOuiMicrosoft) && len >= 4) {
        const uint8_t type = data[3];
        // The parameter form is 8 bytes of header and QoS info plus four 4-byte records, which
        // makes 24. Other lengths or versions are not parsed but still go to Elements.
        if (type == 2 && len == 24 && data[4] == 1 && data[5] == 1) {
            ParseWmm(data, r->Edca);
            return true;
        }
        if (type == 2 && len == 7 && data[4] == 0 && data[5] == 1) {
            ParseWmm(data, r->Edca);
            return true;
        }
        if (type == 5) {
            if (len > 5 && data[4] != 0) {
                // A copy of at most the field's size; the frame stays as it came.
                const uint32_t n = std::min<uint32_t>(elem.size(), VENDOR_ELEMENT_COPY_SIZE);
                std::memcpy(r->VendorElementCopy, elem.data(), n);
                // The length byte must match the possibly shortened copy, or a later reader of the
                // copy would run past its end.
                r->VendorElementCopy[1] = static_cast<uint8_t>(n - 2);
            }
            return true;
        }
        // WPS data can be split over several elements. The first is stored whole, later ones add
        // only what follows their OUI and type, so a first element of 257 bytes and a second with
        // a body of 104 give 357. A piece that would overflow the buffer is dropped. The joined
        // length is in the Len field, as the stored length byte still describes the first piece
        // alone.
        if (type == 4) {
            uint8_t* buf = beacon ? r->WpsBeacon : r->WpsProbeRsp;
            uint16_t& have = beacon ? r->WpsBeaconLen : r->WpsProbeRspLen;
            if (buf != nullptr) {
                if (have == 0) {
                    if (elem.size() <= BSS_FRAME_COPY_SIZE) {
                        std::memcpy(buf, elem.data(), elem.size());
                        have = static_cast<uint16_t>(elem.size());
                    }
                } else if (have + (len - 4) <= BSS_FRAME_COPY_SIZE) {
                    std::memcpy(buf + have, data.data() + 4, len - 4);
                    have = static_cast<uint16_t>(have + len - 4);
                }
            }
            return false;
        }
        return true;
    }
    if (Oui(data, kOuiWfa) && len >= 4) {
        if (data[3] == 0x16) {
            // The OWE branch below expects a BSSID at 4, an SSID length at 10 and the SSID from
            // 11. The test for 11 bytes must come before data[10] is read.
            r->MboPresent = 1;
        } else if (data[3] == 0x1C && len >= 11 && data[10] <= MAX_LEN_OF_SSID &&
                   len >= 11u + data[10]) {
            const uint8_t* bssid = data.data() + 4;
            const uint8_t ssidLen = data[10];
            const uint8_t* ssid = data.data() + 11;
            // Works once per arming: the SSID case of ParseElement sets the flag, and the first
            // matching element in a beacon stores the peer and clears it.
            if ((adapter->Registry.CertReg & 2) && beacon && adapter->OweTestFlag) {
                adapter->OweTestFlag = 0;
                std::memcpy(adapter->OweTestBssid, bssid, 6);
                std::memset(adapter->OweTestSsid, 0, sizeof adapter->OweTestSsid);
                std::memcpy(adapter->OweTestSsid, ssid, ssidLen);
                adapter->OweTestSsidLen = ssidLen;
            }
            std::memcpy(r->OweBssid, bssid, 6);
            r->OweSsidLen = ssidLen;
            std::memset(r->OweSsid, 0, sizeof r->OweSsid);
            std::memcpy(r->OweSsid, ssid, ssidLen);
        }
        return true;
    }
    return true;
}

// Takes the AFC base power from a transmit power envelope. Without AFC, or without a buffer for
// the envelope, it just marks AFC as unavailable.
void ParseTpe(AdapterContext* adapter, std::span<const uint8_t> data, BeaconParseResult* r) {
    if (!adapter->Registry.AFCEnable || r->TxPowerEnvelope == nullptr) {
        adapter->AfcUnavailable = 1;
        return;
    }
    if (data.empty()) return;
    uint8_t* tpe = r->TxPowerEnvelope;
    tpe[0] = data[0];
    // Bits 0-2 are the count code and bits 3-5 the interpretation; 1 and 3 are the power spectral
    // density forms, and others end here. 0x1B gives count 3 and interpretation 3.
    const uint32_t count = data[0] & 7, interp = (data[0] >> 3) & 7;
    if (interp != 1 && interp != 3) return;
    AFCArrayInit(adapter);
    if (data.size() < 2) return;
    tpe[1] = data[1];
    if (count == 0) return;
    // A count code c stands for 2^(c-1) values, so codes up to 5 give at most 16. With the two
    // leading bytes the TxPowerEnvelope buffer must hold 18.
    if (count >= 6) {
        adapter->AfcUnavailable = 1;
        return;
    }
    // Values beyond the element's length are not there to read.
    const uint32_t n = std::min<uint32_t>(1u << (count - 1), data.size() - 1);
    std::memcpy(tpe + 2, data.data() + 1, n);
    // The envelope's power is a signed value from the air: the base stays
    // within what a power limit can hold instead of wrapping.
    adapter->AfcBasePower = AFCBaseFromEnvelope(data[1]);
    SetAllAFCPwrBuffer(adapter, adapter->AfcBasePower);
}

// Takes the primary channel from the 6 GHz operation info of the HE operation element. Any HE
// operation element outside 6 GHz, or without that info, marks AFC as unavailable.
void SixGhzRule(AdapterContext* adapter, const BeaconRxInfo& rx, BeaconParseResult* r, Walk& w) {
    const uint8_t* info = r->He6gOperation;
    if (rx.Band != BAND_6G || info == nullptr || !w.he6gInfo || info[0] == 0) {
        adapter->AfcUnavailable = 1;
        return;
    }
    if (!adapter->Registry.FWBuildScnChList && !ChannelInListLookup(adapter, info[0], 0)) {
        adapter->AfcUnavailable = 1;
        return;
    }
    r->Channel = info[0];
    r->Band = BAND_6G;
    w.found |= 4;
    // Bits 3-5 of the control byte are the regulatory info, and value 1 is a standard-power AP,
    // the kind that works under AFC. A control byte of 0x0B gives 1.
    if (((info[1] >> 3) & 7) == 1) {
        adapter->AfcChannel = info[0];
        adapter->AfcUnavailable = 0;
    } else {
        adapter->AfcUnavailable = 1;
    }
}

// One element; false rejects the frame. `copy` is cleared for elements that
// do not go to Elements.
bool ParseElement(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> elem,
                  const BeaconRxInfo& rx, bool beacon, BeaconParseResult* r, Walk& w, bool& copy) {
    const uint8_t id = elem[0];
    const auto data = elem.subspan(2);
    const uint32_t len = data.size();
    const auto& reg = adapter->Registry;
    // Wrong lengths in the SSID, rates, DS, CF and IBSS elements reject the frame. Most other
    // elements with an unexpected length are passed over and leave their field as it was.
    switch (id) {
        case 0:
            if (w.ssidTaken) break;
            if (len > MAX_LEN_OF_SSID) REJECT("SSID longer than 32");
            std::memset(r->Ssid, 0, sizeof r->Ssid);
            std::memcpy(r->Ssid, data.data(), len);
            r->SsidLen = static_cast<uint8_t>(len);
            w.ssidTaken = true;
            w.found |= 1;
            // Only the test SSID arms the flag and only an empty SSID disarms it; other names
            // leave it as it is. It lives in the adapter, so it outlasts this frame.
            if ((reg.CertReg & 2) && beacon) {
                if (len == sizeof kOweTestSsid - 1 &&
                    std::memcmp(data.data(), kOweTestSsid, len) == 0)
                    adapter->OweTestFlag = 1;
                else if (len == 0)
                    adapter->OweTestFlag = 0;
            }
            break;
        case 1:
            if (len > MAX_RATE_BYTES) REJECT("supported rates longer than 12");
            std::memcpy(r->SupportedRates, data.data(), len);
            r->SupportedRatesLen = static_cast<uint8_t>(len);
            w.found |= 2;
            break;
        case 3:
            if (len != 1) REJECT("DS parameter set length");
            // The DS element is ignored on 6 GHz, where the channel comes from the HE operation
            // element or, failing that, from the receive channel.
            if (rx.Band == BAND_24G || rx.Band == BAND_5G) {
                const uint8_t ch = data[0];
                if (!reg.FWBuildScnChList && !ChannelInListLookup(adapter, ch, 1))
                    REJECT("DS channel not in the channel list");
                if (ch == 0 || ch == 255) REJECT("DS channel 0 or 255");
                r->Channel = ch;
                r->Band = ch <= 14 ? BAND_24G : BAND_5G;
                w.found |= 4;
                w.dsChannel = true;
            }
            break;
        case 4:
            if (len != 6) REJECT("CF parameter set length");
            r->CfParams.Present = 1;
            r->CfParams.CfpCount = data[0];
            r->CfParams.CfpPeriod = data[1];
            r->CfParams.CfpMaxDuration = U16(&data[2]);
            r->CfParams.CfpDurRemaining = U16(&data[4]);
            break;
        case 5:
            // The mask strips the two top bits that an association ID carries on the air: 0xC001
            // becomes 1. While not connected the traffic fields keep their reset value 0.
            if (beacon && MlmeCntlPortConnected(port))
                ParseTimElement(elem, adapter->AssocId & 0x3FFF, nullptr, &r->GroupTrafficBuffered,
                                &r->DtimCount, &r->DtimPeriod, &r->OwnTrafficBuffered);
            break;
        case 6:
            if (len != 2) REJECT("IBSS parameter set length");
            r->AtimWindow = U16(data.data());
            break;
        case 7:
            // Six bytes are the 3-byte country string and one triplet. The minimum also keeps the
            // subtraction of 3 in the later triplet count from going below zero. The triplets wait
            // until the walk ends, when the channel is known.
            if (len >= 6) {
                r->CountryLetters = static_cast<uint16_t>(data[0] | (data[1] << 8));
                w.country = elem;
            }
            break;
        case 11:
            if (len == 5) {
                r->BssLoad.Present = 1;
                r->BssLoad.StationCount = U16(data.data());
                r->BssLoad.ChannelUtilization = data[2];
            }
            break;
        case 32:
            if (len >= 1) r->PowerConstraint = data[0];
            break;
        case 37:
            if (len == 3) std::memcpy(r->ChannelSwitch, data.data(), 3);
            break;
        case 42:
            if (len == 1) r->ErpInfo = data[0];
            break;
        case 45:
            if (len >= 26) {
                std::memcpy(r->HtCapabilities, data.data(), 26);
                r->HtCapLen = 26;
                // Marks the stored bytes as coming from the standard element, which replaces any
                // vendor copy taken earlier.
                r->HtCapVendorLen = 0;
            }
            break;
        case 50:
            if (len <= MAX_RATE_BYTES) {
                std::memcpy(r->ExtRates, data.data(), len);
                r->ExtRatesLen = static_cast<uint8_t>(len);
            }
            break;
        case 54:
            if (reg.FastTransition && len == 3) {
                r->MobilityDomain[0] = 1;
                std::memcpy(r->MobilityDomain + 1, data.data(), 3);
            }
            break;
        case 60:
            if (len == 4) std::memcpy(r->ExtChannelSwitch, data.data(), 4);
            break;
        case 61:
            if (PhyModeIsHt(port->PhyMode) && len >= 22) {
                std::memcpy(r->HtOperation, data.data(), 22);
                r->HtOperationLen = 22;
                // On 5 GHz the primary channel of the HT operation element also counts as the
                // channel and replaces one found earlier. It is not looked up here; the check
                // after the walk covers it.
                if (port->Channel > 14 && data[0] > 14 && rx.Band == BAND_5G) {
                    r->Channel = data[0];
                    r->Band = BAND_5G;
                    w.found |= 4;
                }
            }
            break;
        case 62:
            if (PhyModeIsHt(port->PhyMode) && len == 1) r->SecondaryChannelOffset = data[0];
            break;
        case 71:
            // The value is the number of low BSSID bits that vary within the set, so it must be 1
            // to 8. r->Bssid was filled before the walk and is the transmitting BSS.
            if (len >= 1 && data[0] >= 1 && data[0] <= 8)
                scanParsingMBSSIDSubelement(adapter, elem, &adapter->ScanTab, r->Bssid, r->Channel);
            break;
        case 127:
            // A shorter element leaves the rest at the zeros set before the walk.
            std::memcpy(r->ExtCapabilities, data.data(), std::min<uint32_t>(len, 16));
            break;
        case 191:
            if (port->VhtEnable) {
                w.vhtCapSeen = true;
                if (len == 12) std::memcpy(r->VhtCapabilities, data.data(), 12);
            }
            break;
        case 192:
            if (port->VhtEnable) {
                w.vhtOpSeen = true;
                if (len == 5) std::memcpy(r->VhtOperation, data.data(), 5);
            }
            break;
        case 194:
            if (len == 3) std::memcpy(r->WideBandwidthSwitch, data.data(), 3);
            break;
        case 195:
            ParseTpe(adapter, data, r);
            break;
        case 196:
            // The wrapper can hold the same subelement that element 194 carries directly;
            // whichever comes last in the frame stays.
            WalkElements(data, 0, [&](uint8_t sub, std::span<const uint8_t> body) {
                if (sub == kEidWideBandwidthChannelSwitch && body.size() == 3)
                    std::memcpy(r->WideBandwidthSwitch, body.data(), 3);
            });
            break;
        case 199:
            if (len == 1) {
                r->OpModeNotifLen = 1;
                r->OpModeNotif = data[0];
            }
            break;
        case 221:
            copy = ParseVendor(adapter, port, elem, beacon, r);
            break;
        case 255:
            if (len < 1) break;
            switch (data[0]) {
                case EXT_HE_CAPABILITIES:
                    if (HeParsePeerCapIE(adapter, port, r->HeCapabilities, elem))
                        w.heCapSeen = true;
                    break;
                case EXT_HE_OPERATION: {
                    // Parsed into a local buffer because the caller may pass no He6gOperation.
                    uint8_t info[5] = {};
                    if (HeParseOperationIE(adapter, r->HeOperation, info, elem)) {
                        w.heOpSeen = true;
                        const uint8_t p1 = r->HeOperation[1], p2 = r->HeOperation[2];
                        // The 6 GHz info follows 6 fixed bytes and, if bit 0x80 is set, one more
                        // for co-hosted BSSs. Bit 0x40 announces VHT info in between, and such an
                        // element is not used. Since len counts the extension ID, the info needs
                        // len 12, or 13 with the co-hosted byte.
                        const uint32_t at = 6 + ((p1 & 0x80) ? 1 : 0);
                        w.he6gInfo = (p2 & 0x02) && !(p1 & 0x40) && len - 1 >= at + 5;
                        if (w.he6gInfo && r->He6gOperation != nullptr)
                            std::memcpy(r->He6gOperation, info, 5);
                    }
                    // Called even if parsing failed, so that AFC gets marked as unavailable then
                    // too.
                    SixGhzRule(adapter, rx, r, w);
                    break;
                }
                case EXT_MU_EDCA:
                    r->MuEdcaChanged = HeParseMuEdcaParamSet(port, elem, false) ? 1 : 0;
                    break;
                case EXT_SPATIAL_REUSE:
                    r->SrChanged = HeParseSrParamSet(port, elem) ? 1 : 0;
                    break;
                case EXT_BSS_COLOR_CHANGE:
                    // The length is the extension ID, the countdown and the new color, which takes
                    // 6 bits.
                    if (r->BssColorChange != nullptr && len == 3) {
                        r->BssColorChange[0] = data[1];
                        r->BssColorChange[1] = data[2] & 0x3F;
                    }
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return true;
}

}  // namespace

// Mode 0 looks among 6 GHz channels, 1 among 2.4 and 5 GHz, and any other value in all bands. The
// band matters because numbers repeat: channel 1 exists at both 2.4 and 6 GHz.
bool ChannelInListLookup(AdapterContext* adapter, uint8_t channel, uint32_t mode) {
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        const bool bandOk = mode == 1   ? (e.Band == BAND_24G || e.Band == BAND_5G)
                            : mode == 0 ? e.Band == BAND_6G
                                        : true;
        if (bandOk && e.ChannelNum == channel) return true;
    }
    return false;
}

bool MlmeSyncPeerBeaconAndProbeRspSanity(AdapterContext* adapter, PortContext* port,
                                         std::span<const uint8_t> frame, const BeaconRxInfo& rx,
                                         BeaconParseResult* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return false;
    // The reads of fixed fields below reach up to byte 35 and rely on this check.
    if (frame.size() < BEACON_FIXED_LEN) REJECT("frame shorter than its fixed fields");
    r->Subtype = (frame[0] >> 4) & 0x0F;
    const bool beacon = r->Subtype == SUBTYPE_BEACON;
    std::memcpy(r->TransmitterAddress, &frame[10], 6);
    std::memcpy(r->Bssid, &frame[16], 6);
    uint64_t ts = 0;
    for (int i = 7; i >= 0; --i) ts = (ts << 8) | frame[24 + i];
    r->Timestamp = ts;
    r->BeaconPeriod = U16(&frame[32]);
    r->CapabilityInfo = U16(&frame[34]);
    // Capability bit 1 is the IBSS bit: 2 is an ad hoc network, 1 an infrastructure one.
    r->BssType = (r->CapabilityInfo & 0x2) ? 2 : 1;

    // The result may be reused from an earlier frame, so absent elements must be recognisable.
    // Often only the length or the telling byte is reset and the old contents stay, so readers
    // must test that first. Where 0 is a valid value, as for the secondary channel offset, 255
    // means absent.
    r->ChannelSwitch[1] = 0;
    r->ExtChannelSwitch[2] = 0;
    r->WideBandwidthSwitch[0] = 255;
    r->CfParams.Present = 0;
    r->AtimWindow = 0;
    r->ErpInfo = 0;
    r->DtimCount = r->DtimPeriod = r->GroupTrafficBuffered = r->OwnTrafficBuffered = 0;
    r->ExtRatesLen = 0;
    r->Edca.Valid &= ~0xFFu;
    r->BssLoad.Present = 0;
    r->VendorTag = 0;
    r->HtCapLen = r->HtCapVendorLen = r->HtOperationLen = 0;
    std::memset(r->ExtCapabilities, 0, sizeof r->ExtCapabilities);
    r->SecondaryChannelOffset = 255;
    r->CountryLetters = 0;
    r->WpsBeaconLen = r->WpsProbeRspLen = 0;
    r->CountryMaxTxPower = 255;
    r->PowerConstraint = 255;
    r->OpModeNotifLen = r->OpModeNotif = 0;
    r->ElementsLen = 0;
    r->MobilityDomain[0] = 0;
    r->MboPresent = 0;

    Walk w;
    bool rejected = false;
    WalkElements(frame, BEACON_FIXED_LEN, [&](uint8_t, std::span<const uint8_t> body, size_t off) {
        const auto elem = frame.subspan(off, 2 + body.size());
        // Ends the walk without rejecting the frame: what was parsed so far counts, and later
        // elements are neither parsed nor copied. The test comes before the copy, so Elements
        // cannot overflow.
        if (r->ElementsLen + elem.size() >= BSS_FRAME_COPY_SIZE) return false;
        bool copy = true;
        if (!ParseElement(adapter, port, elem, rx, beacon, r, w, copy)) {
            // Returning false also ends the walk when the copy is full, so a rejection needs its
            // own flag.
            rejected = true;
            return false;
        }
        if (copy && r->Elements != nullptr) {
            std::memcpy(r->Elements + r->ElementsLen, elem.data(), elem.size());
            r->ElementsLen = static_cast<uint16_t>(r->ElementsLen + elem.size());
        }
        // Each needs both its capability and its operation element.
        r->VhtPresent = (w.vhtCapSeen && w.vhtOpSeen) ? 1 : 0;
        r->HePresent = (w.heCapSeen && w.heOpSeen) ? 1 : 0;
        return true;
    });
    if (rejected) return false;

    if (w.dsChannel && !w.country.empty()) {
        const auto c = w.country;
        const uint32_t triplets = (c[1] - 3u) / 3;
        for (uint32_t i = 0; i < triplets; ++i) {
            const uint8_t* t = &c[2 + 3 + 3 * i];
            const uint32_t first = t[0], n = t[1];
            // Channels step by 1 up to 14 and by 4 above: first 1 with 11 channels ends at 11,
            // first 36 with 4 ends at 36 + 16 - 4 = 48. The first triplet that spans the channel
            // gives the limit.
            const uint32_t last = first <= 14 ? first + n - 1 : first + 4 * n - 4;
            if (n != 0 && r->Channel >= first && r->Channel <= last) {
                r->CountryMaxTxPower = t[2];
                break;
            }
        }
    }
    // No element named the channel, so the receive channel stands in. The VHT centre guards
    // against a beacon heard from a neighbouring channel: an 80 MHz centre of 42 is 6 away from
    // channel 36 and passes, but 10 away from channel 52 and is rejected.
    if (!(w.found & 4)) {
        if (w.vhtOpSeen && r->VhtOperation[0] != 0) {
            const int d = static_cast<int>(r->VhtOperation[1]) - rx.Channel;
            if (d > 6 || d < -6) REJECT("VHT centre far from the receive channel");
        }
        r->Channel = rx.Channel;
        r->Band = rx.Band;
        w.found |= 4;
    }
    // Also covers channels taken from the HT operation element or the receive channel, which had
    // no lookup before.
    if (!adapter->Registry.FWBuildScnChList &&
        !ChannelInListLookup(adapter, r->Channel, r->Band == BAND_6G ? 0 : 1))
        REJECT("channel not in the channel list");
    if (r->Channel == 0 || r->Channel == 255) REJECT("channel 0 or 255");
    if (r->Band == BAND_6G && w.he6gInfo && r->He6gOperation != nullptr) {
        // Unlike the check above, this one holds even when FWBuildScnChList is set, but only if
        // the AP names a channel other than the one it was heard on.
        if (r->Channel != rx.Channel && !ChannelInListLookup(adapter, r->Channel, 0))
            REJECT("6 GHz channel not listed");
        uint8_t action = 0;
        BSSCheck6GFilterAction(adapter, port, r->Channel, r->Band, r->He6gOperation, &action);
        if (action == 3) REJECT("6 GHz filter");
    }
    // The channel bit is set by now in any case, so this decides on the SSID and the rates.
    if ((w.found & 7) != 7) REJECT("SSID, rates or channel missing");
    return true;
}

// The outputs are cleared first, so 0 means absent, and either pointer may be null. The return
// value tells only whether the 14-byte OBSS scan parameters were there; an operating class alone
// gives false.
bool MlmeSyncPeerBeaconAndProbeRspSanity2(AdapterContext*, std::span<const uint8_t> frame,
                                          uint8_t obssScanParams[14], uint8_t* operatingClass) {
    if (operatingClass != nullptr) *operatingClass = 0;
    if (obssScanParams != nullptr) std::memset(obssScanParams, 0, 14);
    bool found = false;
    WalkElements(frame, BEACON_FIXED_LEN, [&](uint8_t id, std::span<const uint8_t> body) {
        if (id == kEidSupportedOperatingClasses && !body.empty() && operatingClass != nullptr) {
            *operatingClass = body[0];
        }
        if (id == kEidOverlappingBssScanParameters && body.size() == 14) {
            if (obssScanParams != nullptr) std::memcpy(obssScanParams, body.data(), 14);
            found = true;
        }
    });
    return found;
}

// Works out the BSSID of each non-transmitted BSS and notes the set size and index in its scan
// table entry. A BSS not yet in the table is skipped; no entry is created.
void scanParsingMBSSIDSubelement(AdapterContext*, std::span<const uint8_t> element,
                                 BssTable* table, const uint8_t* bssid, uint8_t) {
    if (table == nullptr || bssid == nullptr || element.size() < 3) return;
    // Bounded by both the declared length and the bytes really there.
    const uint32_t end = std::min<uint32_t>(2u + element[1], static_cast<uint32_t>(element.size()));
    const uint8_t n = element[2];
    if (n == 0 || n > 8) return;
    const uint32_t mask = (1u << n) - 1;
    // Subelements: a profile (id 0) holds the elements of one
    // non-transmitted BSS, among them its multiple-BSSID index.
    constexpr uint8_t kNontransmittedProfile = 0;
    WalkElements(element.first(end), 3, [&](uint8_t id, std::span<const uint8_t> profile) {
        if (id != kNontransmittedProfile) return;
        WalkElements(profile, 0, [&](uint8_t eid, std::span<const uint8_t> body) {
            if (eid != kEidMultipleBssidIndex || body.empty()) return true;
            const uint8_t index = body[0];
            uint8_t other[6];
            std::memcpy(other, bssid, 6);
            const uint32_t low = other[5] & mask;
            // The index is added to the low n bits modulo 2^n while the upper bits stay. With n =
            // 3, a last byte of 0x1E and index 3, the low part is (6 + 3) & 7 = 1 and the result
            // 0x19.
            other[5] = static_cast<uint8_t>((other[5] & ~mask) | ((low + index) & mask));
            const int at = BssTableSearchByBssidOnly(table, other);
            if (at != BSS_NOT_FOUND) {
                table->Entries[at].MbssidInfo[0] = n;
                table->Entries[at].MbssidInfo[1] = index;
            }
            // One index is enough for a profile, so its walk stops here while the outer walk goes
            // on to the next profile.
            return false;
        });
    });
}
