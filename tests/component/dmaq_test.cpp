// The adapter's packet pools and queues: link checks that stop on a corrupt
// entry, the done-wait queue by MSDU id and by age, the receive-starvation
// bits, refused queue indexes, and pools that belong to one adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/ap/ap_ps.h"
#include "driver/platform/ndiscommon/dmaq_rx_batch.h"
#include "os/kernel/verifier.h"
#include "tests/support/hif_rig.h"

namespace {

class Dmaq : public HifRig {
protected:
    void SetUp() override {
        HifRig::SetUp();
        Plug(0x3A45);
        ringsBuilt_ = true;  // the pools are released with the rings
        ASSERT_EQ(TxDmaqInit(adapter_, 0, 16, TX_POOL0_BUFFER_SIZE, 64), STATUS_SUCCESS);
        ASSERT_EQ(TxDmaqInit(adapter_, 1, 8, 256, 0), STATUS_SUCCESS);
        for (uint32_t pool = 0; pool < RX_POOL_COUNT; ++pool) {
            ASSERT_EQ(RxDmaqInit(adapter_, pool, 4, 512), STATUS_SUCCESS);
        }
    }
};

TEST_F(Dmaq, ACorruptLinkStopsAtTheCheckAndIsNeverFollowed) {
    struct Case {
        const char* Name;
        void (*Corrupt)(TxDmaqPacket* p[3]);
        void (*Operate)(AdapterContext* adapter, TxDmaqPacket* extra, TxDmaqPacket* p[3]);
    };
    static DmaqLink stray;
    const Case cases[] = {
        {"tail forward link", [](TxDmaqPacket* p[3]) { p[2]->Link.Flink = &stray; },
         [](AdapterContext* a, TxDmaqPacket* extra, TxDmaqPacket*[3]) {
             TxProcqEnqueue(a, extra, 0, false);
         }},
        {"head backward link", [](TxDmaqPacket* p[3]) { p[0]->Link.Blink = &stray; },
         [](AdapterContext* a, TxDmaqPacket* extra, TxDmaqPacket*[3]) {
             TxProcqEnqueue(a, extra, 0, true);
         }},
        {"unlinked entry's neighbour", [](TxDmaqPacket* p[3]) { p[2]->Link.Blink = &stray; },
         [](AdapterContext* a, TxDmaqPacket*, TxDmaqPacket* p[3]) {
             EXPECT_EQ(TxProcqDequeueByPort(a, 0, p[1]->Port), nullptr);
         }},
        {"head taken from a broken list", [](TxDmaqPacket* p[3]) { p[1]->Link.Blink = &stray; },
         [](AdapterContext* a, TxDmaqPacket*, TxDmaqPacket*[3]) {
             EXPECT_EQ(TxProcqDequeue(a, 0), nullptr);
         }},
    };
    static PortContext port1Record;
    port1Record.PortNumber = 1;
    PortContext* port1 = &port1Record;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TxDmaqPacket* p[3];
        for (auto& packet : p) {
            packet = TxDmaqAlloc(adapter_, 0);
            ASSERT_NE(packet, nullptr);
            TxProcqEnqueue(adapter_, packet, 0, false);
        }
        p[1]->Port = port1;
        TxDmaqPacket* extra = TxDmaqAlloc(adapter_, 0);
        const DmaqLink saved[3] = {p[0]->Link, p[1]->Link, p[2]->Link};
        c.Corrupt(p);
        {
            os::VerifierCapture capture;
            c.Operate(adapter_, extra, p);
            EXPECT_TRUE(capture.Contains("corrupt list entry"));
        }
        EXPECT_EQ(TxProcqStat(adapter_, 0), 3u);
        for (int i = 0; i < 3; ++i) p[i]->Link = saved[i];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(TxProcqDequeue(adapter_, 0), p[i]);
        for (auto* packet : p) TxDmaqFree(adapter_, packet);
        TxDmaqFree(adapter_, extra);
    }
    EXPECT_EQ(TxDmaqStat(adapter_, 0), 16u);
}

