// The MAC table: the pool of 20 peers, the ports' lists, the lookups by
// address, role and index, removal with its port-0 exception, the access
// point's helpers over the table, and one table per adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Builds 02:11:22:33:44:last, a unicast address, so the peers and ports of these tests differ only
// in their last byte. Port 0 ends in F0 and port 2 in F2, and a peer must use another value to
// stay distinct from them.
void Address(uint8_t out[6], uint8_t last) {
    const uint8_t base[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(out, base, 6);
}

// Each test starts with port 0 in use and a freshly filled pool. A second port exists only when a
// test calls Port2, and it goes away either in TearDown or in the test itself.
class MacTable : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        Address(port0_->MacAddress, 0xF0);
        MlmeSyncInitMacTabPool(adapter_);
    }
    void TearDown() override {
        // A null port2_ means the test never made the port or has already released it. The
        // adapter's slot is cleared before the memory is freed, so the base TearDown finds no
        // pointer to a dead port.
        if (port2_ != nullptr) {
            adapter_->Ports[2] = nullptr;
            port2_->~PortContext();
            FreeMemoryWithMetaData(port2_, sizeof(PortContext));
        }
        AdapterFixture::TearDown();
    }
    // Constructs the port with placement new in memory from ALLOC_MEM, so its release takes an
    // explicit destructor call and then FreeMemoryWithMetaData with the same size. The fixture
    // remembers a single port: release the first one before calling this again, or its pointer is
    // lost.
    PortContext* Port2(uint32_t type) {
        void* mem = nullptr;
        EXPECT_EQ(ALLOC_MEM(adapter_, &mem, sizeof(PortContext), os::PoolTag("21ZQ")),
                  STATUS_SUCCESS);
        port2_ = new (mem) PortContext{};
        port2_->Adapter = adapter_;
        port2_->PortNumber = 2;
        port2_->PortType = type;
        port2_->InUse = 1;
        Address(port2_->MacAddress, 0xF2);
        adapter_->Ports[2] = port2_;
        return port2_;
    }
    // Returns nullptr once the pool has no free entry. Tests that go on to use the entry's fields
    // check for that where it matters.
    MacTableEntry* Insert(PortContext* port, uint8_t last) {
        uint8_t a[6];
        Address(a, last);
        return MacTableInsertEntry(adapter_, port, a, 1);
    }
    // Walks the port's list from head to tail and returns the WLAN indexes in that order. Each
    // call also checks the walked length against MacTabCount, so a removal that unlinks an entry
    // without adjusting the count fails here.
    std::vector<uint8_t> ListOrder(const PortContext* port) {
        std::vector<uint8_t> out;
        for (const MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
            out.push_back(e->WlanIndex);
        }
        EXPECT_EQ(out.size(), port->MacTabCount);
        return out;
    }

    PortContext* port2_ = nullptr;
};

}  // namespace

TEST_F(MacTable, PoolHandsOutIndexesOneToNineteenThenRefuses) {
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 1);
    // The address byte equals the expected index, which lets the lookup further down ask for the
    // address ending in 7 and expect index 7.
    for (uint8_t i = 1; i < MAX_LEN_OF_MAC_TABLE; ++i) {
        MacTableEntry* e = Insert(port0_, i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->WlanIndex, i);
        EXPECT_EQ(e->StaRecIndex, i);
        EXPECT_EQ(e->Port, port0_);
    }
    // All 19 usable entries are taken by now, so this insertion must fail although its address is
    // new.
    EXPECT_EQ(Insert(port0_, 20), nullptr);
    // The refusal released the table lock: a lookup still gets through.
    uint8_t a[6];
    Address(a, 7);
    EXPECT_EQ(MlmeSyncMacTabMatchedBssid(port0_, a)->WlanIndex, 7);
    // Entry 0 is never handed out, yet the station-record search finds it.
    EXPECT_EQ(MlmeSyncMacTabMatchedStaRecIdx(adapter_, 0), &adapter_->MacTab.Entries[0]);
}

