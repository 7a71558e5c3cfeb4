// The OS's adapter configuration and receive packet filter end to end on
// both register generations: the configuration is kept with its default
// filled in, a configured MAC address is what later capability queries
// report, and the packet filter is the port's and reaches the firmware,
// except while the Wi-Fi Direct device listens, when it is only kept.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/dpc.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_format.h"
#include "tests/support/opened_sim_fixture.h"

using namespace os::wdi;

namespace {

class AdapterConfigE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
  protected:
    AdapterContext* OpenWithPort() {
        AdapterContext* adapter = PlugAndOpen(GetParam());
        WdiCreatePortParameters create{};
        create.OpModeMask = 1;
        WdiMessageHeader h{};
        h.TransactionId = 0x10;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, h, kWdiMsgTaskCreatePort, &create);
        os::FlushWorkItems();
        EXPECT_TRUE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE)
                        .has_value());
        return adapter;
    }
    NDIS_STATUS Configure(const WdiAdapterConfigurationParameters& p) {
        WdiMessageHeader h;
        auto r = host_.SendMessage(OID_WDI_SET_ADAPTER_CONFIGURATION, h,
                                   kWdiMsgSetAdapterConfiguration, &p);
        os::FlushWorkItems();
        return r.Status;
    }
    NDIS_STATUS Filter(uint32_t filter) {
        WdiReceivePacketFilterParameters p{filter};
        WdiMessageHeader h;
        auto r = host_.SendMessage(OID_WDI_SET_RECEIVE_PACKET_FILTER, h,
                                   kWdiMsgSetReceivePacketFilter, &p);
        os::FlushWorkItems();
        return r.Status;
    }
    std::array<uint8_t, 6> ReportedAddress() {
        WdiAdapterCapabilities caps{};
        std::array<uint8_t, 6> out{};
        EXPECT_EQ(QueryAdapterCapabilities(host_, &caps), STATUS_SUCCESS);
        std::memcpy(out.data(), caps.InterfaceAttributes.InterfaceCapabilities.PermanentMacAddress,
                    6);
        TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps);
        return out;
    }
    size_t FilterCommands() {
        size_t n = 0;
        // The legacy command, or its unified form (command 0x08).
        for (const auto& c : slot_->Fw().Commands()) {
            n += (c.framing == sim::fw::Framing::Legacy && c.id == FW_CMD_ID_PACKET_FILTER) ||
                 (c.framing == sim::fw::Framing::Unified && c.id == 0x08);
        }
        return n;
    }
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, AdapterConfigE2e,
                         ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return info.param == 0x3A43 ? "Wren" : "Kestrel"; });

uint32_t U32At(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

TEST_P(AdapterConfigE2e, ConfigurationIsKeptAndAConfiguredAddressIsReported) {
    AdapterContext* adapter = OpenWithPort();
    const auto permanent = ReportedAddress();

    // Nothing but the flag: the address stays, the time takes its default.
    WdiAdapterConfigurationParameters bare{};
    bare.Presence = 0x4;
    bare.Flag = 1;
    ASSERT_EQ(Configure(bare), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ReportedAddress(), permanent);
    EXPECT_EQ(U32At(adapter->AdapterConfiguration + 12), 30'000'000u);
    EXPECT_EQ(adapter->AdapterConfiguration[76], 1);
    EXPECT_EQ(adapter->AdapterConfigurationFlag, 1);

    WdiAdapterConfigurationParameters full{};
    full.Presence = 0x1 | 0x2;
    const uint8_t mac[6] = {0x02, 0x5A, 0x5A, 0x01, 0x02, 0x03};
    std::memcpy(full.MacAddress, mac, 6);
    full.Time = 1234;
    ASSERT_EQ(Configure(full), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(ReportedAddress().data(), mac, 6));
    EXPECT_EQ(U32At(adapter->AdapterConfiguration + 12), 1234u);
    EXPECT_EQ(0, std::memcmp(adapter->AdapterConfiguration + 4, mac, 6));
}

TEST_P(AdapterConfigE2e, PacketFilterIsThePortsAndWaitsOutAListeningDevice) {
    AdapterContext* adapter = OpenWithPort();
    PortContext* port0 = adapter->Ports[0];
    ASSERT_NE(port0, nullptr);
    slot_->Fw().ClearCommands();
    ASSERT_EQ(Filter(0x1 | 0x8), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->UserCfg.OsRxPacketFilter, 0x9u);
    EXPECT_EQ(port0->UserCfg.RxPacketFilter, 0x9u);
    EXPECT_TRUE(simtest::WaitFor([&] { return FilterCommands() == 1; }));

    // A listening device keeps its own filter; the OS's is only stored.
    PortContext* device = adapter->P2pContext->DevicePort;
    adapter->P2pContext->DevicePort = port0;
    port0->ListenStateByte = 1;
    slot_->Fw().ClearCommands();
    ASSERT_EQ(Filter(0x2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->UserCfg.OsRxPacketFilter, 0x2u);
    EXPECT_EQ(FilterCommands(), 0u);
    port0->ListenStateByte = 0;
    adapter->P2pContext->DevicePort = device;
}
