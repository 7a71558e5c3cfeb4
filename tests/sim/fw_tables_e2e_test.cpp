// What the firmware holds after the driver's network, peer and key commands,
// on a really opened adapter of either register generation: the OS creates
// ports 1 to 4 and gives them roles, their networks are activated in the
// firmware and deactivated when the ports go; station records and keys
// land in the firmware's tables and leave them again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/common/hal_key.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/dpc.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "tests/support/opened_sim_fixture.h"

using namespace os::wdi;

namespace {

// Every test in the suite runs once with each of these two chip ids.
constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;
// A locally administered unicast address: in 0x02 the local bit is set and the group bit is clear.
const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The helpers send a task as the OS would and report its completion status. That status doesn't
// prove the firmware has acted yet, so tests wait with FirmwareSoon before they read its tables.
class FwTablesE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    // The port id goes into both the message header and the OID options, so the two agree. The
    // default of 0 suits tasks that name their port inside the record.
    OidResult Task(uint32_t oid, uint32_t transactionId, const TlvMessage* m, const void* record,
                   uint16_t portId = 0) {
        WdiMessageHeader h;
        h.PortId = portId;
        h.TransactionId = transactionId;
        OidOptions options;
        options.PortNumber = portId;
        auto result = host_.SendMessage(oid, h, *m, record, options);
        // Runs the work items the request queued, so the driver's deferred part is done before the
        // caller looks for a completion.
        os::FlushWorkItems();
        return result;
    }
    // The status the OS got for the task.
    std::optional<uint32_t> CreatePort(uint32_t transactionId, uint32_t osMode, uint32_t number) {
        WdiCreatePortParameters p{};
        p.OpModeMask = osMode;
        p.NdisPortNumber = number;
        Task(OID_WDI_TASK_CREATE_PORT, transactionId, &kWdiMsgTaskCreatePort, &p);
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
        // No completion gives nullopt, which never equals 0u, so a caller's ASSERT_EQ fails for a
        // missing completion as well as for an error status.
        if (!done.has_value()) return std::nullopt;
        return done->Header.Status;
    }
    // Unlike create and delete, this task is addressed to the port it changes, so the number
    // travels in the header and not in the record.
    std::optional<uint32_t> ChangeMode(uint32_t transactionId, uint32_t osMode, uint16_t port) {
        WdiChangeOperationModeParameters p{osMode};
        Task(OID_WDI_TASK_CHANGE_OPERATION_MODE, transactionId, &kWdiMsgTaskChangeOperationMode,
             &p, port);
        auto done =
            host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE);
        if (!done.has_value()) return std::nullopt;
        return done->Header.Status;
    }
    std::optional<uint32_t> DeletePort(uint32_t transactionId, uint16_t number) {
        WdiDeletePortParameters p{number};
        Task(OID_WDI_TASK_DELETE_PORT, transactionId, &kWdiMsgTaskDeletePort, &p);
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE);
        if (!done.has_value()) return std::nullopt;
        return done->Header.Status;
    }
    // Waits (real time, bounded) until the firmware's tables say so: the
    // device takes commands on its own thread.
    template <typename Pred>
    bool FirmwareSoon(Pred pred) {
        // The steady clock is used because the device thread needs real time to run; stepping a
        // virtual clock would not give it any.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (pred(slot_->Fw().Tables())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One last look, so that a change landing during the final sleep still counts.
        return pred(slot_->Fw().Tables());
    }
    // An index the firmware has no network for counts as inactive.
    static bool Active(const sim::fw::FwTables& t, uint8_t bss) {
        const auto n = t.Network(bss);
        return n.has_value() && n->active;
    }
};

// The empty prefix leaves test names that end in just /FirstGeneration or /Kestrel.
INSTANTIATE_TEST_SUITE_P(, FwTablesE2e, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) {
                             return info.param == kKestrel ? std::string("Kestrel")
                                                           : std::string("FirstGeneration");
                         });

}  // namespace

