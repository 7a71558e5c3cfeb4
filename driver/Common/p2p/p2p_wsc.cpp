/*
 * Builds and reads the WSC element, a vendor element holding a stream of big-endian type, length
 * and value attributes. Both builders first fill a WscDevInfo record from the port, then append
 * attributes through WscWriter, whose Finish sets the element's length byte and yields the total
 * size, or 0 after a failed write. The password id in the port's WPS session tail decides whether
 * a beacon or probe response announces a selected registrar. P2PParseWPSIE goes the other way: it
 * joins adjacent WSC elements into one buffer and walks it, noting in Seen which attributes it
 * accepted.
 */
#include "driver/Common/p2p/p2p_wsc.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/wsc_attr_writer.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// The WSC data of one run of WSC elements read as one: eight full elements.
constexpr size_t kWscJoinedMax = 8 * 251;
// VendorParts writes these three bytes at the head of the vendor extension, and P2PParseWPSIE
// looks for them there.
constexpr uint8_t kWfaVendorId[3] = {0x00, 0x37, 0x2A};
constexpr uint8_t kTestValue[8] = {'V', '5', '.', '7', 'T', 'E', 'S', 'T'};
// The version byte holds the major number in its high four bits and the minor in its low four, so
// 0x20 is 2.0 and 0x10 is 1.0.
constexpr uint8_t kWsc20 = 0x20;
constexpr uint8_t kWscVersion10 = 0x10;
// Keypad (0x100) and display (0x8) together.
constexpr uint16_t kSelRegConfigMethods = 0x0108;
constexpr uint16_t kGoConfigMethods = 0x0108;
constexpr uint32_t kGoOperating = 3;
// A computer (category 1, sub-category 1) under the WSC OUI.
constexpr uint8_t kDefaultDevType[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

// Big-endian WSC attributes into one element of at most 257 bytes; a write
// that would pass it marks the whole element failed.
class WscWriter : public WscAttrWriter {
public:
    // The limit of 257 is the id and length bytes plus the 255 bytes a length byte can state. A
    // span under 6 bytes cannot hold the header and fails at once.
    explicit WscWriter(std::span<uint8_t> o) {
        out = o.first(std::min<size_t>(o.size(), 257));
        if (out.size() < 6) {
            ok = false;
            return;
        }
        // Id 221 is the vendor-specific element. The length byte out[1] stays unwritten until
        // Finish, when the size is known.
        out[0] = 221;
        std::memcpy(out.data() + 2, WSC_OUI, 4);
        at = 6;
    }
    // The stated length leaves out the id and length bytes: a header with one single-byte
    // attribute ends at 6 + 5 = 11 and states 9. After a failed write the result is 0 and the
    // bytes already in the buffer are not a usable element.
    uint32_t Finish() {
        if (!ok) return 0;
        out[1] = static_cast<uint8_t>(at - 2);
        return static_cast<uint32_t>(at);
    }
};

void VendorParts(AdapterContext* adapter, WscWriter& w) {
    const uint8_t version = adapter->Defaults.WSCVersion2;
    // Version 2.0 and later is told only in the vendor extension: vendor id, subelement id 0,
    // length 1, version. P2PParseWPSIE reads the same positions back. The test attribute depends
    // on its own configuration bit, not on the version.
    if (version >= kWsc20) {
        const uint8_t ext[6] = {kWfaVendorId[0], kWfaVendorId[1], kWfaVendorId[2], 0x00, 0x01,
                                version};
        w.Attr(WSC_ATTR_VENDOR_EXT, ext);
    }
    if ((adapter->Defaults.WSC20Testbed & 0x1) != 0) w.Attr(WSC_ATTR_TEST, kTestValue);
}

void DeviceName(PortContext* port, WscWriter& w) {
    // The stored length is capped so that the span cannot run past the name.
    const uint32_t n = std::min<uint32_t>(port->P2pDeviceNameLength, P2P_NAME_MAX);
    w.Attr(WSC_ATTR_DEV_NAME, std::span<const uint8_t>(port->P2pDeviceName, n));
}

// An autonomous group owner counts as registrar in any connect state. The last state test relies
// on the order of the values: everything from P2P_I_AM_GO_OP upward counts.
bool ActsAsRegistrar(const PortContext* port) {
    const uint32_t cs = port->P2pConnectState;
    return cs == P2P_ANY_IN_FORMATION_AS_GO || cs == P2P_WPS_REGISTRA || cs >= P2P_I_AM_GO_OP ||
           port->GoIntent == P2P_GO_INTENT_AUTONOMOUS;
}

}  // namespace