TEST_F(MacTable, DefaultEntriesAndLookupsThatAgree) {
    // No entry has been put on port 0's list yet, so index 1 has no role there and role 0 has no
    // index. Both directions answer with their "none" value instead of reading the pool's free
    // entries.
    EXPECT_EQ(MlmeSyncMacTabWlanIdxToRoleType(port0_, 1), MAC_ROLE_FREE);
    EXPECT_EQ(MlmeSyncMacTabRoleTypeToWlanIdx(port0_, 0), MAC_NO_WLAN_INDEX);
    MlmeSyncInitMacTab(adapter_, port0_, 1);
    // On a fresh pool the two default entries take indexes 1 and 2. The head carries role 0 and
    // supplies the port's DefaultWlanIndex; the tail carries role 1.
    ASSERT_EQ(ListOrder(port0_), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(port0_->DefaultWlanIndex, 1);
    EXPECT_EQ(port0_->MacTabHead->TypeWord, MAC_TYPE_DEFAULT0);
    EXPECT_EQ(port0_->MacTabTail->RoleType, MAC_ROLE_DEFAULT1);
    EXPECT_EQ(port0_->MacTabTail->TypeWord, MAC_TYPE_DEFAULT1);

    MacTableEntry* ap = Insert(port0_, 0xA0);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->TypeWord, CONNECTION_INFRA_STA);
    uint8_t a[6];
    Address(a, 0xA0);
    EXPECT_EQ(MacTableLookup(adapter_, port0_, a), ap);
    EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(port0_, ap->WlanIndex), ap);
    EXPECT_EQ(GetPortByWlanIdx(adapter_, ap->WlanIndex), port0_);
    EXPECT_EQ(MlmeSyncMacTabWlanIdxToRoleType(port0_, 1), MAC_ROLE_DEFAULT0);
    // A port created again gives its old entries back before taking new ones.
    MlmeSyncInitMacTab(adapter_, port0_, 1);
    EXPECT_EQ(ListOrder(port0_).size(), 2u);
    // Of 19 free entries two are in use, which leaves 17. Had the earlier two defaults and the
    // peer not gone back first, only 14 would be free.
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 3);
}

TEST_F(MacTable, RemovalKeepsPortZerosOwnEntryAndReordersTheList) {
    MlmeSyncInitMacTab(adapter_, port0_, 1);     // 1 (role 0), 2 (role 1)
    MacTableEntry* peer = Insert(port0_, 0xA0);  // 3
    // Entry 1 is port 0's role 0 entry: removing it does not free it but moves it to the tail,
    // turning 1, 2, 3 into 2, 3, 1.
    MlmeSyncRemoveMacTab(port0_, &adapter_->MacTab.Entries[1]);
    EXPECT_EQ(ListOrder(port0_), (std::vector<uint8_t>{2, 3, 1}));
    MlmeSyncRemoveMacTab(port0_, peer);
    // Entry 2 stood ahead of the removed entry 3 and now follows entry 1. List order does not
    // survive a removal, so code must not rely on it.
    EXPECT_EQ(ListOrder(port0_), (std::vector<uint8_t>{1, 2}));
    // Only the peer went back: entries 1 and 2 are still held, so 17 of 19 are free.
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 3);
    EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(port0_, 3), nullptr);

    PortContext* other = Port2(PORT_TYPE_STATION);
    MlmeSyncInitMacTab(adapter_, other, 1);
    MlmeSyncRemoveMacTab(other, other->MacTabHead);  // role 0 elsewhere goes back
    EXPECT_EQ(ListOrder(other).size(), 1u);
    MlmeSyncDeInitMacTab(adapter_, other);
    EXPECT_EQ(other->MacTabHead, nullptr);
    // The second port took two entries, gave one back through the removal and the other through
    // the teardown of its list, so the count returns to port 0's 17.
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 3);
}

