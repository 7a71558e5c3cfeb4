// MAC-table entries the receive path holds without the table's lock: a
// removal (a reset in place at link down, a peer leaving, a port going) waits
// for the receive sections that may hold the entry, hides it from lookups
// meanwhile, and never waits for the caller's own section; a receive pass
// looks a peer up once per run of frames from it, and a peer kept with a
// packet is taken again only in the section that found it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv_data.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "sim/device/chip_models.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/rx_path_fixture.h"

namespace {

// Counts the lookups receive sections keep and, once, runs a step in the
// middle of the pass that made the first one.
struct KeptWatch {
    std::atomic<uint32_t> lookups{0};
    std::function<void(AdapterContext*, MacTableEntry*)> first;

    static KeptWatch*& Current() {
        static KeptWatch* current = nullptr;
        return current;
    }
    static void OnKept(AdapterContext* adapter, MacTableEntry* peer) {
        KeptWatch* w = Current();
        if (w == nullptr) return;
        if (w->lookups.fetch_add(1) == 0 && w->first) w->first(adapter, peer);
    }
    KeptWatch() {
        Current() = this;
        gMacTabRxPeerKept = &KeptWatch::OnKept;
    }
    ~KeptWatch() {
        gMacTabRxPeerKept = nullptr;
        Current() = nullptr;
    }
};

// Yields until the removal running on another thread either finished or is
// waiting for the receive sections (it moved the epoch on).
void UntilRemovalWaitsOrEnds(uint32_t epochBefore, const std::atomic<bool>& done) {
    while (!done.load() && MacTabRxEpoch() == epochBefore) {
        std::this_thread::yield();
    }
}

void Address(uint8_t out[6], uint8_t last) {
    const uint8_t base[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(out, base, 6);
}

class MacTabRxSections : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        Address(port0_->MacAddress, 0xF0);
        MlmeSyncInitMacTabPool(adapter_);
    }
    MacTableEntry* Insert(uint8_t last) {
        uint8_t a[6];
        Address(a, last);
        return MacTableInsertEntry(adapter_, port0_, a, 1);
    }
};

enum class Removal { ResetInPlace, PeerLeaves, PortGoes };

}  // namespace

// A receive section holds a peer while each kind of removal runs on another
// thread: the removal hides the entry from new lookups and waits; the entry
// keeps its peer's state (and stays out of the pool) until the section ends,
// then the removal completes.
TEST_F(MacTabRxSections, RemovalsWaitForTheSectionThatFoundTheEntry) {
    const struct {
        Removal kind;
        const char* name;
    } cases[] = {{Removal::ResetInPlace, "reset in place"},
                 {Removal::PeerLeaves, "peer leaves"},
                 {Removal::PortGoes, "port goes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MlmeSyncInitMacTab(adapter_, port0_, 0);
        MacTableEntry* peer = Insert(0xA0);
        ASSERT_NE(peer, nullptr);
        const uint8_t wlan = peer->WlanIndex;
        uint8_t address[6];
        Address(address, 0xA0);
        const uint32_t freeBefore = adapter_->MacTab.FreeCount;
        std::atomic<bool> done{false};
        std::thread remover;
        {
            MacTabRxSection section(adapter_);
            ASSERT_EQ(MacTabRxPeerOfWlanIdx(port0_, wlan), peer);
            const uint32_t epoch = MacTabRxEpoch();
            remover = std::thread([&] {
                switch (c.kind) {
                    case Removal::ResetInPlace:
                        MacTableDeleteAndResetEntry(adapter_, port0_, wlan, address, 0);
                        break;
                    case Removal::PeerLeaves:
                        MacTableDeleteAndResetEntry(adapter_, port0_, wlan, address, 1);
                        break;
                    case Removal::PortGoes:
                        MlmeSyncDeInitMacTab(adapter_, port0_);
                        break;
                }
                done.store(true);
            });
            UntilRemovalWaitsOrEnds(epoch, done);
            EXPECT_FALSE(done.load()) << "the removal did not wait for the receive section";
            EXPECT_EQ(0, std::memcmp(peer->Addr, address, 6)) << "the entry changed under the section";
            EXPECT_EQ(adapter_->MacTab.FreeCount, freeBefore) << "the entry went back to the pool";
            // The section keeps its peer; a lookup of the table no longer sees it.
            EXPECT_EQ(MacTabRxPeerOfWlanIdx(port0_, wlan), peer);
            EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(port0_, wlan), nullptr);
        }
        remover.join();
        EXPECT_TRUE(done.load());
        if (c.kind == Removal::ResetInPlace) {
            EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(port0_, wlan), peer) << "back in sight, reset";
            const uint8_t zero[6] = {};
            EXPECT_EQ(0, std::memcmp(peer->Addr, zero, 6));
        } else {
            EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(port0_, wlan), nullptr);
            EXPECT_GT(adapter_->MacTab.FreeCount, freeBefore);
        }
        MlmeSyncDeInitMacTab(adapter_, port0_);
    }
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 1);
}