void WscSetDevInfo(AdapterContext* adapter, PortContext* port, WscDevInfo* record) {
    if (adapter == nullptr || port == nullptr || record == nullptr) return;
    *record = WscDevInfo{};
    record->Version = kWscVersion10;
    // A name-based UUID would need a hash the record does not carry; the
    // port's address in a fixed frame is stable per device.
    constexpr uint8_t kUuidFrame[10] = {0x51, 0x56, 0x4F, 0x00, 0x57, 0x53, 0x43, 0x00, 0x80, 0x00};
    // Ten fixed bytes and the six of the address fill the 16-byte UUID exactly.
    std::memcpy(record->UuidE, kUuidFrame, sizeof(kUuidFrame));
    std::memcpy(record->UuidE + 10, port->MacAddress, 6);
    bool typeGiven = false;
    // A device type of eight zero bytes means none was given; a single nonzero byte is enough to
    // use the port's own.
    for (uint8_t b : port->PrimaryDevType) typeGiven = typeGiven || b != 0;
    std::memcpy(record->PrimaryDevType, typeGiven ? port->PrimaryDevType : kDefaultDevType, 8);
    // These texts are shorter than their fields, so strncpy pads them with zeros and they stay
    // terminated.
    std::strncpy(record->Manufacturer, "Qvo", sizeof(record->Manufacturer));
    std::strncpy(record->ModelName, "Qvo Wi-Fi", sizeof(record->ModelName));
    std::strncpy(record->ModelNumber, "1", sizeof(record->ModelNumber));
    std::strncpy(record->SerialNumber, "0", sizeof(record->SerialNumber));
    // RF band 2 stands for 5 GHz and 1 for 2.4 GHz; a PHY mode not listed here is reported as 2.4
    // GHz.
    switch (port->PhyMode) {
    case 2: case 3: case 5: case 8: case 10: case 11: case 12:
        record->RfBands = 2;
        break;
    default:
        record->RfBands = 1;
        break;
    }
}

