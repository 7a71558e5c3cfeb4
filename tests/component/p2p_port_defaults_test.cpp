// Wi-Fi Direct ports through the OS's tasks and properties: a device port
// and a role port get their Wi-Fi Direct defaults when created and again
// when their mode is switched away and back (which empties the tables), and
// the advertisement and WPS properties land in the port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "os/wdi/tlv_p2p.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

using namespace os::wdi;

// Fixture with two Wi-Fi Direct ports beside the adapter's port 0. Tasks finish through an
// indication the host waits for, while properties give back their status at once; the tests then
// read the result straight from the port contexts.
class P2pPorts : public WdiAdapterFixture {
protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        // The shipped Wi-Fi Direct settings, as the configuration load
        // leaves them in the adapter's defaults.
        adapter_->Defaults.WifiDirectControl = 0x663B8B78;
        // These values must be in place before Open and the two Create calls, because
        // ExpectDefaults looks for the same 11 in both channel fields of every port it checks.
        adapter_->Defaults.WfdListenChannel = 11;
        adapter_->Defaults.WfdGOOperatingChannel = 11;
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against an adapter that did not open.
        ASSERT_EQ(Open(), STATUS_SUCCESS);
        device_ = Create(1, 8);
        role_ = Create(2, 32);  // a group owner
    }

    // Returns whatever the adapter's port table holds once creation is reported complete, possibly
    // null, so the first test asserts both pointers before use. The wait uses EXPECT because
    // ASSERT needs a function returning void.
    PortContext* Create(uint32_t number, uint32_t osMode) {
        WdiCreatePortParameters p{};
        p.OpModeMask = osMode;
        p.NdisPortNumber = number;
        Task(OID_WDI_TASK_CREATE_PORT, 0x10 + number, &kWdiMsgTaskCreatePort, &p);
        EXPECT_TRUE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE));
        return adapter_->Ports[number];
    }
    // An ASSERT failing in here leaves only this helper; the calling test goes on with the port in
    // its earlier mode.
    void SwitchMode(uint16_t port, uint32_t osMode) {
        WdiChangeOperationModeParameters mode{osMode};
        Task(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0x40 + osMode, &kWdiMsgTaskChangeOperationMode,
             &mode, port);
        ASSERT_TRUE(
            host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE));
    }
    // The message description is a template argument and must be named by the caller, while the
    // record type is deduced. The port number goes into both the options and the message header.
    template <const TlvMessage& M, typename R>
    NDIS_STATUS Property(uint32_t oid, uint16_t port, const R& record) {
        OidOptions options;
        options.PortNumber = port;
        return host_.SendMessage(oid, Header(0x60, port), M, &record, options).Status;
    }

    // enabled: Wi-Fi Direct was switched on in the port (its send machine
    // idle), not only created.
    static void ExpectDefaults(const PortContext* p, bool enabled = false) {
        EXPECT_EQ(p->GoIntent, 7);
        EXPECT_EQ(p->ListenChannel, 11);
        EXPECT_EQ(p->GroupOperatingChannel, 11);
        // Built from pointer and length, so the stored length is checked along with the bytes and
        // no terminator is needed.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->GroupSsid), p->GroupSsidLength),
                  "DIRECT-");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->P2pDeviceName),
                              p->P2pDeviceNameLength),
                  "Tarvin-P2P");
        EXPECT_EQ(p->ScanTimeBudgetMs, 150);
        EXPECT_EQ(p->DiscoveryMode, 3u);
        EXPECT_EQ(p->P2pDiscoveryState, 0u);
        EXPECT_EQ(p->P2pConnectState, 0u);
        EXPECT_EQ(p->P2pTaskState, enabled ? 41u : 0u);
        EXPECT_EQ(p->P2pOwnGroupState, 31u);
        EXPECT_EQ(p->WpsSessionTail.DevPassId, 0xFFFF);
    }

    // Borrowed from the adapter's port table and never freed here. The tests keep reading through
    // them after mode switches.
    PortContext* device_ = nullptr;
    PortContext* role_ = nullptr;
};

}  // namespace