// A removal made from inside a receive section of its own thread cannot wait
// for that section (nor for a removal waiting for it): it completes instead
// of hanging.
TEST_F(MacTabRxSections, ARemovalInsideTheCallersOwnSectionDoesNotWaitForIt) {
    MacTableEntry* peer = Insert(0xA0);
    ASSERT_NE(peer, nullptr);
    uint8_t address[6];
    Address(address, 0xA0);
    MacTabRxSection section(adapter_);
    MacTabRxSection nested(adapter_);
    ASSERT_EQ(MacTabRxPeerOfWlanIdx(port0_, peer->WlanIndex), peer);
    EXPECT_TRUE(MacTableDeleteAndResetEntry(adapter_, port0_, peer->WlanIndex, address, 1));
    EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(port0_, peer->WlanIndex), nullptr);
}

// A receive section keeps the peers it found: the steps of its frames find
// them again without a lookup, by index or by address; a later section (a
// frame held past its pass) looks them up anew, and nothing is kept outside a
// section.
TEST_F(MacTabRxSections, ASectionKeepsThePeersItFoundAndOnlyThose) {
    MacTableEntry* first = Insert(0xA0);
    MacTableEntry* second = Insert(0xA1);
    ASSERT_NE(second, nullptr);
    KeptWatch watch;
    RxDmaqPacket packet;
    {
        MacTabRxSection pass(adapter_);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(RxPacketPeer(port0_, &packet, first->WlanIndex), first);
            EXPECT_EQ(RxPacketPeer(port0_, &packet, second->WlanIndex), second);
            EXPECT_EQ(RxPacketPeerByAddress(port0_, &packet, first->Addr), first);
        }
        EXPECT_EQ(watch.lookups.load(), 2u);
    }
    {
        MacTabRxSection later(adapter_);
        EXPECT_EQ(RxPacketPeerByAddress(port0_, &packet, first->Addr), first);
        EXPECT_EQ(watch.lookups.load(), 3u);
    }
    EXPECT_EQ(RxPacketPeer(port0_, &packet, first->WlanIndex), first);
    EXPECT_EQ(watch.lookups.load(), 3u) << "kept outside a section";
}

