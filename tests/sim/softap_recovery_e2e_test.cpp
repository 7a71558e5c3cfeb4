// A WPA2 hotspot with two clients and no station link comes through the
// firmware's recoveries on the air. After a hung firmware or an L0.5 reset
// (which make the firmware forget the owner's BSS, beacon, clients and keys)
// the owner beacons again on its channel, each client is let go once (the
// OS hears its disassociation once) and joins again with fresh keys, and
// data flows both ways. A system error recovery keeps the firmware's state:
// the clients stay and the OS sends again. Every frame the OS handed down,
// including those pending when the fault hit, completes exactly once. An
// owner whose restore fails is reported stopped to the OS once, and the OS
// can start it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/zqcmd.h"
#include "driver/Common/common.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "sim/air/station.h"
#include "sim/device/chip_models.h"
#include "sim/firmware/cmd_fields.h"
#include "sim/firmware/faults.h"
#include "sim/firmware/fw_wire.h"
#include "tests/support/chip_name.h"
#include "tests/support/os_ap_eapol_side.h"
#include "tests/support/softap_assoc_world.h"

namespace {

using simtest::Caps;

constexpr const char* kPassphrase = "hotspot through recovery";
constexpr uint16_t kEtherTypeTest = 0x88B5;
const sim::Mac kServer = {0x02, 0x5C, 0x00, 0x00, 0x09, 0x01};
constexpr uint8_t kChannel = 6;
constexpr uint16_t kFrequency = 2437;

std::vector<uint8_t> Payload(uint32_t mark, size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(mark * 13 + i * 7);
    return p;
}

enum class Fault { Stall, L05Reset, Ser };

// The command ring as the device takes it, except that the first beacon
// template of one BSS sent to a firmware started after `startsBefore`
// never gets through: the restore of the owner after a reset fails there.
struct LostBeacon {
    static inline std::atomic<sim::SimSlot*> slot{nullptr};
    static inline std::atomic<uint32_t> startsBefore{0};
    static inline std::atomic<uint32_t> bss{0};
    static inline std::atomic<uint32_t> lost{0};