TEST_F(MacTable, DeleteAndResetChecksIndexAndAddress) {
    PortContext* go = Port2(PORT_TYPE_P2P_GO);
    // Set by hand so that the removal of the only client has a flag to clear.
    go->PortFlags = PORT_FLAG_AP_ASSOC_ACCEPTED;
    MacTableEntry* client = Insert(go, 0xC1);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->RoleType, 2);
    uint8_t other[6], mine[6];
    Address(other, 0xC2);
    Address(mine, 0xC1);
    // Index 20 lies just past the table's last index, 19, and is refused before the address
    // matters.
    EXPECT_FALSE(MacTableDeleteAndResetEntry(adapter_, go, 20, mine, 1));
    EXPECT_FALSE(MacTableDeleteAndResetEntry(adapter_, go, 19, mine, 1));  // not on this port
    // The index is right but the address is not: the call returns true and still leaves the client
    // in place, as the next lookup shows. A true result therefore does not prove that a peer was
    // removed.
    EXPECT_TRUE(MacTableDeleteAndResetEntry(adapter_, go, client->WlanIndex, other, 1));
    EXPECT_EQ(MacTableLookup(adapter_, go, mine), client);
    EXPECT_TRUE(MacTableDeleteAndResetEntry(adapter_, go, client->WlanIndex, mine, 1));
    EXPECT_EQ(MacTableLookup(adapter_, go, mine), nullptr);
    EXPECT_EQ(go->PortFlags.load() & PORT_FLAG_AP_ASSOC_ACCEPTED, 0u);  // last client gone
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 1);
}

// A message names its peer by index and address; when the entry was freed
// and handed to someone else before the message ran, the lookup finds none.
TEST_F(MacTable, APeerNamedInAMessageIsLookedUpAgain) {
    MacTableEntry* peer = Insert(port0_, 0xA0);
    // The reference is taken while the peer is in the table and is not updated afterwards, so it
    // still names index and address after the removal below.
    const MlmePeerRef ref = MlmeMakePeerRef(peer);
    EXPECT_EQ(MlmeLookupPeerRef(adapter_, port0_, ref), peer);
    MlmeSyncRemoveMacTab(port0_, peer);
    EXPECT_EQ(MlmeLookupPeerRef(adapter_, port0_, ref), nullptr);
    // Reuse of the same slot for another peer.
    for (int i = 0; i < 18; ++i) Insert(port0_, static_cast<uint8_t>(i));
    MacTableEntry* reused = Insert(port0_, 0xB0);
    ASSERT_EQ(reused, peer);
    // The index in the reference is valid again, but the slot now holds the address ending in B0
    // instead of A0. Only the address comparison tells the two peers apart.
    EXPECT_EQ(MlmeLookupPeerRef(adapter_, port0_, ref), nullptr);
}

// A station gets role 8 in two ways: the joined flag together with desired type 2, or OpMode 1
// even without the flag. The flag with desired type 1 stays at role 1. Port types without a role,
// and a null port, give 99.
TEST_F(MacTable, RoleCodesOfEveryPortType) {
    struct Case {
        uint32_t type;
        uint32_t flags;
        uint8_t opMode;
        uint8_t desiredBssType;  // 1 infrastructure, 2 independent
        uint16_t role;
    } cases[] = {
        {PORT_TYPE_NONE, 0, 0, 1, 99},
        {PORT_TYPE_STATION, 0, 0, 1, 1},
        {PORT_TYPE_STATION, PORT_FLAG_IBSS_JOINED, 0, 2, 8},
        // Joined to an infrastructure target (until link up): still the AP's role.
        {PORT_TYPE_STATION, PORT_FLAG_IBSS_JOINED, 0, 1, 1},
        {PORT_TYPE_STATION, 0, 1, 1, 8},
        {PORT_TYPE_AP, 0, 0, 1, 1},
        {PORT_TYPE_P2P_DEVICE, 0, 0, 1, 3},
        {PORT_TYPE_P2P_GO, 0, 0, 1, 1},
        {PORT_TYPE_P2P_CLIENT, 0, 0, 1, 2},
        {7, 0, 0, 1, 99},
    };
    // Every input of the role is written on each pass, so no case inherits a value from the one
    // before it.
    for (const Case& c : cases) {
        port0_->PortType = c.type;
        port0_->PortFlags = c.flags;
        adapter_->Defaults.OpMode = c.opMode;
        adapter_->DesiredBssType = c.desiredBssType;
        EXPECT_EQ(GetWlanRoleType(port0_), c.role) << c.type << " " << c.flags;
    }
    EXPECT_EQ(GetWlanRoleType(nullptr), 99);
}