TEST_F(Dmaq, DoneWaitQueueFindsPacketsByIdHeadAndAge) {
    adapter_->Registry.AgeoutMsduReport = 600;
    TxDmaqPacket* old = TxDmaqAlloc(adapter_, 0);
    TxDmaqPacket* young = TxDmaqAlloc(adapter_, 0);
    TxDmaqPacket* third = TxDmaqAlloc(adapter_, 0);
    TxDoneWaitqEnqueue(adapter_, old);
    os::Clock::Advance(2 * os::Clock::kTicksPerSecond);
    TxDoneWaitqEnqueue(adapter_, young);
    TxDoneWaitqEnqueue(adapter_, third);
    EXPECT_EQ(TxDoneWaitqDequeue(adapter_, third->MsduId), third);  // not at the head
    EXPECT_EQ(TxDoneWaitqDequeue(adapter_, 0x1234), nullptr);
    // 599 seconds for the oldest: nothing ages out, the sweep time is kept.
    os::Clock::Advance(597 * os::Clock::kTicksPerSecond);
    EXPECT_EQ(TxDoneWaitqDequeue(adapter_, TX_DONE_ID_AGEOUT), nullptr);
    EXPECT_EQ(Hif()->Dmaq.LastAgeoutSweep.load(), os::Clock::SystemTime());
    // 601 seconds: the oldest goes, the younger one (599 s) stays.
    os::Clock::Advance(2 * os::Clock::kTicksPerSecond);
    TxDmaqPacket* aged = TxDoneWaitqDequeue(adapter_, TX_DONE_ID_AGEOUT);
    EXPECT_EQ(aged, old);
    EXPECT_EQ(aged->EnqueueTime, 0);
    EXPECT_EQ(TxDoneWaitqDequeue(adapter_, TX_DONE_ID_AGEOUT), nullptr);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 1u);
    EXPECT_EQ(TxDoneWaitqDequeue(adapter_, TX_DONE_ID_HEAD), young);
    EXPECT_EQ(TxDoneWaitqDequeue(adapter_, TX_DONE_ID_HEAD), nullptr);
    for (auto* p : {old, young, third}) TxDmaqFree(adapter_, p);
}

TEST_F(Dmaq, StarvationBitsFollowTheirOwnPoolOnly) {
    RxDmaqPacket* taken[4];
    for (auto& p : taken) p = RxDmaqAlloc(adapter_, 1);
    EXPECT_EQ(RxDmaqAlloc(adapter_, 1), nullptr);
    EXPECT_EQ(Hif()->Dmaq.RxStarvation.load(), 0x2u);
    EXPECT_EQ(Hif()->Dmaq.RxStarvationCount.load(), 0x10000u);
    Hif()->Dmaq.RxStarvation.fetch_or(0x5);
    taken[0]->Tid = 3;
    RxDmaqFree(adapter_, taken[0]);
    EXPECT_EQ(Hif()->Dmaq.RxStarvation.load(), 0x5u);
    EXPECT_EQ(taken[0]->Tid, RX_PKT_TID_FREE);
    for (int i = 1; i < 4; ++i) RxDmaqFree(adapter_, taken[i]);
    // The packet given back last goes out first.
    EXPECT_EQ(RxDmaqAlloc(adapter_, 1), taken[3]);
    RxDmaqFree(adapter_, taken[3]);
}

// A receive pass moves packets a run at a time: a run asked of a pool that
// holds fewer gives what is there and marks the pool starved once; the
// processing queue keeps a run's order and gives back no more than asked.
TEST_F(Dmaq, ReceiveRunsKeepOrderAndMarkAShortPoolOnce) {
    RxDmaqPacket* run[6] = {};
    EXPECT_EQ(RxDmaqAllocRun(adapter_, 2, run, 3), 3u);
    EXPECT_EQ(Hif()->Dmaq.RxStarvation.load(), 0u);
    EXPECT_EQ(RxDmaqAllocRun(adapter_, 2, run + 3, 3), 1u);
    EXPECT_EQ(Hif()->Dmaq.RxStarvation.load(), 0x4u);
    EXPECT_EQ(Hif()->Dmaq.RxStarvationCount.load(), 0x10000u);
    EXPECT_EQ(RxDmaqAllocRun(adapter_, RX_POOL_COUNT, run, 1), 0u);

    RxProcqEnqueueRun(adapter_, run, 4, 2);
    ASSERT_EQ(RxProcqStat(adapter_, 2), 4u);
    RxDmaqPacket* out[6] = {};
    EXPECT_EQ(RxProcqDequeueRun(adapter_, 2, out, 3), 3u);
    EXPECT_EQ(RxProcqDequeueRun(adapter_, 2, out + 3, 3), 1u);
    EXPECT_EQ(RxProcqDequeueRun(adapter_, 2, out + 4, 2), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], run[i]) << i;
    for (int i = 0; i < 4; ++i) RxDmaqFree(adapter_, out[i]);
    EXPECT_EQ(RxDmaqStat(adapter_, 2), 4u);
    EXPECT_EQ(Hif()->Dmaq.RxStarvation.load(), 0u);
}

