// The P2P element and its attributes, and the WSC element, as the driver
// writes and reads them: every attribute round-trips through the driver's
// reader and through tshark's wifi_p2p and wps dissectors (one table of
// cases, frames written to one capture); several P2P elements and the long
// form read whole; a Group Info too large for one element is spread over
// several; bad input is refused without a read past the element.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_wsc.h"
#include "sim/air/air.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three addresses differ from one another, and kDev and kBssid only in the last byte, so a
// device address written in place of an interface address shows up in the comparisons.
constexpr uint8_t kDev[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
constexpr uint8_t kBssid[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x51};
constexpr uint8_t kPeer[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
// The two types differ only in byte 1, category 7 against 1, which is enough to tell which one was
// read back.
constexpr uint8_t kTypeTv[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
constexpr uint8_t kTypePc[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

// Gives port 0 the identity that the writers put into the elements, and carries the steps the
// tests share: Attr() writes one attribute, Elements() wraps attributes into P2P elements, Read()
// parses them with the driver's reader and Frame() puts them into a probe response for the
// capture.
class P2pElements : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        // The port type changes how the operating channel's source is read: a 5-byte record here,
        // a single channel number on a station port.
        port0_->PortType = PORT_TYPE_P2P_DEVICE;
        std::memcpy(port0_->MacAddress, kDev, 6);
        // Name and SSID are copied without a terminator; the length fields must match the bytes
        // copied, 11 and 9.
        std::memcpy(port0_->P2pDeviceName, "Living room", 11);
        port0_->P2pDeviceNameLength = 11;
        port0_->ConfigMethods = 0x0188;
        std::memcpy(port0_->PrimaryDevType, kTypeTv, 8);
        std::memcpy(port0_->GroupSsid, "DIRECT-xy", 9);
        port0_->GroupSsidLength = 9;
        // Password id 4 means push button in WSC. With P2P_DEV_PASS_ID_NONE instead, the probe
        // response carries no selected registrar attribute.
        port0_->WpsSessionTail.DevPassId = 4;
        port0_->GoIntent = P2P_GO_INTENT_AUTONOMOUS;
        // At 0x20 the WSC writer adds the version 2 extension and, in a probe request, the
        // manufacturer. A later test lowers it to 0x10 to see both go.
        adapter_->Defaults.WSCVersion2 = 0x20;
        adapter_->Defaults.WSC20Testbed = 8;
    }
    void TearDown() override {
        // A test may have pointed this at its own local array, which is gone once the test body
        // returns. It is cleared before the base teardown so that nothing there can follow it.
        port0_->SecondaryDevTypes = nullptr;
        AdapterFixture::TearDown();
    }

    // Returns exactly the bytes written, so an id the writer does not handle gives an empty
    // result. No source length is passed: the caller must supply as many bytes as the id needs, 6
    // for an address or 5 for an operating channel record.
    Bytes Attr(uint8_t id, const uint8_t* source) {
        uint8_t buffer[P2P_ATTR_BUFFER_SIZE];
        const uint32_t n = InsertP2PSubElmt(adapter_, port0_, id, source, buffer);
        return Bytes(buffer, buffer + n);
    }
    static Bytes Elements(const Bytes& attrs) {
        // Room for the worst case: 6 header bytes for each element, and one element more than the
        // number of full payloads. The next step cuts the buffer to the length really written.
        Bytes out(attrs.size() + 6 * (attrs.size() / P2P_IE_PAYLOAD_MAX + 1));
        out.resize(P2pMakeP2pElements(attrs, out));
        return out;
    }
    // The result starts zeroed, so a field still zero afterwards was not stored. The check is an
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    P2pParsedAttributes Read(const Bytes& elements, uint8_t nameWanted = 1) {
        P2pParsedAttributes out{};
        EXPECT_TRUE(P2pParseSubElmt(adapter_, elements, nameWanted, &out));
        return out;
    }
    // A probe response carrying the elements, as the peer side would send.
    static sim::AirFrame Frame(const Bytes& elements) {
        // Frame control 0x50 is a probe response. Receiver, transmitter and BSSID follow, the last
        // two both being the device, then sequence control, an 8-byte timestamp, interval 100 and
        // the capability field. A field of the wrong size here would shift the elements and spoil
        // what tshark reads.
        Bytes f = {0x50, 0x00, 0x00, 0x00};
        f.insert(f.end(), kPeer, kPeer + 6);
        f.insert(f.end(), kDev, kDev + 6);
        f.insert(f.end(), kDev, kDev + 6);
        f.insert(f.end(), {0x00, 0x00});
        f.insert(f.end(), 8, 0);
        f.insert(f.end(), {0x64, 0x00, 0x21, 0x04});
        const Bytes ssid = {0x00, 0x09, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};
        f.insert(f.end(), ssid.begin(), ssid.end());
        // The rates are 6 to 54 Mb/s, without any 802.11b rate.
        f.insert(f.end(), {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
        f.insert(f.end(), elements.begin(), elements.end());
        sim::AirFrame frame;
        frame.channel = sim::AirChannel{sim::AirBand::Band2G4, 6, 2437, 20};
        frame.mpdu = std::move(f);
        return frame;
    }
};

// Pads to a fixed number of digits because the comparison with tshark is by text: Hex(1, 2) gives
// 0x01, and an unpadded 0x1 would not be equal.
std::string Hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%0*x", digits, v);
    return b;
}

}  // namespace

// One row per attribute (and WSC element): what the driver's writer gives,
// what its reader reads back, what tshark reads.
TEST_F(P2pElements, EveryAttributeRoundTripsThroughTheReaderAndTshark) {
    struct Case {
        const char* name;
        // Called in the loop below and not while the table is built, so it sees the port as it
        // stands then, with the secondary types already set. The lambdas hold references to the
        // locals, which must outlive the loop.
        std::function<Bytes()> build;  // the element bytes of the frame
        std::function<void(const P2pParsedAttributes&)> read;
        std::vector<std::pair<std::string, std::string>> tshark;
    };
    // The intent byte keeps the value above bit 0 and the tie breaker in bit 0: (7 << 1) | 1 is
    // 15. The driver's reader returns the raw 15, while tshark shows 7 and 1 apart.
    const uint8_t status = 10, intent = (7 << 1) | 1, flags = 1;
    const uint8_t cap[2] = {0x25, 0x2B}, timeout[2] = {30, 12};
    const uint8_t listen = 6, legacyOp = 149;
    // An operating channel record: three country bytes, the operating class and then the channel.
    const uint8_t op[5] = {'G', 'L', 0x04, 115, 36};
    // Byte 1 is the number of channels, and the channels start at byte 2.
    const uint8_t channels[] = {0, 5, 1, 6, 11, 36, 40};
    uint8_t secondary[16];
    std::memcpy(secondary, kTypePc, 8);
    std::memcpy(secondary + 8, kTypeTv, 8);
    P2pClientInfo client{};
    std::memcpy(client.DeviceAddr, kPeer, 6);
    std::memcpy(client.InterfaceAddr, kBssid, 6);
    client.DevCapability = 0x21;
    // Not an attribute field of its own: the writer folds it into the device capability as bit
    // 0x02, so 0x21 is read back as 0x23.
    client.Discoverable = 1;
    client.ConfigMethods = 0x0080;
    std::memcpy(client.PrimaryDevType, kTypePc, 8);
    std::memcpy(client.DeviceName, "phone", 5);
    client.DeviceNameLength = 5;

    const std::vector<Case> cases = {
        {"status", [&] { return Elements(Attr(P2P_ATTR_STATUS, &status)); },
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.Status, 10); },
         {{"wifi_p2p.status", "10"}}},
        {"capability", [&] { return Elements(Attr(P2P_ATTR_CAPABILITY, cap)); },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(r.DevCapability, 0x25);
             EXPECT_EQ(r.GroupCapability, 0x2B);
         },
         {{"wifi_p2p.p2p_capability.device_capability", Hex(0x25, 2)},
          {"wifi_p2p.p2p_capability.group_capability", Hex(0x2B, 2)}}},
        {"device id", [&] { return Elements(Attr(P2P_ATTR_DEVICE_ID, kPeer)); },
         [](const P2pParsedAttributes& r) { EXPECT_EQ(std::memcmp(r.DeviceAddr, kPeer, 6), 0); },
         {{"wifi_p2p.device_id", "02:99:88:77:66:55"}}},
        {"intent", [&] { return Elements(Attr(P2P_ATTR_GO_INTENT, &intent)); },
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.GoIntent, (7 << 1) | 1); },
         {{"wifi_p2p.go_intent", "7"}, {"wifi_p2p.go_intent_tie_breaker", "1"}}},
        {"config timeout", [&] { return Elements(Attr(P2P_ATTR_CONFIG_TIMEOUT, timeout)); },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(r.GoConfigTimeout, 30);
             EXPECT_EQ(r.ClientConfigTimeout, 12);
         },
         {{"wifi_p2p.config_timeout.go", "30"}, {"wifi_p2p.config_timeout.client", "12"}}},
        {"listen channel", [&] { return Elements(Attr(P2P_ATTR_LISTEN_CHANNEL, &listen)); },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(r.ListenChannel, 6);
             EXPECT_EQ(r.ListenClass, 81);
         },
         {{"wifi_p2p.listen_channel.operating_class", "81"},
          {"wifi_p2p.listen_channel.channel_number", "6"}}},
        {"group bssid", [&] { return Elements(Attr(P2P_ATTR_GROUP_BSSID, kBssid)); },
         [](const P2pParsedAttributes& r) { EXPECT_EQ(std::memcmp(r.GroupBssid, kBssid, 6), 0); },
         {{"wifi_p2p.p2p_group_bssid", "02:10:20:30:40:51"}}},
        {"extended listen timing",
         [&] { return Elements(Attr(P2P_ATTR_EXT_LISTEN_TIMING, nullptr)); },
         [](const P2pParsedAttributes& r) {
             // The source is null for this attribute, so 1000 and 4000 are values the writer
             // supplies itself.
             EXPECT_EQ(r.ExtListenPeriod, 1000);
             EXPECT_EQ(r.ExtListenInterval, 4000);
         },
         {{"wifi_p2p.extended_listen_timing.period", "1000"},
          {"wifi_p2p.extended_listen_timing.interval", "4000"}}},
        {"intended interface", [&] { return Elements(Attr(P2P_ATTR_INTENDED_ADDR, kBssid)); },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(std::memcmp(r.IntendedAddr, kBssid, 6), 0);
         },
         {{"wifi_p2p.intended_interface_addr", "02:10:20:30:40:51"}}},
        {"channel list", [&] { return Elements(Attr(P2P_ATTR_CHANNEL_LIST, channels)); },
         [](const P2pParsedAttributes& r) {
             // The reader flattens the entries into one list without their classes, and the zero
             // after the last channel ends it. On the air the channels are grouped: 1, 6 and 11
             // under class 81, 36 and 40 under 115, hence the counts 3 and 2 from tshark.
             const uint8_t expected[6] = {1, 6, 11, 36, 40, 0};
             EXPECT_EQ(std::memcmp(r.ChannelList, expected, 6), 0);
         },
         {{"wifi_p2p.channel_list.operating_class", "81;115"},
          {"wifi_p2p.channel_list.num_chan", "3;2"}}},
        {"device info", [&] { return Elements(Attr(P2P_ATTR_DEVICE_INFO, kDev)); },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(std::memcmp(r.DeviceAddr, kDev, 6), 0);
             EXPECT_EQ(r.DevInfoConfigMethods, 0x0188);
             EXPECT_EQ(std::memcmp(r.PrimaryDevType, kTypeTv, 8), 0);
             EXPECT_EQ(r.NumSecondaryDevTypes, 2);
             // Offset 8 is the second secondary type, so this fails if only the first was copied.
             EXPECT_EQ(std::memcmp(r.SecondaryDevTypes + 8, kTypeTv, 8), 0);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.DeviceName),
                                   r.DeviceNameLength),
                       "Living room");
         },
         {{"wifi_p2p.dev_info.p2p_dev_addr", "02:10:20:30:40:50"},
          {"wifi_p2p.dev_info.config_methods", Hex(0x0188, 4)},
          {"wifi_p2p.dev_info.num_sec", "2"},
          {"wifi_p2p.dev_info.dev_name", "Living room"}}},
        {"group info",
         [&] {
             uint8_t buffer[P2P_ATTR_BUFFER_SIZE];
             // Group Info has its own writer because its source is a list of clients and not a
             // byte string.
             const uint32_t n = InsertP2PGroupInfoSubElmt(
                 adapter_, port0_, std::span<const P2pClientInfo>(&client, 1), buffer);
             return Elements(Bytes(buffer, buffer + n));
         },
         [](const P2pParsedAttributes& r) {
             ASSERT_EQ(r.GroupClientCount, 1);
             const P2pClientInfo& c = r.GroupClients[0];
             EXPECT_EQ(std::memcmp(c.DeviceAddr, kPeer, 6), 0);
             EXPECT_EQ(c.DevCapability, 0x23);
             EXPECT_EQ(c.ConfigMethods, 0x0080);
             EXPECT_EQ(c.DeviceNameLength, 5);
         },
         {{"wifi_p2p.group_info.p2p_dev_addr", "02:99:88:77:66:55"},
          {"wifi_p2p.group_info.p2p_interface_addr", "02:10:20:30:40:51"},
          {"wifi_p2p.group_info.config_methods", Hex(0x0080, 4)},
          {"wifi_p2p.group_info.dev_name", "phone"}}},
        {"group id", [&] { return Elements(Attr(P2P_ATTR_GROUP_ID, kDev)); },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(std::memcmp(r.GroupIdAddr, kDev, 6), 0);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GroupSsid), r.GroupSsidLength),
                       "DIRECT-xy");
         },
         {{"wifi_p2p.p2p_group_id.p2p_dev_addr", "02:10:20:30:40:50"},
          {"wifi_p2p.p2p_group_id.ssid", "DIRECT-xy"}}},
        {"interface", [&] { return Elements(Attr(P2P_ATTR_INTERFACE, kBssid)); },
         [](const P2pParsedAttributes& r) {
             // No tshark field is listed for this row, so there the dissector only checks that the
             // frame is not malformed.
             EXPECT_EQ(std::memcmp(r.InterfaceDeviceAddr, kBssid, 6), 0);
             EXPECT_EQ(std::memcmp(r.InterfaceAddr, kBssid, 6), 0);
         },
         {}},
        {"operating channel (record)", [&] { return Elements(Attr(P2P_ATTR_OP_CHANNEL, op)); },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(r.OpChannel, 36);
             EXPECT_EQ(r.OpClass, 115);
         },
         {{"wifi_p2p.operating_channel.operating_class", "115"},
          {"wifi_p2p.operating_channel.channel_number", "36"}}},
        {"operating channel (station port)",
         [&] {
             // A station port takes the bare channel number and works out the class itself, 149
             // giving 124. The type is put back before returning because later rows build on the
             // same port.
             port0_->PortType = PORT_TYPE_STATION;
             Bytes b = Elements(Attr(P2P_ATTR_OP_CHANNEL, &legacyOp));
             port0_->PortType = PORT_TYPE_P2P_DEVICE;
             return b;
         },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(r.OpChannel, 149);
             EXPECT_EQ(r.OpClass, 124);
         },
         {{"wifi_p2p.operating_channel.operating_class", "124"},
          {"wifi_p2p.operating_channel.channel_number", "149"}}},
        {"invitation flags", [&] { return Elements(Attr(P2P_ATTR_INVITATION_FLAGS, &flags)); },
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.InvitationFlags, 1); },
         {{"wifi_p2p.invitation_flags", Hex(1, 2)}}},
        // Attributes other parts of the system write, read here.
        {"minor reason, manageability, notice of absence",
         [&] {
             // Written by hand because InsertP2PSubElmt gives nothing for these ids. The notice of
             // absence has 15 body bytes: index, window byte and one 13-byte descriptor. Its
             // numbers are little-endian, so 0x40 0x9C is 40000 and 0x10 0x27 is 10000. In 0x8A
             // the top bit is opportunistic power save and the rest a window of 10.
             const Bytes attrs = {1,  1,  0, 3,  10, 1,  0,   0x05, 12,   15,   0,  7,
                                  0x8A, 2, 100, 0, 0, 0, 0x40, 0x9C, 0, 0, 0x10, 0x27, 0, 0};
             return Elements(attrs);
         },
         [](const P2pParsedAttributes& r) {
             EXPECT_EQ(r.MinorReason, 3);
             EXPECT_EQ(r.Manageability, 5);
             EXPECT_EQ(r.NoaIndex, 7);
             EXPECT_EQ(r.NoaCtWindowOppPs, 0x8A);
             EXPECT_EQ(r.NoaCount, 2);
             EXPECT_EQ(r.NoaDuration, 100u);
             EXPECT_EQ(r.NoaInterval, 40000u);
             EXPECT_EQ(r.NoaStart, 10000u);
         },
         {{"wifi_p2p.minor_reason_code", "3"},
          {"wifi_p2p.noa.index", "7"},
          {"wifi_p2p.noa.duration", "100"},
          {"wifi_p2p.noa.interval", "40000"}}},
        {"wsc probe response",
         [&] {
             // 257 bytes hold the largest possible element: id, length byte and 255 bytes of body.
             uint8_t b[257];
             uint32_t n = 0;
             P2pMakeWscProbeRspIE(adapter_, port0_, 5, b, &n);
             return Bytes(b, b + n);
         },
         [](const P2pParsedAttributes& r) {
             // The element carries two sets of config methods. The reader returns the device's
             // own, 0x0188, while the selected registrar's come out as 0x0108, without bit 0x0080.
             EXPECT_EQ(r.WscDevPassId, 4);
             EXPECT_EQ(r.WscConfigMethods, 0x0188);
             EXPECT_EQ(r.DeviceNameLength, 11);
         },
         {{"wps.version", Hex(0x10, 2)},
          {"wps.device_password_id", Hex(4, 4)},
          {"wps.selected_registrar_config_methods", Hex(0x0108, 4)},
          {"wps.response_type", Hex(2, 2)},
          {"wps.config_methods", Hex(0x0188, 4)},
          {"wps.device_name", "Living room"},
          {"wps.manufacturer", "Qvo"},
          {"wps.ext.version2", Hex(0x20, 2)}}},
        {"wsc probe request",
         [&] {
             uint8_t b[257];
             uint32_t n = 0;
             // The fourth of the writer's inputs picks the frame: 4 for a probe request, 5 for a
             // probe response, the same numbers as the 802.11 subtypes.
             P2pMakeWscProbeRspIE(adapter_, port0_, 4, b, &n);
             return Bytes(b, b + n);
         },
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.WscDevPassId, 4); },
         {{"wps.request_type", Hex(0, 2)},
          {"wps.association_state", Hex(0, 4)},
          {"wps.configuration_error", Hex(0, 4)},
          {"wps.model_name", "Qvo Wi-Fi"}}},
        {"wsc beacon",
         [&] {
             uint8_t b[257];
             uint32_t n = 0;
             P2pMakeBeaconWscIE(adapter_, port0_, b, &n);
             EXPECT_EQ(n, 74u + 11 + 10);  // selected registrar and vendor extension in
             return Bytes(b, b + n);
         },
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.WscDevPassId, 4); },
         {{"wps.wifi_protected_setup_state", Hex(2, 2)},
          {"wps.selected_registrar", Hex(1, 2)},
          {"wps.rf_bands", Hex(1, 2)}}},
    };

    // The secondary types the OS gave the port, for Device Info.
    port0_->SecondaryDevTypes = secondary;
    // Count and byte length are separate fields and must agree: 2 types of 8 bytes are 16.
    port0_->SecondaryDevTypeCount = 2;
    port0_->SecondaryDevTypesLength = 16;

    sim::Air air;
    std::vector<std::string> fields;
    // Sends one frame for each row, in table order, which is what lets line i of tshark's output
    // be compared with row i later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes elements = c.build();
        // Stops here on an empty result: the frame would otherwise go out without the element the
        // row is about.
        ASSERT_FALSE(elements.empty());
        c.read(Read(elements));
        air.Send(Frame(elements), &air);
        for (const auto& f : c.tshark) {
            // Each field is asked for once, in the order first seen, and that order is the column
            // order. Both operating channel rows, for example, share the same two columns.
            if (std::find(fields.begin(), fields.end(), f.first) == fields.end()) {
                fields.push_back(f.first);
            }
        }
    }
    // Several values of one field come joined by ';'.
    std::string options = "-T fields -E 'separator=|' -E 'aggregator=;'";
    for (const auto& f : fields) options += " -e " + f;
    // The malformed marker is asked for last, so it is the last column whatever the table holds.
    const auto out = tsharkcheck::OnCapture(air, "p2p_elements", options + " -e _ws.malformed");
    // By now the driver's own reader has checked each row; without tshark only the second opinion
    // is dropped.
    if (!out.has_value()) GTEST_SKIP() << "tshark is absent";
    std::vector<std::string> lines;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One missing or extra line would pair the later rows with the wrong output.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::vector<std::string> values;
        std::istringstream row(lines[i]);
        for (std::string v; std::getline(row, v, '|');) values.push_back(v);
        // getline gives no value for an empty last column: a row ending in '|' comes back one
        // short. Padding to the full width makes back() the malformed column and not the last
        // field that had a value.
        values.resize(fields.size() + 1);
        EXPECT_EQ(values.back(), "") << "malformed: " << lines[i];
        for (const auto& [field, expected] : cases[i].tshark) {
            // The search cannot miss, as the loop above added each field of each row.
            const size_t column = std::find(fields.begin(), fields.end(), field) - fields.begin();
            EXPECT_EQ(values[column], expected) << field;
        }
    }
}

