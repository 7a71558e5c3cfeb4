// The transmit data path end to end over the simulated adapter: frames from
// the OS reach the air as QoS data with their TID, addresses and per-TID
// sequence numbers, and each is completed to the OS exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "os/ndis/nbl.h"
#include "tests/support/tx_datapath_fixture.h"
#include "tests/support/tool_check.h"
#include "qvo_paths.h"

namespace {

constexpr uint16_t kOlderChip = 0x3A41;
constexpr uint16_t kKestrel = 0x3A45;

class TxDataPath : public TxDataPathFixture, public ::testing::WithParamInterface<uint16_t> {};

INSTANTIATE_TEST_SUITE_P(, TxDataPath, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });


}  // namespace

// Mixed TIDs and sizes: every frame once on the air as QoS data with its
// TID, the AP as receiver and per-TID sequence numbers from 0; every frame
// completed once with success; tshark reads the capture the same way.
TEST_P(TxDataPath, FramesReachTheAirOnceAndCompleteOnce) {
    Open(GetParam());
    constexpr size_t kFrames = 2000;
    std::mt19937 rng(7);
    std::vector<NET_BUFFER_LIST*> frames;
    std::vector<uint8_t> tids;
    for (size_t i = 0; i < kFrames; ++i) {
        const uint8_t tid = static_cast<uint8_t>(rng() % 8);
        const size_t size = 64 + rng() % (1500 - 64 + 1);
        frames.push_back(Frame(size, tid));
        tids.push_back(tid);
        dp_->Queue(0, frames.back());
    }
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == kFrames; }))
        << dp_->CompletedFrames() << " of " << kFrames << " completed, " << radio_->SentCount()
        << " sent, paused " << dp_->Paused() << " (" << dp_->PauseCount() << "), credit "
        << dp_->LastDequeueCredit() << ", queued " << dp_->Queued(0) << ", NDIS state "
        << adapter_->NdisState << ", ring 2 taken " << adapter_->HifPciContext->RxTakenCount[2]
        << ", reports " << radio_->ReportsSent() << ", ids done "
        << adapter_->HifPciContext->MsduReportCompleted << ", unknown "
        << adapter_->HifPciContext->MsduReportUnknownIds << ", faults "
        << adapter_->HifPciContext->DeviceFaultCount << ", unhandled 6: "
        << adapter_->HifPciContext->RxUnhandledByType[6] << ", dropped "
        << adapter_->HifPciContext->RxDroppedCount << ", device pending hw1 "
        << slot_->Dev().PendingRx(1) << " hw4 " << slot_->Dev().PendingRx(4) << ", ring 2 size "
        << adapter_->HifPciContext->RxRing[2].Size;
    EXPECT_EQ(dp_->DoubleCompletions(), 0u);
    EXPECT_EQ(dp_->FailedFrames(), 0u);
    for (NET_BUFFER_LIST* f : frames) EXPECT_EQ(dp_->Completions(f), 1u);

    const std::vector<sim::AirFrame> heard = ap_.Heard();
    ASSERT_EQ(heard.size(), kFrames);
    std::map<uint8_t, uint16_t> nextSeq;
    std::map<uint8_t, size_t> perTid;
    for (const sim::AirFrame& f : heard) {
        ASSERT_GE(f.mpdu.size(), 26u);
        EXPECT_EQ(f.mpdu[0], 0x88);  // QoS data
        EXPECT_EQ(0, std::memcmp(&f.mpdu[4], kTestBssid, 6));
        EXPECT_EQ(0, std::memcmp(&f.mpdu[10], port_->MacAddress, 6));
        EXPECT_EQ(0, std::memcmp(&f.mpdu[16], kTestDestination, 6));
        const uint8_t tid = f.mpdu[24] & 0x0F;
        const uint16_t seq = static_cast<uint16_t>((f.mpdu[22] | f.mpdu[23] << 8) >> 4);
        EXPECT_EQ(seq, nextSeq[tid]++) << "TID " << int{tid};
        ++perTid[tid];
    }
    std::map<uint8_t, size_t> expected;
    for (uint8_t t : tids) ++expected[t];
    EXPECT_EQ(perTid, expected);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), 16376u);

    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark absent";
    const std::filesystem::path pcap =
        std::filesystem::temp_directory_path() /
        ("qvo_tx_" + std::to_string(GetParam()) + "_" + std::to_string(::getpid()) + ".pcap");
    ASSERT_TRUE(air_.WritePcap(pcap.string()));
    const std::string out = toolrun::Output("tshark -n -r '" + pcap.string() +
                                "' -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.qos.tid "
                                "-e wlan.seq -e _ws.malformed");
    std::filesystem::remove(pcap);
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, heard.size()) << line;
        const sim::AirFrame& f = heard[i++];
        const unsigned tid = f.mpdu[24] & 0x0F;
        const unsigned seq = (f.mpdu[22] | f.mpdu[23] << 8) >> 4;
        char expect[64];
        std::snprintf(expect, sizeof(expect), "0x0028,%u,%u,", tid, seq);
        EXPECT_EQ(line, expect);
    }
    EXPECT_EQ(i, heard.size());
}


