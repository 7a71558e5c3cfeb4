// Messages of the OS that the driver refuses change nothing: a multicast
// list the firmware did not take leaves the old one in force, a default key
// id outside 0-3 is refused, and association parameters with an element
// too long keep the PMKID table, the extra elements and the fast-transition
// elements set before.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/platform/wdi/wdiproperty_conn_types.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_link.h"
#include "tests/support/link_fixture.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

class RefusedMessage : public WdiAdapterFixture {
  protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        {
            std::lock_guard lock(linktest::gLock);
            linktest::gCalls.clear();
            linktest::gRefused.clear();
        }
        ASSERT_EQ(Open(), STATUS_SUCCESS);
        gZqCmdSendSetQueryRequest = linktest::Record;
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
    }
    void TearDown() override {
        gZqCmdSendSetQueryRequest = RecordCommand;
        WdiAdapterFixture::TearDown();
    }
    NDIS_STATUS SetMulticast(std::vector<os::wdi::WdiMacAddressEntry> list) {
        os::wdi::WdiMulticastListParameters p{};
        if (!list.empty()) {
            p.Presence = 1;
            p.Addresses = {static_cast<uint32_t>(list.size()), list.data()};
        }
        return host_.SendMessage(OID_WDI_SET_MULTICAST_LIST, Header(0),
                                 os::wdi::kWdiMsgSetMulticastList, &p)
            .Status;
    }
    NDIS_STATUS SetAssociation(os::wdi::WdiBssidEntryParameters entry) {
        os::wdi::WdiAssociationParameters p{};
        p.Presence = 1;
        p.BssidEntries = {1, &entry};
        return host_.SendMessage(OID_WDI_SET_ASSOCIATION_PARAMETERS, Header(0),
                                 os::wdi::kWdiMsgSetAssociationParameters, &p)
            .Status;
    }
    static os::wdi::WdiMacAddressEntry Group(uint8_t n) {
        os::wdi::WdiMacAddressEntry e{};
        const uint8_t a[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, n};
        std::memcpy(e.Address, a, 6);
        return e;
    }

    PortContext* port_ = nullptr;
};