// A receive pool hands out its free packets newest first, so that a ring
// refill takes the packets given back last; a run given back goes in its
// order, and the packet given back last is the next one out.
TEST_F(Dmaq, ReceivePoolRunsHandOutTheNewestFirst) {
    RxDmaqPacket* first[3] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 1, first, 3), 3u);
    RxDmaqPacket* last = RxDmaqAlloc(adapter_, 1);
    ASSERT_NE(last, nullptr);
    for (RxDmaqPacket* p : first) p->ReceivedBytes = 100;
    RxDmaqFreeRun(adapter_, first, 3);
    EXPECT_EQ(first[0]->ReceivedBytes, 0u) << "a packet given back is reset";
    RxDmaqFree(adapter_, last);
    RxDmaqPacket* all[4] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 1, all, 4), 4u);
    EXPECT_EQ(all[0], last);
    EXPECT_EQ(all[1], first[2]);
    EXPECT_EQ(all[2], first[1]);
    EXPECT_EQ(all[3], first[0]);
    RxDmaqFreeRun(adapter_, all, 4);
    EXPECT_EQ(RxDmaqAlloc(adapter_, 1), all[3]);
    RxDmaqFree(adapter_, all[3]);
    RxDmaqPacket* again[4] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 1, again, 4), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(again[i], all[3 - i]) << i;
    // A partial run leaves the oldest free for the next run.
    RxDmaqFreeRun(adapter_, again, 4);
    RxDmaqPacket* two[2] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 1, two, 2), 2u);
    EXPECT_EQ(two[0], again[3]);
    EXPECT_EQ(two[1], again[2]);
    RxDmaqFreeRun(adapter_, two, 2);
    EXPECT_EQ(RxDmaqStat(adapter_, 1), 4u);
}

// Page-sized receive buffers of one block each keep their whole size to
// themselves, at the bus address the device is given for them, and do not
// all start on the same cache sets.
TEST_F(Dmaq, PageSizedReceiveBuffersKeepTheirSizeAndStartOnDifferentLines) {
    RxDmaqDeinit(adapter_);
    ASSERT_EQ(RxDmaqInit(adapter_, 0, 16, 4096), STATUS_SUCCESS);
    RxDmaqPacket* all[16] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 0, all, 16), 16u);
    std::sort(std::begin(all), std::end(all),
              [](const RxDmaqPacket* a, const RxDmaqPacket* b) { return a->DmaBuffer < b->DmaBuffer; });
    std::vector<uintptr_t> startLines;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(all[i]->DmaBufferSize, 4096u);
        const auto at = reinterpret_cast<uintptr_t>(all[i]->DmaBuffer);
        startLines.push_back(at % 4096 / 64);
        if (i == 0) continue;
        const auto before = reinterpret_cast<uintptr_t>(all[i - 1]->DmaBuffer);
        EXPECT_GE(at - before, 4096u) << "buffer " << i << " overlaps the one before";
        EXPECT_EQ(all[i]->DmaBufferBus - all[i - 1]->DmaBufferBus, at - before)
            << "buffer " << i << ": the device would write elsewhere than the driver reads";
    }
    std::sort(startLines.begin(), startLines.end());
    EXPECT_EQ(std::unique(startLines.begin(), startLines.end()), startLines.end());
    // Every byte of each buffer is the driver's to use.
    for (RxDmaqPacket* p : all) std::memset(p->DmaBuffer, 0xA5, p->DmaBufferSize);
    RxDmaqFreeRun(adapter_, all, 16);
}