TEST_F(P2pElements, AttributesSpreadOverSeveralElementsAndTheLongFormReadWhole) {
    // With the fixture's 11-byte name the attribute has 35 bytes. The cut after 10 leaves 3 of
    // header and 7 of body in the first part, which splits the two config method bytes between the
    // elements.
    const Bytes info = Attr(P2P_ATTR_DEVICE_INFO, kDev);
    const uint8_t intent = 9 << 1;
    const Bytes goIntent = Attr(P2P_ATTR_GO_INTENT, &intent);
    // Device Info cut after 10 bytes, the rest in a second element.
    Bytes split;
    for (const auto& part : {Bytes(info.begin(), info.begin() + 10),
                             Bytes(info.begin() + 10, info.end())}) {
        split.insert(split.end(), {221, static_cast<uint8_t>(4 + part.size()), 0x50, 0x6F, 0x9A,
                                   0x09});
        split.insert(split.end(), part.begin(), part.end());
    }
    // The intent goes in a third element, so the reader must also carry on after joining the first
    // two.
    split.insert(split.end(), {221, static_cast<uint8_t>(4 + goIntent.size()), 0x50, 0x6F, 0x9A,
                               0x09});
    split.insert(split.end(), goIntent.begin(), goIntent.end());
    // The long form: a 16-bit length and the OUI at byte 3.
    Bytes longForm = {221, 0, 0, 0x50, 0x6F, 0x9A, 0x09};
    longForm.insert(longForm.end(), info.begin(), info.end());
    longForm.insert(longForm.end(), goIntent.begin(), goIntent.end());
    // The length is low byte first and counts what follows the first 3 bytes, OUI included: 7 + 35
    // + 4 is 46 bytes in all, so it says 43.
    longForm[1] = static_cast<uint8_t>(longForm.size() - 3);
    longForm[2] = static_cast<uint8_t>((longForm.size() - 3) >> 8);
    for (const Bytes& elements : {split, longForm}) {
        const P2pParsedAttributes r = Read(elements);
        // Seen has one bit for each attribute id, set when the attribute was accepted; this tells
        // a stored zero from an absent attribute.
        EXPECT_NE(r.Seen & (1u << P2P_ATTR_DEVICE_INFO), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.DeviceName), r.DeviceNameLength),
                  "Living room");
        EXPECT_EQ(r.GoIntent, 9 << 1);
    }
}