// The peer's count of frames on the rings follows the frames: each frame
// sent counts while its report is held back, and each report takes its
// frame off the count again, down to none once every frame completed.
TEST_P(TxDataPath, PeerPendingCountFallsBackAsReportsComplete) {
    Open(GetParam());
    constexpr size_t kFrames = 24;
    auto pending = [&] {
        return std::atomic_ref<uint32_t>(peer_->TxPendingCount).load();
    };
    radio_->HoldReports(true);
    for (size_t i = 0; i < kFrames; ++i) dp_->Queue(0, Frame(200, static_cast<uint8_t>(i % 4)));
    ASSERT_TRUE(PumpUntil([&] { return radio_->SentCount() == kFrames; }));
    EXPECT_EQ(pending(), kFrames);
    radio_->HoldReports(false);
    radio_->FlushReports();
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == kFrames; }));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(dp_->DoubleCompletions(), 0u);
}

namespace {

std::vector<uint8_t> Body(const std::vector<uint8_t>& mpdu, size_t header) {
    return std::vector<uint8_t>(mpdu.begin() + static_cast<long>(header), mpdu.end());
}

struct LayoutCase {
    const char* name;
    std::vector<uint32_t> pieces;  // memory descriptor sizes
    uint32_t offset;
    uint32_t sgSplit;  // 0: one element per descriptor
    bool sent;
};

class TxFrameLayout : public TxDataPathFixture,
                      public ::testing::WithParamInterface<std::tuple<uint16_t, LayoutCase>> {
protected:
    uint16_t Chip() const { return std::get<0>(GetParam()); }
};

}  // namespace

// Frames over two and three buffers, and over several scatter-gather
// elements, go out whole; a frame the pointer block cannot describe is
// completed with a failure and never reaches the air.
TEST_P(TxFrameLayout, SentWholeOrFailed) {
    const LayoutCase& c = std::get<1>(TxFrameLayout::GetParam());
    Open(Chip());
    os::ndis::SetSgElementSplit(c.sgSplit);
    const std::vector<uint8_t> bytes = DataFrameToAp(port_->MacAddress, 0x0800, 1400);
    NET_BUFFER_LIST* frame = dp_->BuildFrame(bytes, 3, c.pieces, c.offset);
    dp_->Queue(0, frame);
    const bool done = PumpUntil([&] { return dp_->Completions(frame) != 0; });
    os::ndis::SetSgElementSplit(0);
    ASSERT_TRUE(done);
    EXPECT_EQ(dp_->Completions(frame), 1u);
    EXPECT_EQ(dp_->CompletionStatus(frame) == STATUS_SUCCESS, c.sent);
    const std::vector<sim::AirFrame> heard = ap_.Heard();
    ASSERT_EQ(heard.size(), c.sent ? 1u : 0u);
    if (c.sent) {
        EXPECT_EQ(Body(heard[0].mpdu, 26), Body(bytes, 24));
    }
    EXPECT_EQ(slot_->Dev().HostMemory().LiveMappingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , TxFrameLayout,
    ::testing::Combine(
        ::testing::Values(uint16_t{0x3A41}, uint16_t{0x3A45}),
        ::testing::Values(LayoutCase{"OneBuffer", {}, 0, 0, true},
                          LayoutCase{"TwoBuffers", {40}, 0, 0, true},
                          LayoutCase{"ThreeBuffers", {30, 500}, 0, 0, true},
                          LayoutCase{"HeadroomInFirstBuffer", {60}, 6, 0, true},
                          LayoutCase{"ThreeElementsOfOneBuffer", {}, 0, 512, true},
                          LayoutCase{"FourBuffersFail", {30, 100, 100}, 0, 0, false},
                          LayoutCase{"HeaderSplitFails", {10}, 0, 0, false})),
    [](const auto& info) {
        return std::string(sim::FindChipModel(std::get<0>(info.param))->name) +
               std::get<1>(info.param).name;
    });

// MSDU lengths at the limits: 24 and 2347 bytes fail, 25 and 2346 go out.
TEST_P(TxDataPath, LengthLimits) {
    Open(GetParam());
    struct Case {
        size_t size;
        bool sent;
    };
    const Case cases[] = {{24, false}, {25, true}, {2346, true}, {2347, false}};
    std::vector<NET_BUFFER_LIST*> frames;
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = DataFrameToAp(port_->MacAddress, 0x0800, 64);
        bytes.resize(c.size, 0x5A);
        frames.push_back(dp_->BuildFrame(bytes, 0));
        dp_->Queue(0, frames.back());
    }
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == frames.size(); }));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(cases[i].size);
        EXPECT_EQ(dp_->Completions(frames[i]), 1u);
        EXPECT_EQ(dp_->CompletionStatus(frames[i]) == STATUS_SUCCESS, cases[i].sent);
    }
    EXPECT_EQ(ap_.HeardCount(), 2u);
}