TEST_P(FwTablesE2e, PortsOneToFourGetTheirNetworksActivatedAndDeactivated) {
    AdapterContext* adapter = PlugAndOpen(GetParam());
    // WDI operation modes: station 1, device 8, client 16, group owner 32.
    ASSERT_EQ(CreatePort(0x10, 1, 0), 0u);
    PortContext* port0 = adapter->Ports[0];
    // Port 0 needs no mode change: its network is expected to become active from the creation
    // alone.
    ASSERT_TRUE(FirmwareSoon([&](const auto& t) { return Active(t, port0->BssIndex); }));
    const auto own0 = slot_->Fw().Tables().Network(port0->BssIndex);
    ASSERT_TRUE(own0.has_value());
    EXPECT_EQ(std::memcmp(own0->address.data(), port0->MacAddress, 6), 0);

    ASSERT_EQ(CreatePort(0x11, 8, 1), 0u);
    ASSERT_EQ(CreatePort(0x12, 32, 2), 0u);
    ASSERT_EQ(CreatePort(0x13, 16, 3), 0u);
    // Port 4 is created but gets no mode change in this test, so the network checks below stop at
    // port 3.
    ASSERT_EQ(CreatePort(0x14, 1, 4), 0u);
    // The roles give ports 1 to 3 their BSS in the firmware; the second
    // station gets its own when it is told it is one.
    ASSERT_EQ(ChangeMode(0x21, 8, 1), 0u);
    ASSERT_EQ(ChangeMode(0x22, 32, 2), 0u);
    ASSERT_EQ(ChangeMode(0x23, 16, 3), 0u);
    std::vector<uint8_t> bss;
    for (uint32_t n = 1; n <= 3; ++n) {
        ASSERT_NE(adapter->Ports[n], nullptr) << n;
        EXPECT_EQ(adapter->PortNetworkActive[n], 1) << n;
        // The indexes are copied now because they are still needed after the ports are deleted.
        bss.push_back(adapter->Ports[n]->BssIndex);
    }
    ASSERT_TRUE(FirmwareSoon([&](const auto& t) {
        for (uint8_t b : bss) {
            if (!Active(t, b)) return false;
        }
        return true;
    }));
    for (uint32_t n = 1; n <= 3; ++n) {
        const auto net = slot_->Fw().Tables().Network(adapter->Ports[n]->BssIndex);
        ASSERT_TRUE(net.has_value());
        EXPECT_EQ(std::memcmp(net->address.data(), adapter->Ports[n]->MacAddress, 6), 0) << n;
        // Exactly one: a creation and a role change that both activated the network would show 2
        // here.
        EXPECT_EQ(net->activations, 1u) << n;
    }

    // Deletes 4, 3, 2, 1 with transaction ids 0x34 down to 0x31. The unsigned counter ends the
    // loop at 0, before it could wrap.
    for (uint16_t n = 4; n >= 1; --n) ASSERT_EQ(DeletePort(0x30 + n, n), 0u) << n;
    ASSERT_TRUE(FirmwareSoon([&](const auto& t) {
        for (uint8_t b : bss) {
            if (Active(t, b)) return false;
        }
        return true;
    }));
    for (uint8_t b : bss) EXPECT_EQ(slot_->Fw().Tables().Network(b)->deactivations, 1u);
    // Port 0 was not deleted, so removing the others must leave its network running.
    EXPECT_TRUE(Active(slot_->Fw().Tables(), port0->BssIndex));
}