TEST_F(P2pPorts, DeviceAndRolePortsGetTheirDefaultsAtCreation) {
    ASSERT_NE(device_, nullptr);
    ASSERT_NE(role_, nullptr);
    ExpectDefaults(device_);
    ExpectDefaults(role_);
    EXPECT_EQ(std::memcmp(device_->GoDeviceAddr, adapter_->Ports[0]->MacAddress, 6), 0);
}

TEST_F(P2pPorts, ModeSwitchedAwayAndBackFlushesTheTablesAndAppliesTheDefaultsAgain) {
    SwitchMode(1, 8);
    P2pContext* ctx = adapter_->P2pContext;
    const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    // An index equal to the table size would mean no entry was made, so the insert has to return
    // less than that.
    ASSERT_LT(P2pGroupTabInsert(adapter_, peer, 1, nullptr, 0), P2P_GROUP_TAB_SIZE);
    const uint8_t d = P2pDiscoTabInsert(adapter_, peer, nullptr, nullptr, 0);
    ASSERT_LT(d, P2P_DISCO_TAB_SIZE);
    ctx->DiscoTab[d].Valid = 1;
    ctx->CrednTab[0].Valid = 1;
    // Each value differs from its default (15 against 7, 6 against 11, an empty SSID against
    // "DIRECT-", 29 against 0), so the later check passes only if the defaults are really written
    // again.
    device_->GoIntent = 15;
    device_->ListenChannel = 6;
    device_->GroupSsidLength = 0;
    device_->P2pConnectState = 29;

    SwitchMode(1, 1);  // a station for a while
    EXPECT_EQ(device_->PortType, PORT_TYPE_STATION);
    EXPECT_EQ(ctx->GroupTabCount, 1);  // leaving does not touch the tables
    SwitchMode(1, 8);
    EXPECT_EQ(device_->PortType, PORT_TYPE_P2P_DEVICE);
    ExpectDefaults(device_, true);
    EXPECT_EQ(ctx->GroupTabCount, 0);
    EXPECT_EQ(ctx->DiscoTabCount, 0);
    EXPECT_EQ(ctx->GroupTab[0].State, 0u);
    EXPECT_EQ(ctx->DiscoTab[d].Valid, 0);
    EXPECT_EQ(ctx->CrednTab[0].Valid, 0);
    EXPECT_EQ(ctx->DevicePort, device_);
}