// One run given back may hold packets of several pools: each goes to its
// own pool, lifts only that pool's starvation mark, and a packet given back
// to a pool whose packets are all free already is not kept a second time
// (the ring has no slot for it, and a second copy would be handed out twice).
TEST_F(Dmaq, ARunGivenBackFindsEachPoolAndNoPacketTwice) {
    RxDmaqPacket* one[4] = {};
    RxDmaqPacket* two[4] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 1, one, 4), 4u);
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 2, two, 4), 4u);
    EXPECT_EQ(RxDmaqAlloc(adapter_, 1), nullptr);
    EXPECT_EQ(RxDmaqAlloc(adapter_, 2), nullptr);
    ASSERT_EQ(Hif()->Dmaq.RxStarvation.load(), 0x6u);
    RxDmaqPacket* mixed[5] = {one[0], one[1], two[0], one[2], nullptr};
    RxDmaqFreeRun(adapter_, mixed, 5);
    EXPECT_EQ(RxDmaqStat(adapter_, 1), 3u);
    EXPECT_EQ(RxDmaqStat(adapter_, 2), 1u);
    EXPECT_EQ(Hif()->Dmaq.RxStarvation.load(), 0x0u);
    RxDmaqFreeRun(adapter_, one + 3, 1);
    RxDmaqFreeRun(adapter_, two + 1, 3);
    EXPECT_EQ(RxDmaqStat(adapter_, 1), 4u);
    RxDmaqFree(adapter_, one[0]);
    RxDmaqFreeRun(adapter_, two, 1);
    EXPECT_EQ(RxDmaqStat(adapter_, 1), 4u);
    EXPECT_EQ(RxDmaqStat(adapter_, 2), 4u);
    RxDmaqPacket* out[5] = {};
    EXPECT_EQ(RxDmaqAllocRun(adapter_, 1, out, 5), 4u);
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) EXPECT_NE(out[i], out[j]);
    }
    RxDmaqFreeRun(adapter_, out, 4);
    // Given back twice while the pool still has room: kept once.
    RxDmaqPacket* a = RxDmaqAlloc(adapter_, 1);
    RxDmaqPacket* b = RxDmaqAlloc(adapter_, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    RxDmaqFree(adapter_, a);
    RxDmaqFree(adapter_, a);
    RxDmaqFreeRun(adapter_, &a, 1);
    EXPECT_EQ(RxDmaqStat(adapter_, 1), 3u);
    RxDmaqPacket* rest[4] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 1, rest, 4), 3u);
    rest[3] = b;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) EXPECT_NE(rest[i], rest[j]);
    }
    RxDmaqFreeRun(adapter_, rest, 4);
    EXPECT_EQ(RxDmaqStat(adapter_, 1), 4u);
}

// A run taken from a queue with a broken link stops at the first entry a
// single take could not unlink either: the entries before it leave, the
// rest stay in order and counted, and the break is reported.
TEST_F(Dmaq, ARunStopsWhereASingleTakeWouldAndKeepsTheRest) {
    static DmaqLink stray;
    RxDmaqPacket* run[4] = {};
    ASSERT_EQ(RxDmaqAllocRun(adapter_, 2, run, 4), 4u);
    RxProcqEnqueueRun(adapter_, run, 4, 2);
    const DmaqLink saved = run[2]->Link;
    run[2]->Link.Blink = &stray;  // run[1] cannot be unlinked: its successor disowns it
    RxDmaqPacket* out[4] = {};
    {
        os::VerifierCapture capture;
        EXPECT_EQ(RxProcqDequeueRun(adapter_, 2, out, 4), 1u);
        EXPECT_TRUE(capture.Contains("corrupt list entry"));
    }
    EXPECT_EQ(out[0], run[0]);
    EXPECT_EQ(run[0]->Link.Flink, nullptr);
    EXPECT_EQ(RxProcqStat(adapter_, 2), 3u);
    run[2]->Link = saved;
    EXPECT_EQ(RxProcqDequeueRun(adapter_, 2, out + 1, 4), 3u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], run[i]) << i;
    EXPECT_EQ(RxProcqStat(adapter_, 2), 0u);
    for (RxDmaqPacket* packet : out) RxDmaqFree(adapter_, packet);
    EXPECT_EQ(RxDmaqStat(adapter_, 2), 4u);
}