TEST_F(RefusedMessage, AMulticastListTheFirmwareRefusesLeavesTheOldListInForce) {
    port_->BssIndex = 0;  // the station's network, as a connect makes it
    ASSERT_EQ(SetMulticast({Group(1), Group(2)}), NDIS_STATUS_SUCCESS);
    const PortOpState& op = adapter_->PortOp[0];
    ASSERT_EQ(op.MulticastCount, 2u);
    {
        std::lock_guard lock(linktest::gLock);
        linktest::gRefused.push_back(linktest::CommandName(FW_CMD_ID_MULTICAST_LIST));
    }
    EXPECT_NE(SetMulticast({Group(7), Group(8), Group(9)}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(op.MulticastCount, 2u);
    EXPECT_EQ(op.MulticastList[0][5], 1);
    EXPECT_EQ(op.MulticastList[1][5], 2);
}

TEST_F(RefusedMessage, ADefaultKeyIdOutsideZeroToThreeIsRefusedAndNothingReachesTheFirmware) {
    os::wdi::WdiSetDefaultKeyIdParameters p{};
    p.Presence = os::wdi::WDI_DEFAULT_KEY_ID_PRESENT;
    p.KeyId = 1;
    ASSERT_EQ(host_
                  .SendMessage(OID_WDI_SET_DEFAULT_KEY_ID, Header(0),
                               os::wdi::kWdiMsgSetDefaultKeyId, &p)
                  .Status,
              STATUS_SUCCESS);
    for (uint32_t id : {4u, 255u, 0xFFFFFFFFu}) {
        {
            std::lock_guard lock(linktest::gLock);
            linktest::gCalls.clear();
        }
        p.KeyId = id;
        EXPECT_EQ(host_
                      .SendMessage(OID_WDI_SET_DEFAULT_KEY_ID, Header(0),
                                   os::wdi::kWdiMsgSetDefaultKeyId, &p)
                      .Status,
                  STATUS_INVALID_PARAMETER)
            << id;
        EXPECT_EQ(port_->DefaultKeyId, 1) << id;
        std::lock_guard lock(linktest::gLock);
        EXPECT_TRUE(linktest::gCalls.empty()) << id;
    }
}

TEST_F(RefusedMessage, AssociationParametersWithAnElementTooLongChangeNothing) {
    const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, bssid, 6);
    std::vector<uint8_t> extra = {221, 3, 1, 2, 3};
    std::vector<uint8_t> mde = {54, 3, 0xAB, 0xCD, 0x01};
    os::wdi::WdiBssidEntryParameters good{};
    good.Presence = os::wdi::WDI_BSSID_ENTRY_PMKID_PRESENT |
                    os::wdi::WDI_BSSID_ENTRY_EXTRA_IES_PRESENT |
                    os::wdi::WDI_BSSID_ENTRY_FT_INITIAL_PRESENT;
    std::memcpy(good.Bssid, bssid, 6);
    std::memset(good.Pmkid, 0x11, 16);
    good.ExtraIes = {static_cast<uint32_t>(extra.size()), extra.data()};
    good.FtInitial.Mde = {static_cast<uint32_t>(mde.size()), mde.data()};
    ASSERT_EQ(SetAssociation(good), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->PmkidCount, 1u);
    ASSERT_EQ(port_->ExtraAssocIesLen, extra.size());
    ASSERT_EQ(port_->FtMdie.Length, mde.size());

    // Each too long in turn, beside a new PMKID: every one is refused and
    // the table, the extra elements and the mobility domain stay.
    std::vector<uint8_t> longExtra(CONN_EXTRA_IES_MAX + 1, 0xDD);
    std::vector<uint8_t> longElement(CONN_ELEMENT_MAX + 1, 0x37);
    for (int which = 0; which < 3; ++which) {
        os::wdi::WdiBssidEntryParameters bad{};
        std::memcpy(bad.Bssid, bssid, 6);
        std::memset(bad.Pmkid, 0x22, 16);
        bad.Presence = os::wdi::WDI_BSSID_ENTRY_PMKID_PRESENT;
        if (which == 0) {
            bad.Presence |= os::wdi::WDI_BSSID_ENTRY_EXTRA_IES_PRESENT;
            bad.ExtraIes = {static_cast<uint32_t>(longExtra.size()), longExtra.data()};
        } else if (which == 1) {
            bad.Presence |= os::wdi::WDI_BSSID_ENTRY_FT_INITIAL_PRESENT;
            bad.FtInitial.Mde = {static_cast<uint32_t>(longElement.size()), longElement.data()};
        } else {
            bad.Presence |= os::wdi::WDI_BSSID_ENTRY_FT_REASSOC_PRESENT;
            bad.FtReassoc.Presence =
                os::wdi::WDI_FT_REASSOC_MDE_PRESENT | os::wdi::WDI_FT_REASSOC_FTE_PRESENT;
            bad.FtReassoc.Mde = {static_cast<uint32_t>(mde.size()), mde.data()};
            bad.FtReassoc.Fte = {static_cast<uint32_t>(longElement.size()), longElement.data()};
        }
        EXPECT_EQ(SetAssociation(bad), NDIS_STATUS_INVALID_LENGTH) << which;
        EXPECT_EQ(adapter_->PmkidCount, 1u) << which;
        EXPECT_EQ(adapter_->PmkidTable[0].Pmkid[0], 0x11) << which;
        ASSERT_EQ(port_->ExtraAssocIesLen, extra.size()) << which;
        EXPECT_EQ(std::memcmp(port_->ExtraAssocIes, extra.data(), extra.size()), 0) << which;
        ASSERT_EQ(port_->FtMdie.Length, mde.size()) << which;
        EXPECT_EQ(port_->FtIe.Length, 0u) << which;
    }
}

}  // namespace