// Peers put into a port's list take the role and connection type of the
// port's kind; a client port's owner takes the role its lookups ask for
// (GetWlanRoleType), so that the join finds the entry it made and link up
// finds the owner.
TEST_F(MacTable, InsertedPeersTakeTheirPortsRole_DepartureClientOwnerFoundByItsRole) {
    struct Case {
        uint32_t type;
        uint16_t role;
        uint32_t connection;
    } cases[] = {{PORT_TYPE_AP, 1, CONNECTION_INFRA_AP},
                 {PORT_TYPE_P2P_GO, 2, CONNECTION_P2P_GO},
                 {PORT_TYPE_P2P_CLIENT, 2, CONNECTION_P2P_GC}};
    // Incremented before each use, which gives the three peers the addresses ending in B1, B2 and
    // B3.
    uint8_t last = 0xB0;
    for (const Case& c : cases) {
        PortContext* port = Port2(c.type);
        MlmeSyncInitMacTab(adapter_, port, 1);
        MacTableEntry* peer = Insert(port, ++last);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->RoleType, c.role) << c.type;
        EXPECT_EQ(peer->TypeWord, c.connection) << c.type;
        // Only the client port is checked this way. For a group owner port the two codes differ:
        // its inserted peers have role 2, while GetWlanRoleType gives 1 for the port itself.
        if (c.type == PORT_TYPE_P2P_CLIENT) {
            EXPECT_EQ(MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)), peer);
        }
        // The entries point to their port, so they go back to the pool before the port is
        // destroyed. Clearing port2_ at the end lets Port2 run again and keeps TearDown from
        // freeing the same memory twice.
        MlmeSyncDeInitMacTab(adapter_, port);
        adapter_->Ports[2] = nullptr;
        port2_->~PortContext();
        FreeMemoryWithMetaData(port2_, sizeof(PortContext));
        port2_ = nullptr;
    }
}

// Policy 1 admits only listed addresses and policy 2 admits all but the listed ones, so an empty
// list refuses everyone under the first and nobody under the second. Without an access point port
// there is no list to apply and the stranger is admitted.
TEST_F(MacTable, AccessListPolicies) {
    PortContext* ap = Port2(PORT_TYPE_AP);
    uint8_t listed[6], stranger[6];
    Address(listed, 1);
    Address(stranger, 2);
    EXPECT_TRUE(ApCheckAccessControlList(adapter_, stranger));  // no access point
    adapter_->ApPort = ap;
    ap->AclPolicy = 1;
    EXPECT_FALSE(ApCheckAccessControlList(adapter_, stranger));  // allow-list, empty
    ap->AclPolicy = 2;
    EXPECT_TRUE(ApCheckAccessControlList(adapter_, stranger));  // deny-list, empty
    std::memcpy(ap->AclEntries[0], listed, 6);
    ap->AclCount = 1;
    EXPECT_FALSE(ApCheckAccessControlList(adapter_, listed));
    ap->AclPolicy = 1;
    EXPECT_TRUE(ApCheckAccessControlList(adapter_, listed));
    ap->AclCount = 1000;  // a count past the slots reads only the slots
    EXPECT_TRUE(ApCheckAccessControlList(adapter_, listed));
    // The port is freed in TearDown, so the adapter must not keep pointing to it.
    adapter_->ApPort = nullptr;
}