// Below 1,024 free packets the OS gets no credit and is paused; the next
// transmit-done report that leaves 1,024 free restarts it.
TEST_P(TxDataPath, PausedBelow1024FreePacketsAndRestarted) {
    Open(GetParam());
    radio_->HoldReports(true);
    NET_BUFFER_LIST* first = Frame(200, 0);
    dp_->Queue(0, first);
    ASSERT_TRUE(PumpUntil([&] { return radio_->SentCount() == 1; }));
    std::vector<TxDmaqPacket*> taken;
    while (TxDmaqStat(adapter_, 0) > 1023) taken.push_back(TxDmaqAlloc(adapter_, 0));
    std::vector<NET_BUFFER_LIST*> rest;
    for (int i = 0; i < 10; ++i) {
        rest.push_back(Frame(300, 0));
        dp_->Queue(0, rest.back());
    }
    ASSERT_TRUE(dp_->Notify(0));
    EXPECT_EQ(dp_->LastDequeueCredit(), 0u);
    EXPECT_TRUE(dp_->Paused());
    EXPECT_EQ(adapter_->TxPathContext->TxPauseState.load(), TX_PAUSE_NO_CREDIT);
    EXPECT_FALSE(dp_->Notify(0));  // a paused OS does not send
    for (TxDmaqPacket* p : taken) TxDmaqFree(adapter_, p);
    radio_->HoldReports(false);
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == 11; }));
    EXPECT_FALSE(dp_->Paused());
    EXPECT_GE(dp_->RestartCount(), 1u);
    EXPECT_EQ(dp_->FailedFrames(), 0u);
    EXPECT_EQ(dp_->DoubleCompletions(), 0u);
}

// A flood at a device that reports nothing: every frame still leaves, none
// is completed until the reports come, then each exactly once.
TEST_P(TxDataPath, FloodAtStalledDeviceLosesNothing) {
    Open(GetParam());
    radio_->HoldReports(true);
    constexpr size_t kFrames = 3000;
    for (size_t i = 0; i < kFrames; ++i) dp_->Queue(0, Frame(100 + i % 900, i % 8));
    // Everything the OS had is taken; without reports nothing completes.
    ASSERT_TRUE(PumpUntil([&] { return dp_->Queued(0) == 0; }));
    ASSERT_TRUE(PumpUntil([&] {
        return slot_->Dev().WaitIdle() && radio_->SentCount() != 0 &&
               TxDoneWaitqTotal(adapter_) == radio_->SentCount();
    }));
    EXPECT_EQ(dp_->CompletedFrames(), 0u);
    radio_->HoldReports(false);
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == kFrames; }));
    EXPECT_EQ(dp_->DoubleCompletions(), 0u);
    EXPECT_EQ(dp_->FailedFrames(), 0u);
    EXPECT_EQ(ap_.HeardCount(), kFrames);
}