bool P2PParseWPSIE(std::span<const uint8_t> element, WscParsed* out) {
    WscParsed local{};
    // A null out still checks the element, using a throwaway result. Only the name length and type
    // count are cleared for the caller; Seen and the other fields keep their old contents, so pass
    // a fresh WscParsed for each element.
    WscParsed& r = out != nullptr ? *out : local;
    r.DeviceNameLength = 0;
    r.RequestedTypeCount = 0;
    const size_t size = element.size();
    if (size <= 5) return false;
    if (element[0] != 221 || std::memcmp(element.data() + 2, WSC_OUI, 4) != 0) return false;
    // The element ends where its own length says. WSC data longer than one
    // element continues in the WSC elements right after it, which are
    // joined to it: an attribute cut at an element's end reads whole.
    std::array<uint8_t, kWscJoinedMax> joined;
    // A first element cut short by the span is read as far as it goes. Its largest size, 257,
    // leaves 251 bytes of data, which fits the joined buffer.
    const size_t firstEnd = std::min<size_t>(size, static_cast<size_t>(element[1]) + 2);
    // A length that does not even cover the OUI leaves nothing to read.
    if (firstEnd < 6) return true;
    size_t end = firstEnd - 6;
    std::memcpy(joined.data(), element.data() + 6, end);
    // The loop needs 6 bytes left so that the id, length and OUI can be read. A following element
    // must lie wholly inside the span to be joined, unlike the first.
    for (size_t next = firstEnd; next + 6 <= size;) {
        const size_t nextEnd = next + 2 + element[next + 1];
        // An element stating fewer than 4 bytes is refused here, before the size subtractions that
        // follow could wrap below zero. Joining also stops when the total would pass 2008 bytes.
        if (element[next] != 221 || nextEnd > size || nextEnd < next + 6 ||
            std::memcmp(element.data() + next + 2, WSC_OUI, 4) != 0 ||
            end + (nextEnd - next - 6) > joined.size()) {
            break;
        }
        std::memcpy(joined.data() + end, element.data() + next + 6, nextEnd - next - 6);
        end += nextEnd - next - 6;
        next = nextEnd;
    }
    size_t at = 0;
    while (at + 4 <= end) {
        const uint16_t type = static_cast<uint16_t>(joined[at] << 8 | joined[at + 1]);
        const size_t length = static_cast<size_t>(joined[at + 2] << 8 | joined[at + 3]);
        // Attribute types known here all have 0x10 as high byte. Anything else ends the walk, but
        // what was read before it is kept.
        if ((type >> 8) != 0x10) break;
        // The loop condition guarantees at + 4 <= end, so the subtraction cannot wrap. With end 20
        // and at 10, a length of 6 fits and 7 ends the walk.
        if (length > end - at - 4) {
            DBGPRINT(DBG_P2P, DBG_LVL_WARN, "WSC attribute 0x%04x passes its elements", type);
            break;
        }
        const uint8_t* v = joined.data() + at + 4;
        // Reads two bytes unchecked, so each use tests for length 2 first.
        const auto u16 = [&] { return static_cast<uint16_t>(v[0] << 8 | v[1]); };
        switch (type) {
        case WSC_ATTR_CONFIG_METHODS:
            // A fixed-size attribute of the wrong length is skipped and sets no Seen bit. A zero
            // field therefore says nothing by itself; test the bit before using the value.
            if (length == 2) r.ConfigMethods = u16(), r.Seen |= WSC_SEEN_CONFIG_METHODS;
            break;
        case WSC_ATTR_DEV_NAME: {
            const size_t n = std::min<size_t>(length, sizeof(r.DeviceName));
            // Cleared first so that a shorter name from a repeated attribute does not keep the
            // tail of the longer one.
            std::memset(r.DeviceName, 0, sizeof(r.DeviceName));
            std::memcpy(r.DeviceName, v, n);
            r.DeviceNameLength = static_cast<uint8_t>(n);
            r.Seen |= WSC_SEEN_DEVICE_NAME;
            break;
        }
        case WSC_ATTR_DEV_PASS_ID:
            if (length == 2) r.DevPassId = u16(), r.Seen |= WSC_SEEN_DEV_PASS_ID;
            break;
        case WSC_ATTR_SELECTED_REGISTRAR:
            if (length == 1) r.SelectedRegistrar = v[0], r.Seen |= WSC_SEEN_SELECTED_REGISTRAR;
            break;
        case WSC_ATTR_PRIMARY_DEV_TYPE:
            if (length == 8) std::memcpy(r.PrimaryDevType, v, 8), r.Seen |= WSC_SEEN_PRIMARY_DEV_TYPE;
            break;
        case WSC_ATTR_REQUESTED_DEV_TYPE:
            // Types beyond the fifth are dropped. This attribute has no Seen bit; the count tells
            // whether there were any.
            if (length == 8 && r.RequestedTypeCount < WSC_REQUESTED_TYPES_MAX) {
                std::memcpy(r.RequestedTypes[r.RequestedTypeCount++], v, 8);
            }
            break;
        case WSC_ATTR_VERSION:
            if (length == 1) r.Version = v[0], r.Seen |= WSC_SEEN_VERSION;
            break;
        case WSC_ATTR_WSC_STATE:
            if (length == 1) r.State = v[0], r.Seen |= WSC_SEEN_STATE;
            break;
        case WSC_ATTR_UUID_E:
            if (length == 16) std::memcpy(r.UuidE, v, 16), r.Seen |= WSC_SEEN_UUID_E;
            break;
        case WSC_ATTR_RF_BANDS:
            if (length == 1) r.RfBands = v[0], r.Seen |= WSC_SEEN_RF_BANDS;
            break;
        case WSC_ATTR_SEL_REG_CONFIG_METHODS:
            if (length == 2) r.SelRegConfigMethods = u16(), r.Seen |= WSC_SEEN_SEL_REG_CONFIG;
            break;
        case WSC_ATTR_RESPONSE_TYPE:
            if (length == 1) r.ResponseType = v[0], r.Seen |= WSC_SEEN_RESPONSE_TYPE;
            break;
        case WSC_ATTR_REQUEST_TYPE:
            if (length == 1) r.RequestType = v[0], r.Seen |= WSC_SEEN_REQUEST_TYPE;
            break;
        case WSC_ATTR_ASSOC_STATE:
            if (length == 2) r.AssocState = u16(), r.Seen |= WSC_SEEN_ASSOC_STATE;
            break;
        case WSC_ATTR_CONFIG_ERROR:
            if (length == 2) r.ConfigError = u16(), r.Seen |= WSC_SEEN_CONFIG_ERROR;
            break;
        case WSC_ATTR_MANUFACTURER:
            // For the four identity texts only the length is kept, capped at 255 to fit its byte.
            r.ManufacturerLength = static_cast<uint8_t>(std::min<size_t>(length, 255));
            r.Seen |= WSC_SEEN_MANUFACTURER;
            break;
        case WSC_ATTR_MODEL_NAME:
            r.ModelNameLength = static_cast<uint8_t>(std::min<size_t>(length, 255));
            r.Seen |= WSC_SEEN_MODEL_NAME;
            break;
        case WSC_ATTR_MODEL_NUMBER:
            r.ModelNumberLength = static_cast<uint8_t>(std::min<size_t>(length, 255));
            r.Seen |= WSC_SEEN_MODEL_NUMBER;
            break;
        case WSC_ATTR_SERIAL_NUMBER:
            r.SerialNumberLength = static_cast<uint8_t>(std::min<size_t>(length, 255));
            r.Seen |= WSC_SEEN_SERIAL_NUMBER;
            break;
        case WSC_ATTR_VENDOR_EXT:
            // The Wi-Fi Alliance's subelements: Version2 (id 0).
            if (length >= 6 && std::memcmp(v, kWfaVendorId, 3) == 0 && v[3] == 0 && v[4] == 1) {
                r.Version2 = v[5];
                r.Seen |= WSC_SEEN_VERSION2;
            }
            break;
        case WSC_ATTR_TEST:
            r.Seen |= WSC_SEEN_TEST;
            break;
        default:
            break;
        }
        // The 4 header bytes are always added, so an attribute of length 0 still moves the walk
        // forward.
        at += length + 4;
    }
    // True says only that the first element was a WSC element; the walk may have ended early, so
    // Seen tells what was found.
    return true;
}