// The pool hands out the packets freed last first, so that the next frame
// finds its packet still warm; a run goes back in its own order.
// A packet's MSDU id is its slot in the pool: a freed packet goes to the
// back, so its id is used again only after every other packet of the pool
// was. A late or repeated report from the device for a completed frame then
// finds no packet waiting under that id instead of completing the next frame
// early, while the device still reads it.
TEST_F(Dmaq, AFreedPacketsIdComesBackOnlyAfterTheRestOfThePool) {
    TxDmaqPacket* a = TxDmaqAlloc(adapter_, 0);
    ASSERT_NE(a, nullptr);
    TxDmaqFree(adapter_, a);
    TxDmaqPacket* rest[15] = {};
    ASSERT_EQ(TxDmaqAllocRun(adapter_, 0, rest, 15), 15u);
    for (TxDmaqPacket* p : rest) EXPECT_NE(p, a);
    EXPECT_EQ(TxDmaqAlloc(adapter_, 0), a);
    TxDmaqFreeRun(adapter_, rest, 15);
    TxDmaqPacket* again[15] = {};
    ASSERT_EQ(TxDmaqAllocRun(adapter_, 0, again, 15), 15u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(again[i], rest[i]) << i;
    TxDmaqFreeRun(adapter_, again, 15);
    TxDmaqFree(adapter_, a);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), 16u);
}

// A transmit packet given back twice (alone or inside a run) is kept once:
// the pool never hands one packet, and so one MSDU id, to two frames.
TEST_F(Dmaq, ATransmitPacketGivenBackTwiceIsKeptOnce) {
    const uint32_t total = TxDmaqStat(adapter_, 0);
    TxDmaqPacket* a = TxDmaqAlloc(adapter_, 0);
    TxDmaqPacket* b = TxDmaqAlloc(adapter_, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    TxDmaqFree(adapter_, a);
    TxDmaqFree(adapter_, a);
    TxDmaqPacket* run[2] = {b, b};
    TxDmaqFreeRun(adapter_, run, 2);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), total);
    std::vector<TxDmaqPacket*> out(total + 1);
    ASSERT_EQ(TxDmaqAllocRun(adapter_, 0, out.data(), total + 1), total);
    std::sort(out.begin(), out.begin() + total);
    EXPECT_EQ(std::adjacent_find(out.begin(), out.begin() + total), out.begin() + total);
    TxDmaqFreeRun(adapter_, out.data(), total);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), total);
}