TEST_F(P2pPorts, AdvertisementInformationLandsInThePort) {
    SwitchMode(2, 32);
    WdiAdvertisementParameters p{};
    // Presence names the parts the message carries. The second message below sets just two bits,
    // though the record still holds the earlier values.
    p.Presence = WDI_ADVERTISE_ADDITIONAL_IES | WDI_ADVERTISE_DEVICE_INFO |
                 WDI_ADVERTISE_DEVICE_CAPABILITY | WDI_ADVERTISE_GO_CAPABILITY |
                 WDI_ADVERTISE_DEVICE_NAME | WDI_ADVERTISE_SECONDARY_TYPES;
    uint8_t beaconIes[] = {0xDD, 0x04, 0x00, 0x11, 0x22, 0x33};
    p.AdditionalIes.Presence = WDI_ADDITIONAL_IES_BEACON;
    p.AdditionalIes.BeaconIes = {sizeof(beaconIes), beaconIes};
    std::memcpy(p.DeviceInfo.DeviceAddress, device_->MacAddress, 6);
    p.DeviceInfo.ConfigMethods = 0x0188;
    p.DeviceInfo.PrimaryDeviceType = {0x000A, {0x00, 0x50, 0xF2, 0x04}, 0x0005};
    p.DeviceCapability = {0xFF, 3};
    p.GroupOwnerCapability = {0x02, 0};
    // Forty characters plus the terminator. The port keeps the first 32, ending at "longer-".
    char name[41] = "a-forty-byte-device-name-longer-than-32!";
    p.DeviceName = {40, name};
    // The first entry equals the primary type, so one expected byte string serves both
    // comparisons.
    WdiP2pDeviceType secondary[2] = {{0x000A, {0x00, 0x50, 0xF2, 0x04}, 0x0005},
                                     {0x0001, {0x00, 0x50, 0xF2, 0x04}, 0x0002}};
    p.SecondaryDeviceTypes = {2, secondary};
    ASSERT_EQ((Property<kWdiMsgSetAdvertisementInfo>(OID_WDI_SET_ADVERTISEMENT_INFORMATION, 2, p)),
              STATUS_SUCCESS);

    EXPECT_EQ(role_->AdditionalIeLengths[0], sizeof(beaconIes));
    ASSERT_NE(role_->AdditionalIes[0], nullptr);
    EXPECT_EQ(std::memcmp(role_->AdditionalIes[0], beaconIes, sizeof(beaconIes)), 0);
    EXPECT_EQ(role_->ConfigMethods, 0x0188);
    // Both 16-bit numbers are stored high byte first: 0x000A becomes 00 0A and 0x0005 becomes 00
    // 05, with the four OUI bytes unchanged between them.
    const uint8_t frameOrder[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
    EXPECT_EQ(std::memcmp(role_->PrimaryDevType, frameOrder, 8), 0);
    // Of the 0xFF sent, only the low six bits are kept.
    EXPECT_EQ(role_->P2pDevCapability, 0x3F);
    EXPECT_EQ(role_->WpsVersion, 2);
    // The 0x02 sent gains the group owner bit 0x01, and a client limit of 0 adds the group limit
    // bit 0x04, giving 0x07. With the limit of 20 sent later, 0x04 is gone and 0x03 remains.
    EXPECT_EQ(role_->P2pGroupCapability, 0x07);
    EXPECT_EQ(role_->ClientLimit, 0u);
    EXPECT_EQ(role_->P2pDeviceNameLength, 32u);
    EXPECT_EQ(std::memcmp(role_->P2pDeviceName, name, 32), 0);
    ASSERT_EQ(role_->SecondaryDevTypeCount, 2u);
    EXPECT_EQ(std::memcmp(role_->SecondaryDevTypes, frameOrder, 8), 0);

    // A second value replaces the first (the old copy is freed); a group
    // limit of 20 is held at 8 clients.
    p.Presence = WDI_ADVERTISE_GO_CAPABILITY | WDI_ADVERTISE_SECONDARY_TYPES;
    p.GroupOwnerCapability = {0x02, 20};
    p.SecondaryDeviceTypes = {1, secondary + 1};
    ASSERT_EQ((Property<kWdiMsgSetAdvertisementInfo>(OID_WDI_SET_ADVERTISEMENT_INFORMATION, 2, p)),
              STATUS_SUCCESS);
    EXPECT_EQ(role_->P2pGroupCapability, 0x03);
    EXPECT_EQ(role_->ClientLimit, 8u);
    EXPECT_EQ(role_->SecondaryDevTypeCount, 1u);
}

TEST_F(P2pPorts, WpsEnabledPropertyByPortType) {
    SwitchMode(2, 32);
    struct Case {
        uint16_t port;
        uint8_t enabled;
        uint32_t stateBefore;
        NDIS_STATUS status;
        uint32_t stateAfter;
    };
    // Enabling ends in 45 from 41, 44 or 45, so repeating it is harmless; disabling goes from 45
    // back to 41. The refused request must leave the state as it was.
    const Case cases[] = {
        {0, 1, 41, STATUS_UNSUCCESSFUL, 41},  // a station port refuses
        {2, 1, 41, STATUS_SUCCESS, 45},
        {2, 1, 44, STATUS_SUCCESS, 45},
        {2, 1, 45, STATUS_SUCCESS, 45},
        {2, 0, 45, STATUS_SUCCESS, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " state " << c.stateBefore);
        PortContext* p = adapter_->Ports[c.port];
        // Set directly for each row, so no row depends on the state the one before it left.
        p->P2pTaskState = c.stateBefore;
        WdiP2pWpsEnabledParameters r{c.enabled};
        EXPECT_EQ((Property<kWdiMsgSetP2pWpsEnabled>(OID_WDI_SET_P2P_WPS_ENABLED, c.port, r)),
                  c.status);
        EXPECT_EQ(p->P2pTaskState, c.stateAfter);
    }
}