TEST_P(FwTablesE2e, StationRecordsAndKeysLandInTheFirmwareAndLeaveIt) {
    AdapterContext* adapter = PlugAndOpen(GetParam());
    ASSERT_EQ(CreatePort(0x10, 1, 0), 0u);
    PortContext* port = adapter->Ports[0];
    // No join runs here: the BSSID, the peer's address, its state and its rates are filled in by
    // hand, and the commands below take them from the port and the entry.
    std::memcpy(port->CurrentBssid, kBssid, 6);
    MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    ASSERT_NE(ap, nullptr);
    std::memcpy(ap->Addr, kBssid, 6);
    ap->PeerState = 3;  // associated: the first generation waits for the answer
    ap->RateBitmap = 0x0FF0;

    ASSERT_EQ(ZqCmdSendStaRecUpdate(adapter, port, ap, nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(FirmwareSoon([&](const auto& t) { return t.staRecs.count(ap->WlanIndex) != 0; }));
    // A copy, so the checks below all read the same record.
    const auto rec = slot_->Fw().Tables().staRecs.at(ap->WlanIndex);
    // The driver's PeerState of 3 is expected as state 2: the firmware's record numbers its states
    // differently.
    EXPECT_EQ(rec.values.at("state"), 2u);
    EXPECT_EQ(rec.values.at("w16"), 0x0FF0u);
    EXPECT_EQ(rec.blobs.at("address"), std::vector<uint8_t>(kBssid, kBssid + 6));

    // A pairwise CCMP key waits for the key-done answer; a group key does not.
    std::vector<uint8_t> block(KEY_BLOCK_LEN, 0);
    block[KEY_BLOCK_CIPHER_AT] = 4;
    block[KEY_BLOCK_LENGTH_AT] = 16;
    // Key bytes 0xC0 to 0xCF, all different, so a shifted or reordered copy would fail the
    // comparison below.
    for (size_t i = 0; i < 16; ++i) block[KEY_BLOCK_KEY_AT + i] = static_cast<uint8_t>(0xC0 + i);
    // Compared with the calls below, the second argument is 1 to add and 0 to remove, the fourth
    // is the key index, and the sixth is 1 for a pairwise key.
    ASSERT_EQ(AsicAddRemoveKey(adapter, 1, 0, 0, ap->WlanIndex, 1, block.data(), kBssid),
              STATUS_SUCCESS);
    // Changing the first byte makes the group key differ from the pairwise one, so a mix-up
    // between them would show.
    block[KEY_BLOCK_KEY_AT] = 0x99;
    ASSERT_EQ(AsicAddRemoveKey(adapter, 1, 0, 1, ap->WlanIndex, 0, block.data(), kBssid),
              STATUS_SUCCESS);
    ASSERT_TRUE(FirmwareSoon([&](const auto& t) { return t.keys.size() == 2; }));
    const auto pairwise = slot_->Fw().Key(ap->WlanIndex, 0);
    ASSERT_TRUE(pairwise.has_value());
    EXPECT_TRUE(pairwise->pairwise);
    EXPECT_EQ(pairwise->cipher, 4);
    EXPECT_EQ(pairwise->bssIndex, port->BssIndex);
    ASSERT_EQ(pairwise->key.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(pairwise->key[i], 0xC0 + i);
    const auto group = slot_->Fw().Key(ap->WlanIndex, 1);
    ASSERT_TRUE(group.has_value());
    EXPECT_FALSE(group->pairwise);
    EXPECT_EQ(group->key[0], 0x99);
    // The device's radio encrypts and decrypts with what the firmware holds.
    sim::LinkKeyTable& chip = slot_->Dev().LinkKeys();
    // The pairwise key is looked up by station index, the group key by its key index.
    EXPECT_EQ(chip.PairwiseKey(ap->WlanIndex), pairwise->key);
    EXPECT_EQ(chip.GroupKey(1), group->key);

    // Names key index 1 as a group key, so the count must fall from 2 to 1 with the pairwise key
    // left in place.
    ASSERT_EQ(AsicAddRemoveKey(adapter, 0, 0, 1, ap->WlanIndex, 0, block.data(), kBssid),
              STATUS_SUCCESS);
    ASSERT_TRUE(FirmwareSoon([&](const auto& t) { return t.keys.size() == 1; }));
    EXPECT_FALSE(slot_->Fw().Key(ap->WlanIndex, 1).has_value());
    EXPECT_FALSE(chip.HasGroup(1));
    EXPECT_TRUE(chip.HasPairwise(ap->WlanIndex));

    // Removing every station record of the BSS takes the rest with it.
    ASSERT_EQ(ZqCmdSendStaRecRemove(adapter, 1, STA_REC_INDEX_ALL, port->BssIndex), STATUS_SUCCESS);
    // The pairwise key was never removed by a key command, so it can only leave with its station
    // record.
    ASSERT_TRUE(FirmwareSoon(
        [&](const auto& t) { return t.staRecs.empty() && t.keys.empty(); }));
    EXPECT_EQ(chip.Count(), 0u);
}