TEST_F(Dmaq, QueueIndexesOutOfRangeDoNothing) {
    TxDmaqPacket* p = TxDmaqAlloc(adapter_, 0);
    TxBmcPsqEnqueue(adapter_, p, TX_BMC_PSQ_COUNT);
    TxUcPsqEnqueue(adapter_, p, TX_UC_PSQ_COUNT);
    TxProcqEnqueue(adapter_, p, TX_PROCQ_COUNT, false);
    EXPECT_EQ(p->Link.Flink, nullptr);
    EXPECT_EQ(TxBmcPsqDequeue(adapter_, TX_BMC_PSQ_COUNT), nullptr);
    EXPECT_EQ(TxDmaqAlloc(adapter_, 2), nullptr);
    EXPECT_EQ(RxDmaqAlloc(adapter_, 3), nullptr);
    EXPECT_EQ(RxReorderqStat(adapter_, 64), 0u);
    // A pool that still holds packets is not built again.
    EXPECT_EQ(TxDmaqInit(adapter_, 1, 8, 256, 0), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(TxDmaqStat(adapter_, 1), 8u);
    TxDmaqFree(adapter_, p);
}

TEST_F(Dmaq, SearchesMatchReceiverAddressAndPortAndDmaBuffer) {
    uint8_t header[24] = {};
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    std::memcpy(header + 4, mac, 6);
    TxDmaqPacket* a = TxDmaqAlloc(adapter_, 0);
    TxDmaqPacket* b = TxDmaqAlloc(adapter_, 0);
    b->Header = header;
    b->MappedLength = sizeof(header);
    TxUcPsqEnqueue(adapter_, a, 7);
    TxUcPsqEnqueue(adapter_, b, 7);
    EXPECT_EQ(TxUcPsqDequeueByAddr(adapter_, 7, mac), b);
    EXPECT_EQ(TxUcPsqDequeue(adapter_, 7), a);
    TxDmaqPacket* c1 = TxDmaqAlloc(adapter_, 1);
    TxDmaqPacket* c2 = TxDmaqAlloc(adapter_, 1);
    TxDWaitqEnqueue(adapter_, c1);
    TxDWaitqEnqueue(adapter_, c2);
    EXPECT_EQ(TxDWaitqDequeue(adapter_, c2->DmaBuffer), c2);
    EXPECT_EQ(TxDWaitqDequeue(adapter_, nullptr), c1);
    for (auto* p : {a, b, c1, c2}) TxDmaqFree(adapter_, p);
}

TEST_F(Dmaq, EachAdapterHasItsOwnPoolsAndMsduIds) {
    // A second adapter record on its own PCI function.
    os::PciFunction function;
    sim::Device device(function, *sim::FindChipModel(0x3A41), sim::DeviceOptions{false});
    uint8_t token = 0;
    NdisBindPciFunction(&token, &function);
    auto second = std::make_unique<AdapterContext>();
    auto hif = std::make_unique<HifPciContext>();
    second->MiniportAdapterHandle = &token;
    second->HifPciContext = hif.get();
    hif->Adapter = second.get();
    ASSERT_EQ(TxDmaqInit(second.get(), 1, 4, 256, 0), STATUS_SUCCESS);
    TxDmaqPacket* mine = TxDmaqAlloc(adapter_, 1);
    TxDmaqPacket* theirs = TxDmaqAlloc(second.get(), 1);
    EXPECT_EQ(mine->MsduId, theirs->MsduId);  // ids are per adapter
    EXPECT_NE(mine, theirs);
    TxDoneWaitqEnqueue(adapter_, mine);
    EXPECT_EQ(TxDoneWaitqTotal(second.get()), 0u);
    EXPECT_EQ(TxDoneWaitqDequeue(adapter_, mine->MsduId), mine);
    EXPECT_EQ(TxDmaqStat(adapter_, 1), 7u);
    EXPECT_EQ(TxDmaqStat(second.get(), 1), 3u);
    TxDmaqFree(second.get(), theirs);
    TxDmaqFree(adapter_, mine);
    TxDmaqDeinit(second.get());
    EXPECT_EQ(function.Dma().LiveBufferCount(), 0u);
    NdisUnbindPciFunction(&token);
}

// An adapter whose transmit pools were never built: its queues have no
// links yet, and the searches and takes of them (a group owner's stop
// clears its clients' power-save queues) find nothing.
TEST(DmaqNeverBuilt, SearchesAndTakesFindNothing) {
    auto adapterRecord = std::make_unique<AdapterContext>();
    auto hif = std::make_unique<HifPciContext>();
    AdapterContext& adapter = *adapterRecord;
    adapter.HifPciContext = hif.get();
    auto port = std::make_unique<PortContext>();
    port->Adapter = &adapter;
    DmaqQueue& q = hif->Dmaq.TxUcPsq[0];
    ASSERT_EQ(q.Head.Flink, nullptr);
    bool asked = false;
    EXPECT_EQ(DmaqRemoveFirst(&q, [&](DmaqLink*) { return asked = true; }), nullptr);
    EXPECT_FALSE(asked);
    EXPECT_EQ(DmaqRemoveHead(&q), nullptr);
    EXPECT_EQ(TxUcPsqDequeueByPort(&adapter, 0, port.get()), nullptr);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(TxUcPsqDequeueByAddr(&adapter, 0, mac), nullptr);
    APCleanUcPsqByPort(&adapter, 0, port.get());
}

}  // namespace