void P2pMakeBeaconWscIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out,
                        uint32_t* length) {
    // Set first so that the early return below reports no element.
    if (length != nullptr) *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    WscDevInfo record;
    WscSetDevInfo(adapter, port, &record);
    WscWriter w(out);
    w.U8(WSC_ATTR_VERSION, record.Version);
    // State 2 means configured.
    w.U8(WSC_ATTR_WSC_STATE, 2);
    const uint16_t dpid = port->WpsSessionTail.DevPassId;
    // Without a password id the beacon announces no selected registrar; P2pWpsReset and
    // ReturnToIdle bring the port back to that.
    if (dpid != P2P_DEV_PASS_ID_NONE) {
        w.U8(WSC_ATTR_SELECTED_REGISTRAR, 1);
        w.U16(WSC_ATTR_DEV_PASS_ID, dpid);
        w.U16(WSC_ATTR_SEL_REG_CONFIG_METHODS, kSelRegConfigMethods);
    }
    w.Attr(WSC_ATTR_UUID_E, record.UuidE);
    w.U8(WSC_ATTR_RF_BANDS, record.RfBands);
    w.Attr(WSC_ATTR_PRIMARY_DEV_TYPE, record.PrimaryDevType);
    DeviceName(port, w);
    VendorParts(adapter, w);
    // Finish writes the element's own length byte and runs only when length is given, so callers
    // need to pass it.
    if (length != nullptr) *length = w.Finish();
}

