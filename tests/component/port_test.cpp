// Port records: bring-up of port 0, the create-port and delete-port steps,
// send threads, operation-mode tables and release.
#include <gtest/gtest.h>

#include "os/kernel/trace.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/ndiswdi_port.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/kernel/thread.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Runs the port create and delete tasks on a fixture adapter and checks what they leave in the
// port table, role slots, MAC addresses, thread count and pool. Create and Delete pass
// adapter_->Ports[0] as the calling port, so tests that use them run BringUpPort0 first. Before
// adding further ports they hand port 0 to the OS, through Create(0) or by setting
// Port0HandedToOs. A stub in gZqCmdSendSetQueryRequest answers for the firmware and counts
// activations in two atomics that SetUp zeroes for each test.
std::atomic<int> gActivations{0};
std::atomic<int> gDeactivations{0};

// WDI op-mode values from NDIS 6.40 on.
constexpr uint32_t kWdiStation = 1;
// These bits depend on NdisVersion: at 0x6001E the table test below maps 8 to OP_MODE_AP and gives
// the client 64. Tests using these constants rely on the fixture adapter reporting a newer
// version.
constexpr uint32_t kWdiDevice = 8;
constexpr uint32_t kWdiClient = 16;
constexpr uint32_t kWdiGo = 32;

class Ports : public AdapterFixture {
protected:
    void SetUp() override {
        // The base goes first because the lines below write through adapter_.
        AdapterFixture::SetUp();
        gActivations = 0;
        gDeactivations = 0;
        // Firmware commands are taken at once; network activations (0x11,
        // byte 1 the direction) are counted.
        gZqCmdSendSetQueryRequest = [](PortContext*, uint8_t commandId, uint8_t, uint8_t, uint8_t,
                                       uint8_t, const uint8_t* payload, uint16_t length,
                                       FwCmdCallback, void*, uint32_t) {
            // The length test keeps payload[1] from being read in a one-byte command.
            if (commandId == 0x11 && length > 1) {
                (payload[1] != 0 ? gActivations : gDeactivations)++;
            }
            // Success is returned without running the completion callback, so a sender sees only
            // the status.
            return STATUS_SUCCESS;
        };
        const uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(adapter_->CurrentAddress, address, 6);
    }
    void TearDown() override {
        // The MLME timers of created ports go as in the real halt.
        for (PortContext* port : adapter_->Ports) {
            // Slots of ports that were never created are null. The timers have to go before
            // N6FreePortMemory, which clears the table this loop walks.
            if (port != nullptr) MlmePortFreeTimer(adapter_, port);
        }
        // Also runs when a test has already released its ports; the table then holds only nulls.
        // The stub stays in place until after this call, so a command sent during release still
        // ends in it.
        N6FreePortMemory(adapter_);
        gZqCmdSendSetQueryRequest = nullptr;
        AdapterFixture::TearDown();
    }

    // Port 0 as bring-up makes it.
    PortContext* BringUpPort0() {
        PortContext* port = nullptr;
        // EXPECT is used because gtest's ASSERT macros need a function returning void. The port
        // number is set between the two calls, so NdisCommonInitPort already finds it.
        EXPECT_EQ(NdisCommonInitAllocPort(adapter_, PORT_TYPE_STATION, 0, &port), STATUS_SUCCESS);
        port->PortNumber = 0;
        EXPECT_EQ(NdisCommonInitPort(port), STATUS_SUCCESS);
        return port;
    }

    // The number is 32 bits wide here, so that values beyond 16 bits, such as 0xFFFFFFFF, can be
    // tried as well.
    NTSTATUS Create(uint32_t number, uint32_t osMode) {
        NdisWdiCreatePortParameters params;
        params.PortNumber = number;
        params.OpModeMask = osMode;
        return NdisWdiTaskCreatePort(adapter_, adapter_->Ports[0], nullptr, &params);
    }
    NTSTATUS Delete(uint16_t number) {
        NdisWdiDeletePortParameters params{number};
        return NdisWdiTaskDeletePort(adapter_, adapter_->Ports[0], nullptr, &params);
    }
    // Waits without a time limit, so call it only for a port whose create succeeded.
    static void WaitRunning(const PortContext* port) {
        // The thread marks itself running once it starts; no virtual time is involved.
        while (port->SendThread.State.load() != THREAD_STATE_RUNNING) std::this_thread::yield();
    }
};