TEST_F(P2pElements, GroupInfoLargerThanOneElementIsSplitNeverWrapped) {
    std::vector<P2pClientInfo> clients(6);
    for (size_t i = 0; i < clients.size(); ++i) {
        std::memcpy(clients[i].DeviceAddr, kPeer, 6);
        // The last address byte and the letter of the name both carry the index, so a client read
        // from the wrong offset is noticed.
        clients[i].DeviceAddr[5] = static_cast<uint8_t>(i);
        std::memset(clients[i].DeviceName, 'a' + static_cast<int>(i), 32);
        clients[i].DeviceNameLength = 32;
    }
    Bytes attr(1024);
    attr.resize(InsertP2PGroupInfoSubElmt(adapter_, port0_, clients, attr));
    // 3 header bytes, then 61 for each client: a length byte, two addresses (12), capability (1),
    // config methods (2), primary type (8), secondary count (1), name header (4) and a 32-byte
    // name. Six clients make 369.
    ASSERT_EQ(attr.size(), 3u + 6 * 61);
    const Bytes elements = Elements(attr);
    // Every element's length byte is its own: no 8-bit wrap.
    size_t at = 0, count = 0;
    // Steps from element to element by the length bytes alone. Had all 369 bytes gone into one
    // element, 373 would wrap to 117 and the walk would land inside the data instead of on an id
    // or the exact end.
    while (at < elements.size()) {
        ASSERT_EQ(elements[at], 221);
        ASSERT_LE(elements[at + 1], 255);
        at += 2 + elements[at + 1];
        ++count;
    }
    EXPECT_EQ(at, elements.size());
    EXPECT_EQ(count, 2u);
    const P2pParsedAttributes r = Read(elements);
    ASSERT_EQ(r.GroupClientCount, 6);
    // The last client lies wholly in the second element's data, so its address and the last letter
    // of its name show that the parts were joined at the right place.
    EXPECT_EQ(r.GroupClients[5].DeviceAddr[5], 5);
    EXPECT_EQ(r.GroupClients[5].DeviceName[31], 'f');

    // No client to list: nothing at all, the id byte cleared.
    Bytes none(8, 0xEE);
    // The buffer is filled with 0xEE so that a cleared id byte can be told from one never touched.
    EXPECT_EQ(InsertP2PGroupInfoSubElmt(adapter_, port0_, {}, none), 0u);
    EXPECT_EQ(none[0], 0);
}