void P2pMakeWscProbeRspIE(AdapterContext* adapter, PortContext* port, uint8_t subtype,
                          std::span<uint8_t> out, uint32_t* length) {
    if (length != nullptr) *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    WscDevInfo record;
    WscSetDevInfo(adapter, port, &record);
    WscWriter w(out);
    w.U8(WSC_ATTR_VERSION, record.Version);
    const uint16_t dpid = port->WpsSessionTail.DevPassId;
    if (subtype == 5) {
        w.U8(WSC_ATTR_WSC_STATE, 2);
        const bool registrar = ActsAsRegistrar(port);
        // The beacon tests only the password id, but a probe response also requires the registrar
        // role, since the port may answer while it is not an owner.
        if (dpid != P2P_DEV_PASS_ID_NONE && registrar) {
            w.U8(WSC_ATTR_SELECTED_REGISTRAR, 1);
            w.U16(WSC_ATTR_DEV_PASS_ID, dpid);
            w.U16(WSC_ATTR_SEL_REG_CONFIG_METHODS, kSelRegConfigMethods);
        }
        // Response type 2 is a registrar, 0 an enrollee that only gives information.
        w.U8(WSC_ATTR_RESPONSE_TYPE, registrar ? 2 : 0);
        w.Attr(WSC_ATTR_UUID_E, record.UuidE);
        w.U8(WSC_ATTR_RF_BANDS, record.RfBands);
        w.Text(WSC_ATTR_MANUFACTURER, record.Manufacturer, sizeof(record.Manufacturer));
        w.Text(WSC_ATTR_MODEL_NAME, record.ModelName, sizeof(record.ModelName));
        w.Text(WSC_ATTR_MODEL_NUMBER, record.ModelNumber, sizeof(record.ModelNumber));
        w.Text(WSC_ATTR_SERIAL_NUMBER, record.SerialNumber, sizeof(record.SerialNumber));
        w.Attr(WSC_ATTR_PRIMARY_DEV_TYPE, record.PrimaryDevType);
        DeviceName(port, w);
        w.U16(WSC_ATTR_CONFIG_METHODS,
              port->PortSubState == kGoOperating ? kGoConfigMethods : WPS_CONFIG_DEFAULT);
        VendorParts(adapter, w);
    } else {
        // Request type 0 is an enrollee that only asks for information.
        w.U8(WSC_ATTR_REQUEST_TYPE, 0);
        w.U16(WSC_ATTR_CONFIG_METHODS, WPS_CONFIG_DEFAULT);
        w.Attr(WSC_ATTR_UUID_E, record.UuidE);
        w.Attr(WSC_ATTR_PRIMARY_DEV_TYPE, record.PrimaryDevType);
        w.U8(WSC_ATTR_RF_BANDS, record.RfBands);
        w.Attr(WSC_ATTR_ASSOC_STATE, record.AssocState);
        w.Attr(WSC_ATTR_CONFIG_ERROR, record.ConfigError);
        // The request carries the password id in every case, even P2P_DEV_PASS_ID_NONE, where the
        // response leaves it out.
        w.U16(WSC_ATTR_DEV_PASS_ID, dpid);
        DeviceName(port, w);
        // Below version 2.0 a probe request leaves out the texts and also the test attribute,
        // which VendorParts would add; a probe response has them at any version.
        if (adapter->Defaults.WSCVersion2 >= kWsc20) {
            w.Text(WSC_ATTR_MANUFACTURER, record.Manufacturer, sizeof(record.Manufacturer));
            w.Text(WSC_ATTR_MODEL_NAME, record.ModelName, sizeof(record.ModelName));
            w.Text(WSC_ATTR_MODEL_NUMBER, record.ModelNumber, sizeof(record.ModelNumber));
            VendorParts(adapter, w);
        }
    }
    if (length != nullptr) *length = w.Finish();
}