// System error recovery hands the frames waiting for their reports back
// to the port; the after-recovery send sends them again and each completes
// once. A frame that cannot be sent again fails rather than being lost.
TEST_P(TxDataPath, RecoveryRequeuesAndCompletesEveryFrame) {
    Open(GetParam());
    radio_->HoldReports(true);
    std::vector<NET_BUFFER_LIST*> frames;
    for (int i = 0; i < 50; ++i) {
        frames.push_back(Frame(400, i % 4));
        dp_->Queue(0, frames.back());
    }
    ASSERT_TRUE(PumpUntil([&] { return radio_->SentCount() == 50; }));
    radio_->DropHeldReports();  // the chip reset loses them
    frames[7]->Flags = 0;
    TxDoneWaitQTailToTxProcessQHead(adapter_);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 0u);
    EXPECT_EQ(dp_->CompletedFrames(), 1u);
    EXPECT_EQ(dp_->CompletionStatus(frames[7]), STATUS_UNSUCCESSFUL);
    radio_->HoldReports(false);
    ASSERT_EQ(WdiSendDataAfterSERProcess(adapter_), STATUS_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == 50; }));
    EXPECT_EQ(dp_->DoubleCompletions(), 0u);
    EXPECT_EQ(dp_->FailedFrames(), 1u);
    EXPECT_EQ(ap_.HeardCount(), 99u);
}

// Dropping what is pending for a peer fails exactly the frames to that
// peer, dropping by port the port's: frames the device was given are
// completed when it reports them (it may still read them before), each
// once, those dropped with a failure.
TEST_P(TxDataPath, DropPendingByPeerAndByPort) {
    Open(GetParam());
    radio_->HoldReports(true);
    static constexpr uint8_t kOther[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    std::vector<NET_BUFFER_LIST*> toAp;
    std::vector<NET_BUFFER_LIST*> toOther;
    for (int i = 0; i < 20; ++i) {
        toAp.push_back(Frame(300, 0));
        dp_->Queue(0, toAp.back());
        std::vector<uint8_t> bytes = DataFrameToAp(port_->MacAddress, 0x0800, 300);
        std::memcpy(&bytes[4], kOther, 6);
        toOther.push_back(dp_->BuildFrame(bytes, 0));
        dp_->Queue(0, toOther.back());
    }
    ASSERT_TRUE(PumpUntil([&] { return radio_->SentCount() == 40; }));
    PlatformIndicateTxAbortPendingPacketsByPeerAddr(adapter_, 0, kOther);
    EXPECT_EQ(dp_->CompletedFrames(), 0u);
    radio_->HoldReports(false);
    radio_->FlushReports();
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == 40; }));
    for (NET_BUFFER_LIST* f : toOther) {
        EXPECT_EQ(dp_->Completions(f), 1u);
        EXPECT_EQ(dp_->CompletionStatus(f), STATUS_UNSUCCESSFUL);
    }
    for (NET_BUFFER_LIST* f : toAp) {
        EXPECT_EQ(dp_->Completions(f), 1u);
        EXPECT_EQ(dp_->CompletionStatus(f), STATUS_SUCCESS);
    }

    radio_->HoldReports(true);
    std::vector<NET_BUFFER_LIST*> late;
    for (int i = 0; i < 10; ++i) {
        late.push_back(Frame(300, 0));
        dp_->Queue(0, late.back());
    }
    ASSERT_TRUE(PumpUntil([&] { return radio_->SentCount() == 50; }));
    NDIS_STATUS status = STATUS_PENDING;
    dp_->Handlers().TxAbort(dp_->TalContext(), 0, 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(dp_->CompletedFrames(), 40u);
    radio_->HoldReports(false);
    radio_->FlushReports();
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == 50; }));
    for (NET_BUFFER_LIST* f : late) EXPECT_EQ(dp_->CompletionStatus(f), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dp_->FailedFrames(), 30u);
    EXPECT_EQ(dp_->DoubleCompletions(), 0u);
    EXPECT_EQ(adapter_->HifPciContext->MsduReportUnknownIds.load(), 0u);
}

