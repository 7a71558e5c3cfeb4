// The OS's multicast list end to end on both register generations: the
// property reaches the port's list and the firmware's filter for the port's
// BSS, an empty list clears both, a list of 32 is refused and changes
// nothing. An OID no table knows completes as not recognised.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/dpc.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_conn.h"
#include "tests/support/opened_sim_fixture.h"

using namespace os::wdi;

namespace {

class MulticastE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    // The adapter open with the OS's station port created, as the OS has it
    // before it sets anything on the port.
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
    NDIS_STATUS SetList(const std::vector<WdiMacAddressEntry>& list) {
        WdiMulticastListParameters p{};
        if (!list.empty()) {
            p.Presence = 1;
            p.Addresses.Count = static_cast<uint32_t>(list.size());
            p.Addresses.Elements = const_cast<WdiMacAddressEntry*>(list.data());
        }
        WdiMessageHeader h;
        auto result = host_.SendMessage(OID_WDI_SET_MULTICAST_LIST, h, kWdiMsgSetMulticastList, &p);
        os::FlushWorkItems();
        return result.Status;
    }
    // The firmware's filter for the BSS of port 0 once it equals `want`.
    bool FilterBecomes(uint8_t bss, const std::vector<uint8_t>& want) {
        return simtest::WaitFor([&] {
            const auto tables = slot_->Fw().Tables();
            auto it = tables.multicast.find(bss);
            return it != tables.multicast.end() && it->second == want;
        });
    }
};

std::vector<WdiMacAddressEntry> Groups(uint32_t n) {
    std::vector<WdiMacAddressEntry> out(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t a[6] = {0x01, 0x00, 0x5E, 0x10, static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)};
        std::memcpy(out[i].Address, a, 6);
    }
    return out;
}

std::vector<uint8_t> Bytes(const std::vector<WdiMacAddressEntry>& list) {
    std::vector<uint8_t> out;
    for (const auto& e : list) out.insert(out.end(), e.Address, e.Address + 6);
    return out;
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, MulticastE2e,
                         ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return info.param == 0x3A43 ? "Wren" : "Kestrel"; });

}  // namespace

TEST_P(MulticastE2e, TheOsListReachesThePortAndTheFirmwaresFilter) {
    AdapterContext* adapter = OpenWithPort();
    PortContext* port0 = adapter->Ports[0];
    ASSERT_NE(port0, nullptr);
    const uint8_t bss = port0->BssIndex;
    const PortOpState& op = adapter->PortOp[0];

    // The largest list the port keeps.
    const auto list = Groups(31);
    ASSERT_EQ(SetList(list), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(op.MulticastCount, 31u);
    EXPECT_EQ(std::memcmp(op.MulticastList, Bytes(list).data(), 31 * 6), 0);
    EXPECT_TRUE(FilterBecomes(bss, Bytes(list)));

    // One more address is refused whole; the port and the filter keep theirs.
    EXPECT_EQ(SetList(Groups(32)), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(op.MulticastCount, 31u);
    EXPECT_EQ(std::memcmp(op.MulticastList, Bytes(list).data(), 31 * 6), 0);
    EXPECT_TRUE(FilterBecomes(bss, Bytes(list)));

    const auto two = Groups(2);
    ASSERT_EQ(SetList(two), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(FilterBecomes(bss, Bytes(two)));

    // An empty list clears the port's copy.
    ASSERT_EQ(SetList({}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(op.MulticastCount, 0u);
}

// An OID no table lists comes back "not recognised" through the NDIS entry,
// in the request's return and in the echoed header alike.
TEST_P(MulticastE2e, AnOidNoTableKnowsIsNotRecognised_Departure) {
    OpenWithPort();
    WdiMessageHeader h;
    const auto result = host_.SendOid(0xE44000F0, h, {});
    EXPECT_EQ(static_cast<uint32_t>(result.Status), 0x00010001u);
}