    static NTSTATUS Send(AdapterContext* adapter, CmdMsg* message) {
        sim::SimSlot* s = slot.load();
        if (s != nullptr && lost.load() == 0 && s->Fw().RamStarts() > startsBefore.load() &&
            message->CommandRing == 1) {
            sim::fw::Command c;
            std::string why;
            const auto generation = sim::FindChipModel(adapter->PciDeviceId)->generation;
            if (sim::fw::DecodeCommand({message->Buffer, message->BufferLength}, generation,
                                       sim::fw::Expect::Running, &c, &why)) {
                const auto fields = sim::fw::DecodeCommandFields(c);
                if (fields.has_value() && fields->kind == "beacon" &&
                    fields->values.at("bss") == bss.load() &&
                    !fields->blobs.at("frame").empty() && lost.exchange(1) == 0) {
                    return STATUS_UNSUCCESSFUL;
                }
            }
        }
        return NdisCommonHifCmdSendMsg(adapter, message);
    }
};

class SoftApRecovery : public simtest::AssocWorld<uint16_t> {
  protected:
    void DropOsSide() override { os_.reset(); }
    void StartHotspot() {
        Start(1, kChannel, os::wdi::WDI_AUTH_RSNA_PSK, os::wdi::WDI_CIPHER_CCMP);
        if (HasFatalFailure()) return;
        rx_.Restart(simtest::kGoPort);
        std::vector<uint8_t> apRsn = {48, go_->ApRsnFirstLength};
        apRsn.insert(apRsn.end(), go_->ApRsnFirst, go_->ApRsnFirst + go_->ApRsnFirstLength);
        os_ = std::make_unique<simtest::OsApEapolSide>(host_, *tx_, simtest::kGoPort, bssid_,
                                                       kSsid, kPassphrase, apRsn);
        caps_ = Caps(true, false, false);
        caps_.securityElement = simtest::Rsn(4, 4, 2);
    }
    std::vector<os::wdi::ReceivedFrame> ApFrames() {
        std::vector<os::wdi::ReceivedFrame> out;
        for (auto& f : rx_.Frames()) {
            if (f.ExtendedTid == simtest::kGoPort) out.push_back(std::move(f));
        }
        return out;
    }
    // Association and the 4-way handshake with the OS's authenticator.
    bool Join(sim::Station& sta) {
        if (Associate(sta, caps_).status != 0) return false;
        if (!os_->Start(sta.Address(), caps_.securityElement)) return false;
        return AdvanceUntil(
            [&] {
                const auto frames = ApFrames();
                for (; served_ < frames.size(); ++served_) os_->OnFrame(frames[served_].Bytes);
                return sta.HandshakeDone() && os_->PairwiseDone(sta.Address());
            },
            3'000);
    }
    // Data up from the client to the OS and down from the OS to the client,
    // decrypted by the client.
    void TrafficBothWays(sim::Station& sta, uint32_t mark) {
        SCOPED_TRACE("traffic " + std::to_string(mark));
        const size_t upBefore = ApFrames().size();
        const size_t downBefore = sta.ReceivedData().size();
        constexpr uint32_t kEach = 8;
        for (uint32_t i = 0; i < kEach; ++i) {
            sta.SendData(kServer, kEtherTypeTest, Payload(mark + i, 80 + i), 0);
        }
        ASSERT_TRUE(AdvanceUntil([&] { return ApFrames().size() >= upBefore + kEach; }, 1'000))
            << ApFrames().size() - upBefore << " of " << kEach << " up";
        for (uint32_t i = 0; i < kEach; ++i) {
            ASSERT_TRUE(os_->SendData(sta.Address(), kServer, kEtherTypeTest,
                                      Payload(mark + 100 + i, 90 + i)))
                << "down " << i;
        }
        ASSERT_TRUE(
            AdvanceUntil([&] { return sta.ReceivedData().size() >= downBefore + kEach; }, 1'000))
            << sta.ReceivedData().size() - downBefore << " of " << kEach << " down";
        const auto down = sta.ReceivedData();
        for (uint32_t i = 0; i < kEach; ++i) {
            EXPECT_TRUE(down[downBefore + i].wasProtected);
            EXPECT_EQ(down[downBefore + i].payload, Payload(mark + 100 + i, 90 + i));
        }
    }
    // Until each of the OS's frames has completed (the OS asks again to
    // send meanwhile).
    bool AllComplete(const std::vector<NET_BUFFER_LIST*>& frames) {
        return AdvanceUntil(
            [&] {
                tx_->Notify(simtest::kGoPort);
                return std::all_of(frames.begin(), frames.end(),
                                   [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
            },
            2'000);
    }
    size_t BeaconsOnChannelSince(size_t from) {
        const auto all = Beacons();
        size_t n = 0;
        for (size_t i = from; i < all.size(); ++i) n += all[i].channel.centerMhz == kFrequency;
        return n;
    }
    std::vector<sim::Mac> DisassociatedPeers() {
        std::vector<sim::Mac> out;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code != NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) continue;
            os::wdi::WdiDisassociation record{};
            if (os::wdi::TlvParse(os::wdi::kWdiMsgDisassociation, ind.Payload, nullptr, &record,
                                  sizeof record) == STATUS_SUCCESS) {
                sim::Mac peer;
                std::copy_n(record.Parameters.PeerMacAddress, 6, peer.begin());
                out.push_back(peer);
            }
        }
        return out;
    }

    // The firmware stops answering: a command times out and the time-out
    // asks for the L0.5 reset.
    void Stall() {
        const uint32_t before = adapter_->L05Count.load();
        slot_->Fw().ClearCommands();
        slot_->Fw().SetStalled(true);
        auto read = std::async(std::launch::async, [this] {
            uint8_t request[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
            uint8_t answer[8] = {};
            return ZqCmdSendSetQueryRequest(adapter_->Ports[0], 0xC0, FW_CMD_CLASS_NORMAL, 0,
                                            FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request,
                                            sizeof(request), nullptr, answer, sizeof(answer));
        });
        const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slot_->Fw().Commands().empty() && std::chrono::steady_clock::now() < sent) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(AdvanceUntil(
            [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            20'000, 10));
        read.get();
        slot_->Fw().SetStalled(false);
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                return adapter_->L05Count.load() > before && adapter_->HwRecoveryState.load() == 0;
            },
            20'000, 10))
            << "no L0.5 reset";
    }
    void L05Reset() {
        const uint32_t before = adapter_->L05Count.load();
        ASSERT_EQ(ZQEnqueueErrorRecovery(adapter_, RECOVERY_TYPE_FW_ERROR), STATUS_SUCCESS);
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                return adapter_->L05Count.load() > before && adapter_->HwRecoveryState.load() == 0;
            },
            5'000, 2))
            << "no L0.5 reset";
    }
    void Ser() {
        sim::fw::SerHandshake ser(slot_->Dev());
        ser.Start();
        FinishSer(ser);
    }
    // The firmware's steps, each once the host acknowledged the last, until
    // the handshake is over.
    void FinishSer(sim::fw::SerHandshake& ser) {
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                ser.Advance();
                return ser.Done() && adapter_->SerState.load() == 0;
            },
            2'000))
            << "acknowledged " << ser.Acks().size();
    }

    void RunThrough(Fault fault) {
        StartHotspot();
        if (HasFatalFailure()) return;
        sim::Station& a = NewStation(1);
        sim::Station& b = NewStation(2);
        a.EnableRsn(kPassphrase);
        b.EnableRsn(kPassphrase);
        ASSERT_TRUE(Join(a)) << "first client";
        ASSERT_TRUE(Join(b)) << "second client";
        TrafficBothWays(a, 1);
        TrafficBothWays(b, 2);
        if (HasFatalFailure()) return;

        // Frames the OS hands down just before the fault: whatever becomes
        // of them, each completes once.
        std::vector<NET_BUFFER_LIST*> pending;
        for (uint32_t i = 0; i < 12; ++i) {
            const sim::Station& to = i % 2 == 0 ? a : b;
            pending.push_back(tx_->BuildFrame(
                simtest::ApMsdu(bssid_, to.Address(), kServer, kEtherTypeTest, Payload(500 + i, 120)),
                0));
            tx_->Queue(simtest::kGoPort, pending.back());
        }
        tx_->Notify(simtest::kGoPort);
        host_.ClearIndications();
        const size_t beaconsBefore = Beacons().size();

        switch (fault) {
            case Fault::Stall: Stall(); break;
            case Fault::L05Reset: L05Reset(); break;
            case Fault::Ser: Ser(); break;
        }
        if (HasFatalFailure()) return;
        // The recovery's state is clear a little before the OS's
        // transmission is resumed after it.
        EXPECT_TRUE(AdvanceUntil([&] { return !tx_->Paused(); }, 200))
            << "the OS's transmission stayed paused";
        ASSERT_TRUE(AllComplete(pending)) << "frames pending at the fault never completed";
        EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_STOP_AP), 0u);

        // The owner beacons on its channel.
        const size_t beaconsAfter = Beacons().size();
        AdvanceUntil([] { return false; }, 600);
        EXPECT_GE(BeaconsOnChannelSince(beaconsAfter), 4u) << "the owner stays silent";

        if (fault == Fault::Ser) {
            // The firmware kept its state: nobody was let go.
            EXPECT_TRUE(DisassociatedPeers().empty());
        } else {
            // Each client once, and each heard it must go.
            const auto gone = DisassociatedPeers();
            EXPECT_EQ(gone.size(), 2u);
            EXPECT_EQ(std::count(gone.begin(), gone.end(), a.Address()), 1);
            EXPECT_EQ(std::count(gone.begin(), gone.end(), b.Address()), 1);
            EXPECT_TRUE(AdvanceUntil([&] { return a.DropReason() && b.DropReason(); }, 200))
                << "a client never heard it was let go";
            const auto oldKeyA = a.TemporalKey();
            ASSERT_TRUE(Join(a)) << "first client again";
            ASSERT_TRUE(Join(b)) << "second client again";
            EXPECT_NE(a.TemporalKey(), oldKeyA);
        }
        EXPECT_GE(Beacons().size(), beaconsBefore);
        TrafficBothWays(a, 20);
        TrafficBothWays(b, 40);
        EXPECT_EQ(tx_->DoubleCompletions(), 0u);
    }

    std::unique_ptr<simtest::OsApEapolSide> os_;
    sim::StationCapabilities caps_;
    size_t served_ = 0;
};

// The owner cannot be put back after the reset (its beacon never reaches
// the restarted firmware): the OS hears once that the access point
// stopped, nothing of the owner is left on the air, and the OS starts the
// access point again and a client joins and carries traffic. Once after
// an L0.5 reset, once more after a firmware stall.
TEST_P(SoftApRecovery, AnOwnerThatCannotBeRestoredIsReportedStoppedOnceAndStartsAgain) {
    struct Restore {
        ~Restore() {
            gFwCmdBusSend = NdisCommonHifCmdSendMsg;
            LostBeacon::slot.store(nullptr);
        }
    } restore;
    StartHotspot();
    if (HasFatalFailure()) return;
    sim::Station& a = NewStation(1);
    a.EnableRsn(kPassphrase);
    ASSERT_TRUE(Join(a));
    TrafficBothWays(a, 1);
    if (HasFatalFailure()) return;
    uint32_t mark = 10;
    for (const Fault fault : {Fault::L05Reset, Fault::Stall}) {
        SCOPED_TRACE(fault == Fault::Stall ? "stall" : "L0.5 reset");
        LostBeacon::bss.store(go_->BssIndex);
        LostBeacon::startsBefore.store(slot_->Fw().RamStarts());
        LostBeacon::lost.store(0);
        LostBeacon::slot.store(slot_.get());
        gFwCmdBusSend = &LostBeacon::Send;
        host_.ClearIndications();
        if (fault == Fault::Stall) {
            Stall();
        } else {
            L05Reset();
        }
        if (HasFatalFailure()) return;
        ASSERT_TRUE(AdvanceUntil(
            [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_STOP_AP) != 0; }, 1'000))
            << "the OS never heard the access point stopped";
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        EXPECT_EQ(LostBeacon::lost.load(), 1u);
        AdvanceUntil([] { return false; }, 600);
        EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_STOP_AP), 1u);
        const auto stopped = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_STOP_AP);
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(stopped->Header.PortId, simtest::kGoPort);
        const size_t silent = Beacons().size();
        AdvanceUntil([] { return false; }, 400);
        EXPECT_EQ(Beacons().size(), silent) << "a stopped owner beacons";
        // The OS's own stop of what it was told stopped ends quietly.
        EXPECT_EQ(StopAp(0x41 + mark), STATUS_SUCCESS);
        EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_STOP_AP), 0u);

        // The OS starts the access point again; the client joins anew.
        StartHotspot();
        if (HasFatalFailure()) return;
        served_ = ApFrames().size();
        ASSERT_TRUE(Join(a)) << "the client joins the access point started again";
        TrafficBothWays(a, mark);
        if (HasFatalFailure()) return;
        mark += 10;
    }
    EXPECT_EQ(tx_->DoubleCompletions(), 0u);
}

TEST_P(SoftApRecovery, HotspotWithTwoClientsComesThroughAFirmwareStall) {
    RunThrough(Fault::Stall);
}
TEST_P(SoftApRecovery, HotspotWithTwoClientsComesThroughAnL05Reset) {
    RunThrough(Fault::L05Reset);
}
TEST_P(SoftApRecovery, HotspotWithTwoClientsComesThroughASystemErrorRecovery) {
    RunThrough(Fault::Ser);
}

// Frames the OS hands down after the firmware asked the host to stop wait
// in the driver: the stop is acknowledged without them (the send path that
// would move them is what the stop holds), and each completes once. The
// older generation keeps them through its queue reset and sends them after
// the resume; the newer one's queue reset fails what the ports hold.
TEST_P(SoftApRecovery, FramesSentWhileTheStopStepRunsDoNotHoldItUpAndCompleteOnce) {
    StartHotspot();
    if (HasFatalFailure()) return;
    sim::Station& a = NewStation(1);
    a.EnableRsn(kPassphrase);
    ASSERT_TRUE(Join(a));
    const size_t downBefore = a.ReceivedData().size();
    sim::fw::SerHandshake ser(slot_->Dev());
    ser.Start();
    ASSERT_TRUE(AdvanceUntil([&] { return adapter_->SerState.load() != 0; }, 100));
    constexpr uint32_t kHeld = 6;
    std::vector<NET_BUFFER_LIST*> held;
    for (uint32_t i = 0; i < kHeld; ++i) {
        held.push_back(tx_->BuildFrame(
            simtest::ApMsdu(bssid_, a.Address(), kServer, kEtherTypeTest, Payload(700 + i, 100)),
            0));
        tx_->Queue(simtest::kGoPort, held.back());
    }
    tx_->Notify(simtest::kGoPort);
    FinishSer(ser);
    if (HasFatalFailure()) return;
    EXPECT_EQ(adapter_->SerWatchdogCount.load(), 0u);
    ASSERT_TRUE(AllComplete(held)) << "held frames never completed";
    EXPECT_EQ(tx_->DoubleCompletions(), 0u);
    if (GetParam() != 0x3A41) return;
    ASSERT_TRUE(AdvanceUntil([&] { return a.ReceivedData().size() >= downBefore + kHeld; }, 1'000));
    const auto down = a.ReceivedData();
    ASSERT_EQ(down.size(), downBefore + kHeld);
    for (uint32_t i = 0; i < kHeld; ++i) {
        EXPECT_EQ(down[downBefore + i].payload, Payload(700 + i, 100)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, SoftApRecovery, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