TEST_F(P2pElements, WriterSizesAndChannelRuns) {
    // Device Info with a 10-byte name and no secondary types: 34 bytes.
    std::memcpy(port0_->P2pDeviceName, "ten-chars!", 10);
    port0_->P2pDeviceNameLength = 10;
    // 3 header bytes, 6 of address, 2 of methods, 8 of type, 1 of count, 4 of name header and 10
    // of name.
    EXPECT_EQ(Attr(P2P_ATTR_DEVICE_INFO, kDev).size(), 34u);
    // Channels 1, 36, 6 give three runs: 81, the 5 GHz class, 81 again.
    const uint8_t list[] = {0, 3, 1, 36, 6};
    const Bytes a = Attr(P2P_ATTR_CHANNEL_LIST, list);
    // Body length 12 is three country bytes and three entries of 3 bytes: class, count, channel.
    // Channel 6 opens a new class 81 entry because only neighbours are grouped, so the order of
    // the source is kept.
    const Bytes expected = {11, 12, 0, 'G', 'L', 4, 81, 1, 1, 115, 1, 36, 81, 1, 6};
    EXPECT_EQ(a, expected);
    // The interface attribute carries the same address twice.
    const Bytes i = Attr(P2P_ATTR_INTERFACE, kBssid);
    // 3 header bytes, the device address at 3, a count byte at 9 and the interface address at 10.
    ASSERT_EQ(i.size(), 16u);
    EXPECT_EQ(std::memcmp(i.data() + 3, i.data() + 10, 6), 0);
    // Ids the writer does not write give nothing.
    for (uint8_t id : {P2P_ATTR_MINOR_REASON, P2P_ATTR_MANAGEABILITY, P2P_ATTR_NOA, uint8_t{19}}) {
        // The id is printed as an int because a uint8_t would be streamed as a character.
        EXPECT_TRUE(Attr(id, kDev).empty()) << int(id);
    }
}