// The array reference admits exactly four tag characters plus the terminator. A tag with no entry
// in the pool's map counts as 0 blocks.
size_t TagBlocks(const char (&tag)[5]) {
    auto all = os::PoolOutstanding();
    auto it = all.find(os::PoolTag(tag));
    return it == all.end() ? 0 : it->second.blocks;
}

// Acceptance: ports 1 to 4 are created with their modes, deleted and made
// again; every send thread starts and stops; nothing is left afterwards.
TEST_F(Ports, CreateDeleteRecreateAndReleaseLeaveNothing) {
    size_t threadsBefore = os::LiveSystemThreadCount();
    PortContext* port0 = BringUpPort0();
    EXPECT_EQ(os::LiveSystemThreadCount(), threadsBefore + 2);  // its sender and the after-SER one
    // For port 0 the create makes no new record: it sets Port0HandedToOs, keeps the pointer and
    // sends one activation.
    ASSERT_EQ(Create(0, kWdiStation), STATUS_SUCCESS);  // hands port 0 to the OS
    EXPECT_EQ(adapter_->Port0HandedToOs, 1);
    EXPECT_EQ(adapter_->Ports[0], port0);
    EXPECT_EQ(gActivations.load(), 1);

    struct Want {
        uint32_t osMode;
        uint32_t opMode;
        uint8_t macIndex;
    };
    // Port n uses wants[n - 1]. MAC indexes 3 and 4 go with the two P2P role slots in the order
    // they are claimed, not with the mode: the GO is made first here and gets 3, while in the
    // client test below the first client gets 3.
    const Want wants[4] = {{kWdiStation, OP_MODE_STATION, 6},
                           {kWdiDevice, OP_MODE_P2P_DEVICE, 2},
                           {kWdiGo, OP_MODE_P2P_GO, 3},
                           {kWdiClient, OP_MODE_P2P_CLIENT, 4}};
    // The first round allocates the records; the second has to bring the same records, left with
    // InUse 0, back into use.
    for (int round = 0; round < 2; ++round) {
        for (uint32_t n = 1; n <= 4; ++n) {
            ASSERT_EQ(Create(n, wants[n - 1].osMode), STATUS_SUCCESS) << n;
            PortContext* port = adapter_->Ports[n];
            ASSERT_NE(port, nullptr);
            EXPECT_EQ(port->PortNumber, n);
            EXPECT_EQ(port->InUse, 1);
            EXPECT_EQ(port->CurrentOpMode, wants[n - 1].opMode);
            uint8_t mac[6];
            // The expected address comes from the same helper the driver offers, so only the index
            // is being tested, not the bytes it derives.
            Ndis6CommonGetNewMacAddress(adapter_, 3, wants[n - 1].macIndex, mac);
            EXPECT_EQ(std::memcmp(port->MacAddress, mac, 6), 0) << n;
            WaitRunning(port);
        }
        EXPECT_EQ(adapter_->PortCount, 4u);  // port 0 is counted by bring-up, not here
        // Two threads from port 0 plus one sender for each of the four created ports makes 6.
        EXPECT_EQ(os::LiveSystemThreadCount(), threadsBefore + 6);
        for (uint16_t n = 1; n <= 4; ++n) {
            // The pointer is taken before the delete so that the slot can be compared with it
            // afterwards.
            PortContext* kept = adapter_->Ports[n];
            ASSERT_EQ(Delete(n), STATUS_SUCCESS);
            EXPECT_EQ(adapter_->Ports[n], kept);  // the record stays for the next create
            EXPECT_EQ(kept->InUse, 0);
            EXPECT_EQ(kept->PortType, PORT_TYPE_STATION);
        }
        EXPECT_EQ(adapter_->PortCount, 0u);
        for (const auto& slot : adapter_->P2pRoleSlots) EXPECT_EQ(slot.Used, 0);
        EXPECT_EQ(adapter_->SecondStationSlot.Used, 0);
    }
    EXPECT_GT(TagBlocks("21ZQ"), 0u);
    // Released here rather than left to TearDown, so that the thread and pool counts can be
    // checked. The threads must have ended by the time the call returns.
    N6FreePortMemory(adapter_);
    EXPECT_EQ(os::LiveSystemThreadCount(), threadsBefore);
    EXPECT_EQ(TagBlocks("21ZQ"), 0u);
    EXPECT_EQ(TagBlocks("NDwi"), 0u);
    for (PortContext* p : adapter_->Ports) EXPECT_EQ(p, nullptr);
}