TEST_F(MacTable, DestinationOfAnAccessPointFrame) {
    PortContext* ap = Port2(PORT_TYPE_AP);
    ap->BasicRateIndex = 0;
    MlmeSyncInitMacTab(adapter_, ap, 1);
    MacTableEntry* client = Insert(ap, 0xC1);
    client->AssocState = 2;
    client->AuthMode = 7;  // protected: its own rate only once authorised
    client->MaxLegacyRateIndexCopy = 11;
    // The starting values differ from the expected results, so an output the search failed to
    // write would show up in the checks of state and rate.
    uint32_t state = 9;
    uint8_t wlan = 0, ps = 9, rate = 9;
    uint8_t a[6];
    Address(a, 0xC1);
    EXPECT_EQ(APSearchDestEntry(adapter_, ap, a, &state, &wlan, &ps, &rate), client);
    EXPECT_EQ(state, 2u);
    // The client is associated but not authorised, so the rate is the port's BasicRateIndex, 0,
    // and not the client's own 11.
    EXPECT_EQ(rate, 0);
    client->Authorised = 1;
    APSearchDestEntry(adapter_, ap, a, &state, &wlan, &ps, &rate);
    EXPECT_EQ(rate, 11);
    // The lowest bit of the first byte marks a group address. Such a frame has no single entry, so
    // the search returns nullptr but still reports state 2 and the port's default index to send
    // with.
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
    EXPECT_EQ(APSearchDestEntry(adapter_, ap, group, &state, &wlan, &ps, &rate), nullptr);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(wlan, ap->DefaultWlanIndex);
    Address(a, 0xEE);
    EXPECT_EQ(APSearchDestEntry(adapter_, ap, a, &state, &wlan, &ps, &rate), nullptr);
    // An unknown unicast address also returns nullptr, so only the state tells it from a group
    // address: 0 here, 2 there. A caller must not judge by the pointer alone.
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(AuthModeToBssInfoAuthType(2), 1);
    EXPECT_EQ(AuthModeToBssInfoAuthType(7), 7);
    EXPECT_EQ(AuthModeToBssInfoAuthType(0x80000000), 0);
}

TEST_F(MacTable, ASecondAdapterHasItsOwnTable) {
    auto second = std::make_unique<AdapterContext>();
    MlmeSyncInitMacTabPool(second.get());
    Insert(port0_, 0xA0);
    // The insertion lowers the first adapter's count to 18 and leaves the second at 19, so neither
    // the free list nor its counter is shared.
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 2);
    EXPECT_EQ(second->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 1);
    EXPECT_EQ(second->MacTab.Entries[5].Adapter, second.get());
    // The free list starts at entry 1 because entry 0 is kept out of the pool.
    EXPECT_EQ(second->MacTab.FreeHead, &second->MacTab.Entries[1]);
}

// The BSS-slot accessors check the index before using it; the Wi-Fi Direct
// role ports come from the Wi-Fi Direct block.
TEST_F(MacTable, PortAccessorsCheckTheirIndexes) {
    port0_->BssIndex = 2;
    adapter_->BssSlots[2] = {1, port0_};
    EXPECT_EQ(GetPortBssIndex(adapter_, port0_), 2u);
    EXPECT_EQ(GetPortBssSlot(adapter_, port0_), &adapter_->BssSlots[2]);
    EXPECT_EQ(GetPortByBssIndex(adapter_, 2), port0_);
    // 255 is what GetPortBssIndex returns for a port without a valid slot, so passing that result
    // on must find nothing. 0x80000002 has the occupied slot 2 in its low bits and would reach it
    // if the index were narrowed or compared as signed.
    for (const uint32_t bad : {5u, 255u, 0x80000002u}) {
        EXPECT_EQ(GetBssSlotByIndex(adapter_, bad), nullptr) << bad;
        EXPECT_EQ(GetPortByBssIndex(adapter_, bad), nullptr) << bad;
    }
    port0_->BssIndex = 5;
    // The accessor reports 255 instead of handing out the invalid 5 stored in the port.
    EXPECT_EQ(GetPortBssIndex(adapter_, port0_), 255u);
    EXPECT_EQ(GetPortBssSlot(adapter_, port0_), nullptr);

    // Only the two client-role slots answer.
    EXPECT_EQ(GetP2pPort(adapter_, 2), nullptr);
    EXPECT_EQ(GetP2pPort(adapter_, 0xFFFFFFFFu), nullptr);
}