// A reset of the device: what it was given before fails while it may still
// read it (completed on its report, none came), and completes once, with
// failure, after its rings were set up anew; a report that turns up late
// completes nothing twice.
TEST_P(TxDataPath, FramesTheDeviceNeverReportsCompleteOnceAfterItsRingsAreReset) {
    Open(GetParam());
    radio_->HoldReports(true);
    std::vector<NET_BUFFER_LIST*> frames;
    for (int i = 0; i < 20; ++i) {
        frames.push_back(Frame(300, i % 4));
        dp_->Queue(0, frames.back());
    }
    ASSERT_TRUE(PumpUntil([&] { return radio_->SentCount() == 20; }));
    PlatformIndicateTxAbortPendingPacketsByPort(adapter_, 0);
    EXPECT_EQ(dp_->CompletedFrames(), 0u) << "completed while the device may read them";
    radio_->DropHeldReports();  // the reset loses them
    ASSERT_EQ(NdisCommonHifStartTxRx(adapter_), STATUS_SUCCESS);
    PlatformIndicateTxAbortUnreportedPackets(adapter_);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 0u);
    EXPECT_EQ(dp_->CompletedFrames(), 20u);
    for (NET_BUFFER_LIST* f : frames) {
        EXPECT_EQ(dp_->Completions(f), 1u);
        EXPECT_EQ(dp_->CompletionStatus(f), STATUS_UNSUCCESSFUL);
    }
    radio_->HoldReports(false);
    radio_->FlushReports();
    ASSERT_TRUE(PumpUntil([&] { return slot_->Dev().WaitIdle(); }));
    EXPECT_EQ(dp_->DoubleCompletions(), 0u);
}

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string MacText(const uint8_t* a) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
                  a[4], a[5]);
    return text;
}

}  // namespace

// Frames built by scapy get their tags: DHCP to a group, ARP and EAPOL go at
// the basic rate, an ICMP echo request is tagged (the older descriptor
// carries it), an RTP stream is followed; a plain UDP frame gets none. What
// the device decoded from each descriptor shows it.
TEST_P(TxDataPath, ClassifiedFramesCarryTheirTags) {
    if (std::system("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "scapy absent";
    }
    Open(GetParam());
    adapter_->TxPathContext->RtpPort.store(5004);
    const std::string script = std::string(QVO_TEST_DATA_DIR) + "/../tools/make_tx_frames.py";
    std::istringstream lines(toolrun::Output("/usr/bin/python3 '" + script + "' " +
                                             MacText(kTestBssid) + " " +
                                             MacText(port_->MacAddress)));
    struct Expect {
        bool basicRate;
        bool echo;
    };
    const std::map<std::string, Expect> expected = {
        {"dhcp", {true, false}}, {"arp", {true, false}}, {"eapol", {true, false}},
        {"icmp", {false, true}}, {"rtp", {false, false}}, {"udp", {false, false}}};
    std::vector<std::string> names;
    std::string name, hex;
    while (lines >> name >> hex) {
        names.push_back(name);
        dp_->Queue(0, dp_->BuildFrame(FromHex(hex), 0));
    }
    ASSERT_EQ(names.size(), expected.size());
    ASSERT_TRUE(PumpUntil([&] { return dp_->CompletedFrames() == names.size(); }));
    EXPECT_EQ(dp_->FailedFrames(), 0u);
    const std::vector<sim::SentFrame> sent = radio_->Sent();
    ASSERT_EQ(sent.size(), names.size());
    const bool older = GetParam() != kKestrel;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const Expect& e = expected.at(names[i]);
        EXPECT_EQ(sent[i].txd.fixedRate, e.basicRate);
        if (older) {
            EXPECT_EQ(sent[i].txd.echo, e.echo);
            if (e.basicRate) {
                EXPECT_EQ(sent[i].txd.rateCode, 0x0Bu);  // OFDM 6 Mbit/s
            }
        } else {
            EXPECT_EQ(sent[i].txd.basicRate, e.basicRate);
        }
    }
    EXPECT_NE(adapter_->TxPathContext->LastEchoTime.load(), 0);
    EXPECT_EQ(adapter_->TxPathContext->RtpExpected.load(), 78);
}

namespace {

// The marker frame injected for a peer: 16 bytes from the data-path frame
// pool, on the port that holds the peer, with the inject call's fixed
// arguments; the OS gives it back and it goes back to the pool.
TEST_P(TxDataPath, InjectedMarkerFrameReachesTheOsAndComesBackToItsPool) {
    Open(GetParam());
    ASSERT_NE(adapter_->DataPathNblPool, nullptr);
    WdiInjectDatapathFrame(adapter_, peer_->WlanIndex);
    const std::vector<os::wdi::DataPathHost::Injection> seen = dp_->Injections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].port, port_->PortNumber);
    EXPECT_EQ(seen[0].peer, peer_->WlanIndex);
    EXPECT_EQ(seen[0].kind, 17u);
    EXPECT_EQ(seen[0].length, 16u);
    const uint8_t flags[4] = {1, 1, 0, 1};
    EXPECT_EQ(std::memcmp(seen[0].flags, flags, 4), 0);
    EXPECT_EQ(os::ndis::NetBufferListsOutstanding(adapter_->DataPathNblPool), 0u);
}

}  // namespace