// The peer a packet carries serves the later steps of its frame in the
// section that found it, nested sections included; a frame handled again in
// a later section (held for reordering) does not take it, even when the
// packet's entry has meanwhile come to name another peer.
TEST_F(MacTabRxSections, APeerKeptWithAPacketServesOnlyTheSectionThatFoundIt) {
    MacTableEntry* first = Insert(0xB0);
    MacTableEntry* second = Insert(0xB1);
    ASSERT_NE(second, nullptr);
    RxDmaqPacket packet;
    {
        MacTabRxSection pass(adapter_);
        EXPECT_EQ(RxPacketPeer(port0_, &packet, first->WlanIndex), first);
        EXPECT_EQ(packet.RxPeer, first);
        // A stand-in for the section's own list: only the packet answers.
        packet.RxPeer = second;
        MacTabRxSection frame(adapter_);
        EXPECT_EQ(RxPacketPeer(port0_, &packet, first->WlanIndex), second);
        packet.RxPeer = first;
        EXPECT_EQ(RxPacketPeerByAddress(port0_, &packet, first->Addr), first);
        EXPECT_EQ(RxPacketPeerByAddress(port0_, &packet, second->Addr), second);
    }
    packet.RxPeer = second;
    packet.RxPeerWlanIndex = first->WlanIndex;
    packet.RxPeerPort = port0_;
    {
        MacTabRxSection later(adapter_);
        EXPECT_EQ(RxPacketPeer(port0_, &packet, first->WlanIndex), first);
    }
    packet.RxPeer = second;
    std::thread other([&] {
        MacTabRxSection elsewhere(adapter_);
        EXPECT_EQ(RxPacketPeer(port0_, &packet, first->WlanIndex), first);
    });
    other.join();
}

namespace {

constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

class MacTabRxPass : public RxPathFixture, public ::testing::WithParamInterface<uint16_t> {
  protected:
    void SetUp() override {
        RxPathFixture::SetUp();
        Start(GetParam());
    }
    std::vector<std::vector<uint8_t>> FromAp(uint32_t count) {
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t i = 0; i < count; ++i) {
            airtest::DataSpec s;
            s.da = kSta;
            s.bssid = kAp;
            s.sa = kHost;
            s.payload = airtest::Payload(100, static_cast<uint8_t>(i));
            s.seq = seq_++;
            out.push_back(airtest::DataFrame(s));
        }
        return out;
    }
    uint16_t seq_ = 1;
};

INSTANTIATE_TEST_SUITE_P(, MacTabRxPass, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

}  // namespace

// A run of frames from the access point finds its peer once per pass.
TEST_P(MacTabRxPass, ARunOfFramesFromOnePeerLooksItUpOnce) {
    KeptWatch watch;
    Hear(FromAp(16));
    EXPECT_EQ(os_.Frames().size(), 16u);
    EXPECT_EQ(watch.lookups.load(), 1u);
    Hear(FromAp(4));
    EXPECT_EQ(os_.Frames().size(), 20u);
    EXPECT_EQ(watch.lookups.load(), 2u);
    ExpectAllReturned();
}

// Link down resets the access point's entry while a receive pass that found
// it is still handling frames from it: the reset waits for the pass, whose
// frames all reach the OS; the next pass sees the reset entry.
TEST_P(MacTabRxPass, ALinkDownResetWaitsForThePassThatFoundThePeer) {
    constexpr uint32_t kFrames = 8;
    std::atomic<bool> done{false};
    bool doneInPass = true;
    std::thread remover;
    KeptWatch watch;
    watch.first = [&](AdapterContext*, MacTableEntry* peer) {
        const uint32_t epoch = MacTabRxEpoch();
        const uint8_t wlan = peer->WlanIndex;
        remover = std::thread([this, &done, wlan] {
            MacTableDeleteAndResetEntry(adapter_, port0_, wlan, kAp.data(), 0);
            done.store(true);
        });
        UntilRemovalWaitsOrEnds(epoch, done);
        doneInPass = done.load();
    };
    Hear(FromAp(kFrames));
    ASSERT_TRUE(remover.joinable());
    remover.join();
    EXPECT_FALSE(doneInPass) << "the reset did not wait for the pass";
    EXPECT_EQ(os_.Frames().size(), kFrames);
    EXPECT_EQ(Dropped(RX_DROP_SECURITY), 0u);
    const MacTableEntry& ap = adapter_->MacTab.Entries[apWlanIndex_];
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, std::memcmp(ap.Addr, zero, 6)) << "reset once the pass ended";
    // The next pass finds the reset entry: its frames no longer pass as the
    // access point's.
    Hear(FromAp(2));
    EXPECT_EQ(os_.Frames().size(), kFrames);
    ExpectAllReturned();
}