// A full reset of a peer keeps its own timer record and stops the timer.
TEST_F(MacTable, APeerKeepsItsTimerAcrossResets) {
    MacTableEntry* peer = Insert(port0_, 0xB0);
    ASSERT_NE(peer, nullptr);
    PlatformTimer* timer = peer->Timer;
    // The timer record lives in a table of its own, indexed by WLAN index, and the entry only
    // points to it. A reset that cleared the entry without restoring this pointer would lose the
    // timer.
    ASSERT_EQ(timer, &adapter_->MacTab.PeerTimers[peer->WlanIndex]);
    PlatformCreateTimer(port0_, timer, [](void*, PortContext*, PlatformTimer*, void*) {}, 0,
                        "PeerTimer");
    PlatformArmTimer(port0_, timer, 1000);
    // Confirms that the timer is really running, otherwise the check after the reset would pass
    // without the reset stopping anything.
    ASSERT_TRUE(timer->Pending.load());
    MacTableSetToInitState(adapter_, port0_, peer, 1);
    EXPECT_EQ(peer->Timer, timer);
    EXPECT_FALSE(timer->Pending.load());
    PlatformReleaseTimer(timer);
}

// ---------------------------------------------------------------- station statistics

namespace {
struct StaInfoSent {
    uint8_t id, option;
    std::vector<uint8_t> payload;
};
// Global because the send hook is a plain function pointer and can carry no test object. Each test
// using it has to empty it first.
std::vector<StaInfoSent> gStaInfoSent;
// Stands in for the firmware command sender: it copies the payload, so the test can examine it
// after the call has returned, and reports success without ever invoking the completion callback.
NTSTATUS RecordStaInfo(PortContext*, uint8_t id, uint8_t, uint8_t, uint8_t, uint8_t option,
                       const uint8_t* payload, uint16_t length, FwCmdCallback, void*, uint32_t) {
    gStaInfoSent.push_back({id, option, std::vector<uint8_t>(payload, payload + length)});
    return STATUS_SUCCESS;
}
}  // namespace

TEST_F(MacTable, StationStatisticsAskForTheKeyedPeerOnly) {
    gStaInfoSent.clear();
    gZqCmdSendSetQueryRequest = RecordStaInfo;
    // No peer, then an access point without its key: refused, nothing sent.
    EXPECT_EQ(ZqCmdGetStaInfo(adapter_, port0_, 7), STATUS_UNSUCCESSFUL);
    MacTableEntry* ap = Insert(port0_, 0xA0);
    // Makes sure the role lookup already finds the access point, so the refusal that follows comes
    // from the missing key and not from a missing peer.
    ASSERT_EQ(MlmeSyncMacTabMatchedRoleType(port0_, GetWlanRoleType(port0_)), ap);
    EXPECT_EQ(ZqCmdGetStaInfoNoWait(adapter_, port0_, 7), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(gStaInfoSent.empty());
    ap->KeyValid = 1;
    EXPECT_EQ(ZqCmdGetStaInfo(adapter_, port0_, 7), STATUS_SUCCESS);
    EXPECT_EQ(ZqCmdGetStaInfoNoWait(adapter_, port0_, 9), STATUS_SUCCESS);
    // A failed ASSERT leaves the test at once, so the hook is taken out before the size check
    // below to keep it from reaching later tests.
    gZqCmdSendSetQueryRequest = nullptr;
    ASSERT_EQ(gStaInfoSent.size(), 2u);
    EXPECT_EQ(gStaInfoSent[0].id, 0x85);
    EXPECT_EQ(gStaInfoSent[0].option, FW_CMD_OPTION_WAIT_RESPONSE);
    EXPECT_EQ(gStaInfoSent[1].option, FW_CMD_OPTION_NO_WAIT);
    // The 28 expected bytes hold the station-record index in byte 0, the peer's address in bytes 4
    // to 9 and the caller's value 7 in byte 10. The rest is zero.
    const std::vector<uint8_t> golden = {ap->StaRecIndex,
                                         0,
                                         0,
                                         0,
                                         0x02,
                                         0x11,
                                         0x22,
                                         0x33,
                                         0x44,
                                         0xA0,
                                         7,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0};
    EXPECT_EQ(gStaInfoSent[0].payload, golden);
    // The flag holds the value of the latest request, 9, and no longer the 7 of the first one.
    EXPECT_EQ(StaStatisticsClearFlag.load(), 9);
}