TEST_F(Ports, PortNumberOfFiveOrMoreIsRefusedBeforeAnyUse) {
    BringUpPort0();
    adapter_->Port0HandedToOs = 1;
    // Taken after bring-up, so any allocation made by a refused create shows up as a difference.
    uint64_t allocations = os::PoolAllocationCount();
    // Valid numbers are 0 to 4, so 5 is the first one past the table.
    for (uint32_t number : {5u, 6u, 0xFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(Create(number, kWdiGo), NDIS_STATUS_INVALID_DATA);
    }
    EXPECT_EQ(os::PoolAllocationCount(), allocations);
    for (const auto& slot : adapter_->P2pRoleSlots) EXPECT_EQ(slot.Used, 0);
    // Missing parameters give STATUS_UNSUCCESSFUL, not the NDIS_STATUS_INVALID_DATA of a bad
    // number.
    EXPECT_EQ(NdisWdiTaskCreatePort(adapter_, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    // Delete tells the two cases apart: a number outside the table is not supported, while a valid
    // number with an empty slot is unsuccessful.
    EXPECT_EQ(Delete(5), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Delete(3), STATUS_UNSUCCESSFUL);  // never created
}

TEST_F(Ports, ClientRoleSlotsAreReusedAndPortZeroIsNeverRetired) {
    BringUpPort0();
    ASSERT_EQ(Create(0, kWdiStation), STATUS_SUCCESS);
    ASSERT_EQ(Create(1, kWdiClient), STATUS_SUCCESS);
    ASSERT_EQ(Create(2, kWdiClient), STATUS_SUCCESS);
    uint8_t mac3[6], mac4[6];
    Ndis6CommonGetNewMacAddress(adapter_, 3, 3, mac3);
    Ndis6CommonGetNewMacAddress(adapter_, 3, 4, mac4);
    EXPECT_EQ(std::memcmp(adapter_->Ports[1]->MacAddress, mac3, 6), 0);
    EXPECT_EQ(std::memcmp(adapter_->Ports[2]->MacAddress, mac4, 6), 0);
    // Frees role slot 0 while port 2 keeps slot 1, so the next client must take the lowest free
    // slot and with it address index 3, although it is port 3.
    ASSERT_EQ(Delete(1), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->P2pRoleSlots[0].Used, 0);
    ASSERT_EQ(Create(3, kWdiClient), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(adapter_->Ports[3]->MacAddress, mac3, 6), 0);

    PortContext* port0 = adapter_->Ports[0];
    // Retiring a port writes InUse 0 and PORT_TYPE_STATION, so both fields are given other values
    // here; a port 0 retired by mistake would show.
    port0->InUse = 1;
    port0->PortType = PORT_TYPE_P2P_DEVICE;
    // The capture has to exist before the delete, whose trace is searched below.
    os::TraceCapture trace;
    EXPECT_EQ(Delete(0), STATUS_SUCCESS);
    // The completion goes to the indication sender (dropped here: no task is pending).
    EXPECT_TRUE(trace.Contains(WdiCodeToString(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE)));
    EXPECT_EQ(adapter_->Ports[0], port0);
    EXPECT_EQ(port0->InUse, 1);
    EXPECT_EQ(port0->PortType, PORT_TYPE_P2P_DEVICE);
}

TEST_F(Ports, DeleteWhileSurpriseRemovedSendsNoFirmwareCommand) {
    BringUpPort0();
    ASSERT_EQ(Create(0, kWdiStation), STATUS_SUCCESS);
    // Set after the create, so that port 0 was activated normally and the delete has an active
    // network to take down.
    adapter_->AdapterFlags.fetch_or(AF_SURPRISE_REMOVED);
    EXPECT_EQ(Delete(0), STATUS_SUCCESS);
    EXPECT_EQ(gDeactivations.load(), 0);
    // The driver's own record is cleared even though no deactivation was sent.
    EXPECT_EQ(adapter_->PortNetworkActive[0], 0);
    adapter_->AdapterFlags.fetch_and(~AF_SURPRISE_REMOVED);
}

TEST_F(Ports, FailedAllocationOrThreadStartFailsTheCreateAndLeavesNothing) {
    BringUpPort0();
    adapter_->Port0HandedToOs = 1;
    // Makes the port record's own allocation fail. The role slot must be free again afterwards, or
    // the next GO or client would find it taken.
    os::FailTag(os::PoolTag("21ZQ"));
    EXPECT_EQ(Create(1, kWdiGo), STATUS_UNSUCCESSFUL);
    os::ClearPoolFaults();
    EXPECT_EQ(adapter_->Ports[1], nullptr);
    EXPECT_EQ(adapter_->P2pRoleSlots[0].Used, 0);

    // The pool faults are cleared by now, so the record is allocated and only the thread start
    // fails; the create must then free the record and empty the table slot.
    size_t threads = os::LiveSystemThreadCount();
    os::InjectThreadCreateFailure(1);
    EXPECT_EQ(Create(1, kWdiGo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->Ports[1], nullptr);
    EXPECT_EQ(os::LiveSystemThreadCount(), threads);
    EXPECT_EQ(TagBlocks("21ZQ"), 1u);  // port 0 only
}

TEST_F(Ports, WdiMessageSelectsItsPort) {
    PortContext* port0 = BringUpPort0();
    adapter_->Port0HandedToOs = 1;
    // Ports 1 and 2 stay empty, so a match can only come from the number in the header.
    ASSERT_EQ(Create(3, kWdiDevice), STATUS_SUCCESS);
    uint8_t header[16] = {};
    header[0] = 3;
    EXPECT_EQ(NdisWdiGetMpPortPtr(adapter_, header), adapter_->Ports[3]);
    // 0xFFFF names no port in the table, and the lookup falls back to port 0.
    header[0] = 0xFF;
    header[1] = 0xFF;
    EXPECT_EQ(NdisWdiGetMpPortPtr(adapter_, header), port0);
    // One byte short of the 16-byte header gives null, not the fallback to port 0.
    EXPECT_EQ(NdisWdiGetMpPortPtr(adapter_, std::span<const uint8_t>(header, 15)), nullptr);
}

TEST_F(Ports, BuiltInDefaultsOfAPort) {
    PortContext* port = BringUpPort0();
    NdisCommonInitPortUserCfg(port);
    EXPECT_EQ(port->UserCfg.RxPacketFilter, 0x03FF002Fu);
    EXPECT_EQ(port->UserCfg.OsRxPacketFilter, 0x03FF002Fu);
    EXPECT_EQ(port->UserCfg.FragThreshold, 2346);
    // The mask compares bits 0, 1, 4 and 5 only: bit 5 must be set and the other three clear. The
    // remaining flags are left unchecked.
    EXPECT_EQ(port->UserCfg.ConnectionFlags & 0x33u, 0x20u);
    EXPECT_EQ(port->UserCfg.RateControlWord, 0x2FFFFu);
    EXPECT_EQ(port->UserCfg.SupportedOpModes, 63u);
    EXPECT_EQ(port->PhyMode, 11);
    EXPECT_EQ(port->PortActive, 1u);
    EXPECT_EQ(adapter_->PmWord, 0x0100);

    // Only word 0 is 0xAA, the rest start at zero. The wanted arrays keep 0xAA in front, which
    // shows that the functions fill from word 1 and leave word 0 alone.
    uint32_t sta[11] = {0xAA};
    uint32_t ap[8] = {0xAA};
    EXPECT_EQ(N6InitStaAttributes(sta), 0u);
    EXPECT_EQ(N6InitApAttributes(ap), 0u);
    const uint32_t wantSta[11] = {0xAA, 4, 1, 1, 4, 32, 12, 4, 13, 8, 12};
    const uint32_t wantAp[8] = {0xAA, 4, 1, 32, 64, 4, 13, 0};
    EXPECT_EQ(std::memcmp(sta, wantSta, sizeof(sta)), 0);
    EXPECT_EQ(std::memcmp(ap, wantAp, sizeof(ap)), 0);
}

TEST_F(Ports, OperationModeTablesFollowTheNdisVersion) {
    struct Case {
        uint32_t version;
        uint32_t osMode;
        uint32_t opMode;
    };
    // The same OS value changes meaning with the version: 8 is an AP at 0x6001E but a P2P device
    // at 0x60056. A value the version's table lacks gives 0, as 48 does at 0x6001E.
    const Case toDriver[] = {
        {0x60056, 48, OP_MODE_P2P_GO}, {0x6001E, 48, 0},   {0x6001E, 8, OP_MODE_AP},
        {0x60056, 8, OP_MODE_P2P_DEVICE}, {0x6001E, 4, OP_MODE_STATION}, {0x60028, 4, 0},
        {0x6001E, 0x80000000, OP_MODE_MONITOR}, {0x60028, 1, OP_MODE_STATION},
        {0x60028, 16, OP_MODE_P2P_CLIENT}, {0x6001E, 64, OP_MODE_P2P_CLIENT},
    };
    for (const Case& c : toDriver) {
        adapter_->SettingsBlock->NdisVersion = c.version;
        EXPECT_EQ(NdisWdiGetQvoOpModeValue(adapter_, c.osMode), c.opMode)
            << std::hex << c.version << " " << c.osMode;
    }
    // The reverse lookup follows the version too: the client is 64 here and 16 at 0x60056, where
    // OP_MODE_AP has no OS value and gives 0.
    adapter_->SettingsBlock->NdisVersion = 0x6001E;
    EXPECT_EQ(NdisWdiGetOpModeValue(adapter_, OP_MODE_P2P_CLIENT), 64u);
    EXPECT_EQ(NdisWdiGetOpModeValue(adapter_, OP_MODE_MONITOR), 0x80000000u);
    adapter_->SettingsBlock->NdisVersion = 0x60056;
    EXPECT_EQ(NdisWdiGetOpModeValue(adapter_, OP_MODE_P2P_CLIENT), 16u);
    EXPECT_EQ(NdisWdiGetOpModeValue(adapter_, OP_MODE_AP), 0u);
}

}  // namespace

// Deleting a port ends its receive agreements while their peers still
// exist: the adapter's reorder queues they held are free again for other
// ports' agreements.
TEST_F(Ports, DeletePortEndsItsReceiveAgreements) {
    // The peer inserted below comes from this pool, so it is set up first.
    MlmeSyncInitMacTabPool(adapter_);
    BringUpPort0();
    ASSERT_EQ(Create(0, kWdiStation), STATUS_SUCCESS);
    ASSERT_EQ(Create(1, kWdiStation), STATUS_SUCCESS);
    PortContext* port = adapter_->Ports[1];
    ASSERT_NE(port, nullptr);
    port->BaPolicy |= 1u << 17;
    const uint8_t ap[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x07};
    MacTableEntry* peer = MacTableInsertEntry(adapter_, port, ap, 1);
    ASSERT_NE(peer, nullptr);
    // Three TIDs of one peer make three agreements, each claiming its own reorder queue.
    for (uint8_t tid = 0; tid < 3; ++tid) {
        BATableInsertEntry(adapter_, port, peer->WlanIndex, 0, 100, tid, 64, 0, 1);
    }
    // Each slot adds 1 when it is in use and owned by port 1, so queues of other ports do not
    // count.
    auto claimed = [&] {
        uint32_t n = 0;
        for (const auto& s : adapter_->ReorderQueueSlotTable) n += s.InUse != 0 && s.OwnerPort == 1;
        return n;
    };
    ASSERT_EQ(claimed(), 3u);
    ASSERT_EQ(Delete(1), STATUS_SUCCESS);
    EXPECT_EQ(claimed(), 0u);
    // The record outlives the delete, so port can still be read here. Entry 0 is left out of the
    // check.
    for (uint32_t i = 1; i < BA_TABLE_SLOTS; ++i) EXPECT_EQ(port->BaRecEntries[i].Valid, 0) << i;
}