// Bad input from the air: each element is held in a buffer of exactly its
// size, so a read past it is caught by the sanitizer as well as by the
// checks on what was read.
TEST_F(P2pElements, LyingLengthsAreRefusedWithoutReadingPastTheElement) {
    // The element length is honest here, so whatever a row gets wrong lies in the attributes. The
    // length is one byte, so at most 251 bytes of attributes may be passed.
    const auto p2p = [](Bytes attrs) {
        Bytes e = {221, static_cast<uint8_t>(4 + attrs.size()), 0x50, 0x6F, 0x9A, 0x09};
        e.insert(e.end(), attrs.begin(), attrs.end());
        return e;
    };
    // Device Info: address, methods, type, count, then the name header.
    const auto devInfo = [](uint8_t count, uint16_t nameLength, size_t nameBytes) {
        // nameLength is what the name header claims and nameBytes what is really there; count
        // claims secondary types of which none are written. The attribute's own length stays true,
        // so only the inner bounds are tested. The WSC name header is big-endian, the P2P
        // attribute length little-endian.
        Bytes b(kDev, kDev + 6);
        b.insert(b.end(), {0x01, 0x88});
        b.insert(b.end(), kTypeTv, kTypeTv + 8);
        b.push_back(count);
        b.insert(b.end(), {0x10, 0x11, static_cast<uint8_t>(nameLength >> 8),
                           static_cast<uint8_t>(nameLength)});
        b.insert(b.end(), nameBytes, 'n');
        Bytes a = {13, static_cast<uint8_t>(b.size()), static_cast<uint8_t>(b.size() >> 8)};
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        Bytes elements;
        std::function<void(const P2pParsedAttributes&)> check;
    };
    // Two entries of 100 channels each, numbered 1 to 200 across both, so position k of the
    // reader's list must hold k + 1. That makes an overrun or a skipped channel visible at the
    // table's last slot.
    Bytes longList = {11, 0, 0, 'G', 'L', 4};
    for (int e = 0; e < 2; ++e) {
        longList.insert(longList.end(), {115, 100});
        for (int c = 0; c < 100; ++c) longList.push_back(static_cast<uint8_t>(e * 100 + c + 1));
    }
    // The attribute is 6 + 2 * 102 = 210 bytes, so its length field says 207.
    longList[1] = static_cast<uint8_t>(longList.size() - 3);
    longList[2] = static_cast<uint8_t>((longList.size() - 3) >> 8);
    Bytes longListElements;
    for (size_t at = 0; at < longList.size(); at += P2P_IE_PAYLOAD_MAX) {
        const size_t n = std::min<size_t>(P2P_IE_PAYLOAD_MAX, longList.size() - at);
        longListElements.insert(longListElements.end(),
                                {221, static_cast<uint8_t>(4 + n), 0x50, 0x6F, 0x9A, 0x09});
        longListElements.insert(longListElements.end(), longList.begin() + at,
                                longList.begin() + at + n);
    }
    const std::vector<Case> cases = {
        {"attribute length past the element", p2p({0, 9, 0, 10, 4, 1, 0, 14}),
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.Seen, 0u); }},
        {"a later attribute past the element", p2p({4, 1, 0, 14, 3, 6, 0, 1, 2}),
         [](const P2pParsedAttributes& r) {
             // The intent before the bad attribute is kept; the device id claims 6 bytes with 2
             // left, so nothing of it is stored.
             EXPECT_EQ(r.Seen, 1u << P2P_ATTR_GO_INTENT);
             EXPECT_EQ(r.DeviceAddr[0], 0);
         }},
        {"attribute ids of 32 and more skipped", p2p({32, 1, 0, 7, 255, 0, 0, 0, 1, 0, 3}),
         [](const P2pParsedAttributes& r) {
             // Seen is tested with 1u shifted by the id, which is undefined from 32 up, so such
             // ids have no bit. They are stepped over by their length, and the status behind them
             // is still read.
             EXPECT_EQ(r.Seen, 1u << P2P_ATTR_STATUS);
             EXPECT_EQ(r.Status, 3);
         }},
        {"status of the wrong length", p2p({0, 2, 0, 1, 1}),
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.Seen, 0u); }},
        {"device info name past the attribute", p2p(devInfo(0, 20, 5)),
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.DeviceNameLength, 0); }},
        {"device info name longer than 32", p2p(devInfo(0, 33, 33)),
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.DeviceNameLength, 0); }},
        {"device info secondary count past the attribute", p2p(devInfo(30, 4, 4)),
         [](const P2pParsedAttributes& r) {
             // 30 types would need 240 bytes where the whole body has 25. The attribute is then
             // not marked as seen at all.
             EXPECT_EQ(r.Seen & (1u << P2P_ATTR_DEVICE_INFO), 0u);
             EXPECT_EQ(r.NumSecondaryDevTypes, 0);
         }},
        {"channel entry longer than the body", p2p({11, 9, 0, 'G', 'L', 4, 81, 1, 1, 115, 9, 36}),
         [](const P2pParsedAttributes& r) {
             // The second entry claims 9 channels and has 1. The entry before it stays, and
             // nothing of the bad one is added.
             EXPECT_EQ(r.ChannelList[0], 1);
             EXPECT_EQ(r.ChannelList[1], 0);
         }},
        {"channel list longer than the table", longListElements,
         [](const P2pParsedAttributes& r) {
             // The list is filled to its last slot and the channels beyond are dropped.
             EXPECT_EQ(r.ChannelList[P2P_CHANNEL_LIST_MAX - 1], P2P_CHANNEL_LIST_MAX);
         }},
        {"group id of 6 and of 39 bytes",
         [] {
             // 6 bytes are an address with no SSID; 39 are an address and 33 bytes, one more than
             // an SSID may have. Neither may leave a length behind.
             Bytes a = {15, 6, 0};
             a.insert(a.end(), kDev, kDev + 6);
             a.insert(a.end(), {15, 39, 0});
             a.insert(a.end(), 39, 'x');
             Bytes e = {221, static_cast<uint8_t>(4 + a.size()), 0x50, 0x6F, 0x9A, 0x09};
             e.insert(e.end(), a.begin(), a.end());
             return e;
         }(),
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.GroupSsidLength, 0); }},
        {"element length past the buffer", Bytes{221, 40, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 7},
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.Seen, 0u); }},
        {"long form shorter than its own header", Bytes{221, 0, 0, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 7},
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.Seen, 0u); }},
        {"long form length past the buffer", Bytes{221, 0xFF, 0x0F, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 7},
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.Seen, 0u); }},
        {"wsc attribute past its element",
         Bytes{221, 14, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x12, 0x00, 0x02, 0x00, 0x04, 0x10, 0x11,
               0x00, 0x40},
         [](const P2pParsedAttributes& r) {
             // The element ends right after the name's header, which claims 64 bytes. The password
             // id before it is complete and stays.
             EXPECT_EQ(r.WscDevPassId, 4);
             EXPECT_EQ(r.Seen & P2P_SEEN_WSC_DEVICE_NAME, 0u);
         }},
        {"wsc element past its buffer",
         Bytes{221, 60, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x12, 0x00, 0x02, 0x00, 0x04},
         [](const P2pParsedAttributes& r) { EXPECT_EQ(r.Seen, 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* exact = new uint8_t[c.elements.size()];
        std::memcpy(exact, c.elements.data(), c.elements.size());
        // Zeroed for each row, so that a zero in the checks means this input stored nothing.
        P2pParsedAttributes r{};
        P2pParseSubElmt(adapter_, std::span<const uint8_t>(exact, c.elements.size()), 1, &r);
        c.check(r);
        delete[] exact;
    }
}

TEST_F(P2pElements, WscReaderBoundsAndRequestedTypes) {
    // Exactly 10 bytes: header, OUI and one attribute header: read.
    const Bytes ten = {221, 8, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x00};
    WscParsed w{};
    EXPECT_TRUE(P2PParseWPSIE(ten, &w));
    // The length byte still says 8 though only 7 bytes follow. The result is true all the same: it
    // reports that a WSC element was recognised, not that its attributes were complete.
    const Bytes nine(ten.begin(), ten.begin() + 9);
    EXPECT_TRUE(P2PParseWPSIE(nine, &w));
    // Three bytes cannot hold OUI and type, and in the next call the type is 5 where WSC has 4;
    // both are turned down as not WSC.
    EXPECT_FALSE(P2PParseWPSIE(Bytes{221, 3, 0x00, 0x50, 0xF2}, &w));
    EXPECT_FALSE(P2PParseWPSIE(Bytes{221, 4, 0x00, 0x50, 0xF2, 0x05}, &w));
    // Six requested types: the first five kept. A 40-byte name: cut to 32.
    Bytes e = {221, 0, 0x00, 0x50, 0xF2, 0x04};
    for (uint8_t i = 0; i < 6; ++i) {
        // The loop index goes into byte 1 of the type, so RequestedTypes[4][1] == 4 shows that the
        // first five were kept in order and the sixth did not replace one.
        e.insert(e.end(), {0x10, 0x6A, 0x00, 0x08, 0, i, 0, 0x50, 0xF2, 0x04, 0, 1});
    }
    e.insert(e.end(), {0x10, 0x11, 0x00, 40});
    e.insert(e.end(), 40, 'z');
    // Filled in last, when the size is known: 6 + 6 * 12 + 4 + 40 is 122 bytes, so the length is
    // 120.
    e[1] = static_cast<uint8_t>(e.size() - 2);
    ASSERT_TRUE(P2PParseWPSIE(e, &w));
    EXPECT_EQ(w.RequestedTypeCount, 5);
    EXPECT_EQ(w.RequestedTypes[4][1], 4);
    EXPECT_EQ(w.DeviceNameLength, 32);
    // A registrar without a password id announces no selected registrar;
    // below WSC 2.0 a probe request names no manufacturer.
    port0_->WpsSessionTail.DevPassId = P2P_DEV_PASS_ID_NONE;
    uint8_t b[257];
    uint32_t n = 0;
    P2pMakeWscProbeRspIE(adapter_, port0_, 5, b, &n);
    // Reset before each parse whose Seen bits are tested for absence; a bit left by the parse
    // before would fail the check.
    w = WscParsed{};
    ASSERT_TRUE(P2PParseWPSIE(std::span<const uint8_t>(b, n), &w));
    EXPECT_EQ(w.Seen & WSC_SEEN_SELECTED_REGISTRAR, 0u);
    adapter_->Defaults.WSCVersion2 = 0x10;
    P2pMakeWscProbeRspIE(adapter_, port0_, 4, b, &n);
    w = WscParsed{};
    ASSERT_TRUE(P2PParseWPSIE(std::span<const uint8_t>(b, n), &w));
    EXPECT_EQ(w.Seen & (WSC_SEEN_MANUFACTURER | WSC_SEEN_VERSION2), 0u);
}

// WSC data longer than one element continues in the next WSC element: an
// attribute cut at the element's end and every attribute after it read
// whole, by the WSC reader and by the frame reader; a run ends at the
// first element that is not WSC.
TEST_F(P2pElements, WscDataSpreadOverConsecutiveElementsIsJoined) {
    // 39 bytes in all: a 5-byte version, a name of 4 + 24 and a password id of 6. The first
    // element gets 19 of them, ending after 10 letters of the name; the second gets the other 14
    // letters and the whole password id.
    Bytes data = {0x10, 0x4A, 0x00, 0x01, 0x10};
    data.insert(data.end(), {0x10, 0x11, 0x00, 24});
    data.insert(data.end(), 24, 'w');
    data.insert(data.end(), {0x10, 0x12, 0x00, 0x02, 0x00, 0x05});
    const size_t cut = 5 + 4 + 10;  // inside the device name
    const auto wsc = [](const Bytes& part) {
        Bytes e = {221, static_cast<uint8_t>(4 + part.size()), 0x00, 0x50, 0xF2, 0x04};
        e.insert(e.end(), part.begin(), part.end());
        return e;
    };
    Bytes split = wsc(Bytes(data.begin(), data.begin() + cut));
    const Bytes second = wsc(Bytes(data.begin() + cut, data.end()));
    split.insert(split.end(), second.begin(), second.end());

    WscParsed w{};
    ASSERT_TRUE(P2PParseWPSIE(split, &w));
    // Both values depend on the join: the name needs letters from both elements, and the password
    // id can only be found once the name's full 24 bytes have been stepped over.
    EXPECT_EQ(w.DeviceNameLength, 24);
    EXPECT_EQ(w.DevPassId, 5);
    EXPECT_NE(w.Seen & WSC_SEEN_DEV_PASS_ID, 0u);

    // In a frame, after a P2P element; the walk goes on after the run.
    const uint8_t intent = 3 << 1;
    // The intent comes from an element ahead of the WSC run, so one call has to report values of
    // both kinds.
    const Bytes goIntent = Attr(P2P_ATTR_GO_INTENT, &intent);
    Bytes frame = {221, static_cast<uint8_t>(4 + goIntent.size()), 0x50, 0x6F, 0x9A, 0x09};
    frame.insert(frame.end(), goIntent.begin(), goIntent.end());
    frame.insert(frame.end(), split.begin(), split.end());
    P2pParsedAttributes r{};
    ASSERT_TRUE(P2pParseSubElmt(adapter_, frame, 1, &r));
    EXPECT_EQ(r.WscDevPassId, 5);
    EXPECT_EQ(r.DeviceNameLength, 24);
    EXPECT_EQ(r.GoIntent, 3 << 1);

    // Another element between the two: the second is not a continuation.
    Bytes apart = wsc(Bytes(data.begin(), data.begin() + cut));
    // An element with the same id 221 but another OUI, so the id alone must not be enough to
    // continue a run.
    apart.insert(apart.end(), {221, 4, 0x00, 0x10, 0x18, 0x02});
    apart.insert(apart.end(), second.begin(), second.end());
    w = WscParsed{};
    ASSERT_TRUE(P2PParseWPSIE(apart, &w));
    // The password id is complete in the second element, but that data begins in the middle of the
    // name. Read by itself it would start with the letters 'wwww', an attribute 0x7777 of length
    // 0x7777, so it is not used, and the cut name is dropped as well.
    EXPECT_EQ(w.Seen & (WSC_SEEN_DEVICE_NAME | WSC_SEEN_DEV_PASS_ID), 0u);
}
