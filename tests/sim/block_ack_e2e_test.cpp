// Block-ack sessions from the air on a really opened adapter of both register
// generations: an access point on the simulated medium opens a session with
// its ADDBA request, the chip's firmware answers it on the air and tells the
// driver with its agreement event (legacy on the older chip, unified on
// Kestrel, whose firmware takes no legacy command once it runs), and the
// frames the peer then sends shuffled, with gaps, block-ack requests and a
// DELBA reach the OS in sequence order, each once and byte-equal to the
// peer's own record. The transmit side: the firmware's ADDBA request, the
// peer's answer and the transmit flag it leaves in the driver. The frames
// the driver sends itself: the DELBA of its tear-down and the ADDBA request
// of its originator retry pass, exact on the air, which the firmware then
// follows as it does its own. Fragmented MSDUs of one or two senders,
// in order, out of order, interleaved and stale, are put back together
// per sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/recv_reorder.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/kernel/clock.h"
#include "os/wdi/datapath_rx.h"
#include "sim/air/air.h"
#include "sim/crypto/frame_crypto.h"
#include "sim/device/radio_tx.h"
#include "sim/firmware/block_ack.h"
#include "tests/support/ba_peer.h"
#include "tests/support/opened_sim_fixture.h"
#include "tools/qvosim/settle.h"

namespace {

constexpr airtest::Mac kSta = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr airtest::Mac kAp = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kApAddress[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
const sim::AirChannel kChannel = {sim::AirBand::Band5G, 36, 5180, 80};

using simtest::WaitFor;

std::vector<uint16_t> Range(uint16_t from, uint16_t count) {
    std::vector<uint16_t> v(count);
    for (uint16_t i = 0; i < count; ++i) v[i] = static_cast<uint16_t>((from + i) % 4096);
    return v;
}

class BlockAckE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
        Connect();
    }
    void BeforeClose() override {
        if (opened_) os_.ReturnAll();
        if (slot_ != nullptr) {
            slot_->Fw().SetManagementSink(nullptr);
            radio_.reset();
            air_.Detach(&slot_->Dev());
            slot_->Fw().AttachAir(nullptr);
        }
        air_.Detach(&apRadio_);
    }

    // The least of a connected HT station the data path reads, with the
    // access point in the chip's station table and both radios on one
    // channel.
    void Connect() {
        port_ = adapter_->Ports[0];
        std::memcpy(port_->MacAddress, kSta.data(), 6);
        std::memcpy(port_->CurrentBssid, kAp.data(), 6);
        port_->UserCfg.RxPacketFilter = 0x1 | 0x2 | 0x8;
        port_->PhyMode = 10;
        ap_ = MlmeSyncMacTabMatchedRoleType(port_, 1);
        if (ap_ == nullptr) {
            ap_ = MacTableInsertEntry(adapter_, port_, kAp.data(), 1);
            ASSERT_NE(ap_, nullptr);
            ap_->RoleType = 1;
        }
        ap_->Port = port_;
        std::memcpy(ap_->Addr, kAp.data(), 6);
        port_->InUse = 1;
        sim::Device& dev = slot_->Dev();
        dev.Radio().SetOwnAddress(kSta);
        dev.Radio().SetPeer(kAp, ap_->WlanIndex);
        dev.Radio().SetOwnBss({kAp});
        air_.Tune(&dev, kChannel);
        air_.Tune(&apRadio_, kChannel);
        slot_->Fw().AttachAir(&air_);
        // The driver's own management frames go on the air.
        radio_ = std::make_unique<sim::RadioTx>(dev, air_, kChannel);
        slot_->Fw().SetManagementSink([this](sim::TxFrame&& f) { radio_->OnManagementFrame(f); });
        os::wdi::WdiRxHandlers handlers;
        ASSERT_EQ(WdiRxDataPathSetup(adapter_, &os_.Api(), &handlers), STATUS_SUCCESS);
        os_.Attach(adapter_, handlers);
        ASSERT_EQ(N6Restart(adapter_), STATUS_SUCCESS);
        os_.Restart(0);
        port_->UserCfg.ConnectionFlags = CONN_FLAG_INFRA | CONN_FLAG_MEDIA_CONNECTED;
    }

    // The access point puts a frame on the air.
    void ApSends(const std::vector<uint8_t>& mpdu) {
        sim::AirFrame f = airtest::OnAir(mpdu, -50, kChannel);
        air_.Send(std::move(f), &apRadio_);
    }
    void ApSendsData(const std::vector<uint16_t>& seqs, uint8_t tid = 0) {
        for (uint16_t s : seqs) ApSends(peer_.Data(s, {.tid = tid}));
    }

    // The transmit flag of a TID, read under the lock the event handler sets it under.
    uint8_t TxBaFlag(uint8_t tid) {
        NdisAcquireSpinLock(BaTableLock(port_));
        const uint8_t flag = ap_->Ba.TxBaFlag[tid];
        NdisReleaseSpinLock(BaTableLock(port_));
        return flag;
    }

    // Read under the block-ack table lock the event handlers write under.
    BaRecEntry* Agreement(uint8_t tid) {
        NdisAcquireSpinLock(BaTableLock(port_));
        BaRecEntry* a = BaRecOf(port_, ap_, tid);
        const bool valid = a != nullptr && a->Valid != 0;
        NdisReleaseSpinLock(BaTableLock(port_));
        return valid ? a : nullptr;
    }
    // Frames of the agreement waiting in its reorder queue.
    uint32_t Waiting(uint8_t tid) {
        BaRecEntry* a = Agreement(tid);
        return a == nullptr ? 0 : RxReorderqStat(adapter_, a->ReorderQueue);
    }

    // Sequence numbers (bytes 32-33: behind the header and LLC/SNAP) of the
    // data frames the OS got, in order.
    std::vector<uint16_t> Delivered() const {
        std::vector<uint16_t> out;
        for (const auto& f : os_.Frames()) {
            out.push_back(f.Bytes.size() >= 34
                              ? static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33])
                              : 0xFFFF);
        }
        return out;
    }
    bool DeliveredCount(size_t n) {
        return WaitFor([&] { return os_.FrameCount() >= n; });
    }
    void ExpectBodiesAsSent() const {
        for (const auto& f : os_.Frames()) {
            ASSERT_GE(f.Bytes.size(), 34u);
            const uint16_t seq = static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33]);
            const auto it = peer_.Sent().find(seq);
            ASSERT_NE(it, peer_.Sent().end()) << "seq " << seq;
            EXPECT_EQ(std::vector<uint8_t>(f.Bytes.begin() + 24, f.Bytes.end()), it->second)
                << "seq " << seq;
        }
    }
    // The block-ack action frames the access point heard from the station.
    std::vector<std::vector<uint8_t>> HeardActions() const {
        std::vector<std::vector<uint8_t>> out;
        for (const sim::AirFrame& f : apRadio_.Heard()) {
            if (f.mpdu.size() > 25 && f.mpdu[0] == 0xD0 && f.mpdu[24] == 3) out.push_back(f.mpdu);
        }
        return out;
    }

    // A block-ack action frame from the station to the access point: the
    // header (address 3 the BSS, sequence control left 0) and the body.
    static std::vector<uint8_t> FromStation(std::initializer_list<uint8_t> body) {
        std::vector<uint8_t> f = {0xD0, 0x00, 0x00, 0x00};
        f.insert(f.end(), kAp.begin(), kAp.end());
        f.insert(f.end(), kSta.begin(), kSta.end());
        f.insert(f.end(), kAp.begin(), kAp.end());
        f.insert(f.end(), {0x00, 0x00});
        f.insert(f.end(), body);
        return f;
    }
    std::vector<std::vector<uint8_t>> HeardFromStation() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : HeardActions()) {
            if (std::equal(kSta.begin(), kSta.end(), f.begin() + 10) &&
                (f[25] == sim::fw::kAddBaRequest || f[25] == sim::fw::kDelBa)) {
                out.push_back(f);
                // The sequence number is the management path's to count.
                out.back()[22] = 0;
                out.back()[23] = 0;
            }
        }
        return out;
    }

    // Opens a receive session of TID 0 from the air and waits for the
    // driver's agreement.
    void OpenSession(uint8_t token, uint16_t ssn, uint16_t window = 64, uint8_t tid = 0) {
        ApSends(peer_.AddBaRequest(token, tid, ssn, window));
        ASSERT_TRUE(WaitFor([&] { return Agreement(tid) != nullptr; }))
            << "no agreement of TID " << int(tid);
    }

    AdapterContext* adapter_ = nullptr;
    PortContext* port_ = nullptr;
    MacTableEntry* ap_ = nullptr;
    os::wdi::RxDataPathHost os_;
    sim::Air air_;
    std::unique_ptr<sim::RadioTx> radio_;
    sim::ReceivingPeer apRadio_{kApAddress};
    airtest::BaPeer peer_{kAp, kSta};
};

INSTANTIATE_TEST_SUITE_P(, BlockAckE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// The peer's ADDBA request is answered on the air, byte for byte as the
// standard lays the response out, and the driver's agreement carries what
// was asked: TID, window, time-out and the sequence number before the start.
TEST_P(BlockAckE2e, AddBaRequestIsAnsweredOnTheAirAndOpensTheAgreement) {
    ApSends(peer_.AddBaRequest(0x5C, 6, 300, 32, 1000));
    ASSERT_TRUE(WaitFor([&] { return Agreement(6) != nullptr; }));
    const BaRecEntry* a = Agreement(6);
    EXPECT_EQ(a->WindowSize, 32);
    EXPECT_EQ(a->Timeout, 1000);
    EXPECT_EQ(a->LastIndicatedSeq, 299);
    EXPECT_EQ(ap_->Ba.LastBarSsn, 299);
    const auto actions = HeardActions();
    ASSERT_EQ(actions.size(), 1u);
    const std::vector<uint8_t> body(actions[0].begin() + 24, actions[0].end());
    // Category 3, ADDBA response, token, status 0, parameters (policy,
    // TID 6, buffer 32), time-out 1000.
    EXPECT_EQ(body, (std::vector<uint8_t>{3, 1, 0x5C, 0, 0, 0x1A, 0x08, 0xE8, 0x03}));
    EXPECT_EQ(0, std::memcmp(actions[0].data() + 4, kAp.data(), 6));
    EXPECT_EQ(0, std::memcmp(actions[0].data() + 10, kSta.data(), 6));
    // A TID beyond the reorder tables is declined on the air and opens
    // nothing.
    ApSends(peer_.AddBaRequest(0x5D, 9, 0, 64));
    ASSERT_EQ(HeardActions().size(), 2u);
    EXPECT_EQ(HeardActions()[1][24 + 3], sim::fw::kStatusRequestDeclined);
    EXPECT_EQ(slot_->Fw().BlockAck().RxSessions().size(), 1u);
    // The action frames stay with the firmware: the host's receive path
    // got none of them.
    EXPECT_EQ(os_.FrameCount(), 0u);
}

// The acceptance run from the air: a window's worth of frames shuffled
// across the sequence-number wrap arrives in order; a gap is released by
// the age-out time on the virtual clock; a block-ack request moves the
// window; the peer's DELBA flushes what waits, in order; every frame
// reaches the OS once, byte-equal to what the peer sent, and every buffer
// comes back.
TEST_P(BlockAckE2e, ShuffledGappedAndTornDownSessionReachesTheOsInOrderOnce) {
    const uint32_t poolFree = RxDmaqStat(adapter_, 0);
    OpenSession(1, 4069);
    // The first frame synchronises the tracker (the agreement started with
    // no gap behind it); its retransmission is not delivered again, and
    // the frame after it is not held back (checked with the 64 below).
    ApSendsData({4069, 4069});
    ASSERT_TRUE(DeliveredCount(1));
    std::vector<uint16_t> shuffled = Range(4070, 64);
    std::mt19937 rng(11);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    ApSendsData(shuffled);
    ASSERT_TRUE(DeliveredCount(65)) << os_.FrameCount();
    EXPECT_EQ(Delivered(), Range(4069, 65));

    // 38 is missing: 39 and 40 wait until the age-out time has passed.
    ApSendsData({39, 40});
    ASSERT_TRUE(WaitFor([&] { return Waiting(0) == 2; }));
    os::Clock::AdvanceMs(adapter_->Registry.Ageout - 1);
    EXPECT_EQ(os_.FrameCount(), 65u) << "released before its time";
    os::Clock::AdvanceMs(2);
    ASSERT_TRUE(DeliveredCount(67));
    ApSendsData({38});  // late: older than the window, dropped

    // The peer gives up 41 and 42: its block-ack request hands 43 on.
    ApSendsData({43});
    ASSERT_TRUE(WaitFor([&] { return Waiting(0) == 1; }));
    ApSends(peer_.Bar(0, 43));
    ASSERT_TRUE(DeliveredCount(68));

    // 44 is missing again; the DELBA flushes 46 and 45 in order and ends
    // the agreement, after which frames pass as they come.
    ApSendsData({46, 45});
    ASSERT_TRUE(WaitFor([&] { return Waiting(0) == 2; }));
    ApSends(peer_.DelBa(0, true));
    ASSERT_TRUE(DeliveredCount(70));
    EXPECT_TRUE(WaitFor([&] { return Agreement(0) == nullptr; }));
    ApSendsData({44});
    ASSERT_TRUE(DeliveredCount(71));

    std::vector<uint16_t> expected = Range(4069, 65);
    for (uint16_t s : {39, 40, 43, 45, 46, 44}) expected.push_back(s);
    EXPECT_EQ(Delivered(), expected);
    ExpectBodiesAsSent();
    EXPECT_TRUE(slot_->Fw().BlockAck().RxSessions().empty());
    EXPECT_EQ(os_.ReturnAll(), expected.size());
    EXPECT_TRUE(WaitFor([&] { return RxDmaqStat(adapter_, 0) == poolFree; }));
}

// The transmit side: the firmware asks the peer for a session, the peer's
// answer with the matching token sets the driver's transmit flag of that
// TID; an answer with another token or a refusal sets nothing.
TEST_P(BlockAckE2e, PeersAnswerToTheFirmwaresRequestMarksTheTransmitTid) {
    ASSERT_TRUE(slot_->Fw().BlockAck().RequestTxSession(kAp, 3));
    ASSERT_TRUE(slot_->Fw().BlockAck().RequestTxSession(kAp, 5));
    const auto actions = HeardActions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0][25], sim::fw::kAddBaRequest);
    const uint8_t token3 = actions[0][26];
    const uint8_t token5 = actions[1][26];
    ApSends(peer_.AddBaResponse(static_cast<uint8_t>(token5 + 1), 5, 64));  // not its token
    ApSends(peer_.AddBaResponse(token5, 5, 64, 37));                        // refused
    ApSends(peer_.AddBaResponse(token3, 3, 64));
    ASSERT_TRUE(WaitFor([&] { return TxBaFlag(3) != 0; }));
    EXPECT_EQ(TxBaFlag(5), 0);
    EXPECT_EQ(os_.FrameCount(), 0u);
}

}  // namespace

namespace {

// The driver's own tear-down of a peer's agreements (as when the peer
// leaves) flushes what waits and tells the peer with one DELBA per
// agreement, exact on the air; the firmware, which runs the sessions,
// follows and forgets them.
TEST_P(BlockAckE2e, DriversTearDownSendsADelbaPerAgreementAndTheFirmwareFollows) {
    OpenSession(1, 100, 64, 0);
    OpenSession(2, 500, 64, 6);
    ASSERT_EQ(slot_->Fw().BlockAck().RxSessions().size(), 2u);
    ApSendsData({100}, 0);
    ASSERT_TRUE(DeliveredCount(1));
    ApSendsData({500}, 6);
    ASSERT_TRUE(DeliveredCount(2));
    ApSendsData({502}, 6);  // 501 missing: it waits
    ASSERT_TRUE(WaitFor([&] { return Waiting(6) == 1; }));

    BATableTearRECEntry(adapter_, port_, 0, ap_->WlanIndex, 1);
    ASSERT_TRUE(DeliveredCount(3));
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{100, 500, 502}));
    EXPECT_EQ(Agreement(0), nullptr);
    EXPECT_EQ(Agreement(6), nullptr);
    ASSERT_TRUE(WaitFor([&] { return HeardFromStation().size() == 2; }));
    // Category 3, DELBA, recipient side (initiator bit clear) with the TID
    // in bits 12-15, reason 37 (the session is no longer used).
    EXPECT_EQ(HeardFromStation()[0], FromStation({3, 2, 0x00, 0x00, 37, 0}));
    EXPECT_EQ(HeardFromStation()[1], FromStation({3, 2, 0x00, 0x60, 37, 0}));
    EXPECT_TRUE(WaitFor([&] { return slot_->Fw().BlockAck().RxSessions().empty(); }));
    ExpectBodiesAsSent();
}

// The originator side the driver runs: a declined TID that saw traffic is
// reopened by the retry pass, whose ADDBA request goes out exact (token 1,
// the peer's buffer size, the next transmit sequence number as the start);
// the peer's acceptance of that token reaches the driver through the
// firmware's transmit event and marks the TID.
TEST_P(BlockAckE2e, DriversAddBaRequestIsAnsweredAndMarksTheTransmitTid) {
    if (port_->PeerCount == 0) port_->PeerCount = 1;
    ap_->Ba.BaBufferSize = 64;
    ap_->TxSeq[2] = 0x123;
    BATableInsertEntry(adapter_, port_, ap_->WlanIndex, 0, 1, 2, 64, BA_ORI_DECLINED, 0);
    const uint8_t slot = ap_->Ba.OriSlot[2];
    ASSERT_NE(slot, 0);
    port_->BaOriEntries[slot].State = BA_ORI_REOPEN;  // traffic on the declined TID

    ORIBATimerTimeout(adapter_, port_);
    ASSERT_TRUE(WaitFor([&] { return HeardFromStation().size() == 1; }));
    // Category 3, ADDBA request, token 1, parameters 0x100A (immediate,
    // TID 2, buffer 64), time-out 0, starting sequence control 0x1230.
    EXPECT_EQ(HeardFromStation()[0], FromStation({3, 0, 1, 0x0A, 0x10, 0, 0, 0x30, 0x12}));
    EXPECT_EQ(port_->BaOriEntries[slot].State, BA_ORI_PENDING);

    ApSends(peer_.AddBaResponse(2, 2, 64));  // not the request's token
    ApSends(peer_.AddBaResponse(1, 2, 64));
    ASSERT_TRUE(WaitFor([&] { return TxBaFlag(2) != 0; }));
    const auto up = slot_->Fw().BlockAck().TxSessions();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].second, 2);
    for (uint8_t tid : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(TxBaFlag(tid), 0) << int(tid);
    EXPECT_EQ(os_.FrameCount(), 0u);
}

}  // namespace

namespace {

// Fragmented MSDUs from the air. The chip hands each fragment up on its own
// descriptor; the driver puts them back together per sender, port, TID and
// sequence number, so that what reaches the OS is each MSDU once, byte-equal
// to what its sender put on the air, and never a mix of two senders'
// fragments. A second sender exists only among the members of one BSS (the
// station's access point is its only sender on an infrastructure link), so
// the interleaved cases run the port as a member of an ad hoc BSS.
constexpr airtest::Mac kOther = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};

// One fragment on the air: sender (0 the access point, 1 the other member),
// sequence number and fragment index of the three.
struct FragStep {
    int sender;
    uint16_t seq;
    uint8_t frag;
};
struct FragCase {
    const char* name;
    bool twoSenders;
    std::vector<FragStep> steps;
    std::vector<std::pair<int, uint16_t>> delivered;  // sender and seq, in order
    uint32_t refused;                                 // fragments the driver refuses
};

class FragmentE2e : public BlockAckE2e {
  protected:
    // The port joins the BSS of kAp as an ad hoc member beside kOther.
    void SecondSender() {
        port_->UserCfg.ConnectionFlags = CONN_FLAG_MEDIA_CONNECTED;
        other_ = MacTableInsertEntry(adapter_, port_, kOther.data(), 1);
        ASSERT_NE(other_, nullptr);
        other_->Port = port_;
        std::memcpy(other_->Addr, kOther.data(), 6);
        slot_->Dev().Radio().SetPeer(kOther, other_->WlanIndex);
        otherPeer_.SetBssid(kAp);
        adHoc_ = true;
    }
    airtest::BaPeer& Peer(int sender) { return sender == 0 ? peer_ : otherPeer_; }
    // The three fragments of each MSDU, made (and recorded) once per sender.
    const std::vector<uint8_t>& Fragment(const FragStep& s) {
        auto& made = made_[{s.sender, s.seq}];
        if (made.empty()) {
            made = Peer(s.sender).Fragments(s.seq, 3, 300, {.tid = 2, .fromDs = !adHoc_});
        }
        return made[s.frag];
    }
    // Sender and sequence number of the frames the OS got, each checked
    // byte-equal to its sender's record.
    std::vector<std::pair<int, uint16_t>> DeliveredMsdus() const {
        std::vector<std::pair<int, uint16_t>> out;
        for (const auto& f : os_.Frames()) {
            EXPECT_GE(f.Bytes.size(), 35u);
            if (f.Bytes.size() < 35) continue;
            const int sender = f.Bytes[34] == kOther[5] ? 1 : 0;
            const uint16_t seq = static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33]);
            out.emplace_back(sender, seq);
            const auto& sent = sender == 0 ? peer_.Sent() : otherPeer_.Sent();
            const auto it = sent.find(seq);
            if (it == sent.end()) {
                ADD_FAILURE() << "not sent: sender " << sender << " seq " << seq;
                continue;
            }
            EXPECT_EQ(std::vector<uint8_t>(f.Bytes.begin() + 24, f.Bytes.end()), it->second)
                << "sender " << sender << " seq " << seq;
            EXPECT_EQ(
                0, std::memcmp(f.Bytes.data() + 10, sender == 0 ? kAp.data() : kOther.data(), 6));
        }
        return out;
    }
    std::string DropCounts() const {
        std::string out;
        for (uint32_t r = 0; r < RX_DROP_REASON_COUNT; ++r)
            out += " " + std::to_string(adapter_->RxPathContext->Dropped[r].load());
        for (auto [s, q] : DeliveredMsdus())
            out += " d" + std::to_string(s) + ":" + std::to_string(q);
        return out;
    }
    uint32_t Refused() const { return adapter_->RxFragDrops.load(); }

    MacTableEntry* other_ = nullptr;
    bool adHoc_ = false;
    airtest::BaPeer otherPeer_{kOther, kSta};
    std::map<std::pair<int, uint16_t>, std::vector<std::vector<uint8_t>>> made_;
};

INSTANTIATE_TEST_SUITE_P(, FragmentE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// The chip hands up one descriptor per fragment, marked as a fragment, with
// the fragment's own header and body.
TEST_P(FragmentE2e, TheChipHandsUpOneDescriptorPerFragment) {
    const RxdLayout& layout = RxdLayoutOf(adapter_);
    const auto fragments = peer_.Fragments(7, 3, 300, {.tid = 2});
    ASSERT_EQ(fragments.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(int(i));
        const auto buffers =
            slot_->Dev().Radio().BuildAll(airtest::OnAir(fragments[i], -50, kChannel));
        ASSERT_EQ(buffers.size(), 1u);
        RxdFields f;
        ASSERT_TRUE(RxdReadFields(layout, buffers[0], &f));
        EXPECT_TRUE(f.Fragment);
        EXPECT_EQ(f.Tid, 2);
        EXPECT_EQ(f.WlanIndex, ap_->WlanIndex);
        // Sequence control: the MSDU's number, the fragment's index; More
        // Fragments on all but the last.
        const std::vector<uint8_t>& m = fragments[i];
        EXPECT_EQ(m[22] | m[23] << 8, 7 << 4 | i);
        EXPECT_EQ((m[1] & 0x04) != 0, i < 2);
        EXPECT_TRUE(std::equal(m.begin(), m.end(), buffers[0].end() - static_cast<long>(m.size())));
    }
}

// clang-format off
const FragCase kFragCases[] = {
    {"InOrder",
     false,
     {{0, 10, 0}, {0, 10, 1}, {0, 10, 2}, {0, 11, 0}, {0, 11, 1}, {0, 11, 2}},
     {{0, 10}, {0, 11}},
     0},
    // MSDUs out of sequence order pass as they come (no agreement orders
    // them); the fragments of one MSDU out of order end its reassembly and
    // nothing of it is delivered; the next MSDU is not held up by it.
    {"OutOfOrder",
     false,
     {{0, 31, 0}, {0, 31, 1}, {0, 31, 2}, {0, 30, 0}, {0, 30, 1}, {0, 30, 2},
      {0, 20, 0}, {0, 20, 2}, {0, 20, 1}, {0, 21, 0}, {0, 21, 1}, {0, 21, 2}},
     {{0, 31}, {0, 30}, {0, 21}},
     2},
    // Two MSDUs of one sender in flight at once.
    {"InterleavedMsdusOfOneSender",
     false,
     {{0, 40, 0}, {0, 41, 0}, {0, 40, 1}, {0, 41, 1}, {0, 41, 2}, {0, 40, 2}},
     {{0, 41}, {0, 40}},
     0},
    // The same sequence number and TID from two senders, interleaved.
    {"InterleavedWithAnotherSender",
     true,
     {{0, 50, 0}, {1, 50, 0}, {0, 50, 1}, {1, 50, 1}, {1, 50, 2}, {0, 50, 2},
      {1, 51, 0}, {0, 51, 0}, {0, 51, 1}, {1, 51, 1}, {0, 51, 2}, {1, 51, 2}},
     {{1, 50}, {0, 50}, {0, 51}, {1, 51}},
     0},
    // The other sender's fragment never continues the access point's MSDU:
    // its continuation with no first fragment of its own is refused, and
    // the access point's MSDU still completes.
    {"AnotherSendersContinuationIsNotMerged",
     true,
     {{0, 60, 0}, {1, 60, 1}, {0, 60, 1}, {1, 60, 2}, {0, 60, 2}},
     {{0, 60}},
     2},
};
// clang-format on

TEST_P(FragmentE2e, ThreeFragmentMsdusReachTheOsOnceAndByteEqualPerSender) {
    for (const FragCase& c : kFragCases) {
        SCOPED_TRACE(c.name);
        if (c.twoSenders && !adHoc_) {
            SecondSender();
            ASSERT_FALSE(HasFatalFailure());
        }
        os_.ReturnAll();
        os_.Clear();
        const uint32_t refused = Refused();
        for (const FragStep& s : c.steps) ApSends(Fragment(s));
        ASSERT_TRUE(WaitFor([&] {
            return os_.FrameCount() >= c.delivered.size() && Refused() >= refused + c.refused;
        })) << os_.FrameCount()
            << " delivered, " << Refused() - refused << " refused" << DropCounts();
        EXPECT_EQ(DeliveredMsdus(), c.delivered);
        EXPECT_EQ(Refused() - refused, c.refused);
    }
}

// A first fragment waits at most four seconds on the virtual clock: a
// continuation at the limit completes the MSDU, one after it finds the
// reassembly swept and is refused with the rest of the MSDU.
TEST_P(FragmentE2e, StaleFragmentIsSweptAfterItsTime) {
    struct Case {
        int64_t waitMs;
        bool delivered;
    };
    uint16_t seq = 70;
    for (const Case c : {Case{4000, true}, Case{4001, false}, Case{60000, false}}) {
        SCOPED_TRACE(c.waitMs);
        os_.ReturnAll();
        os_.Clear();
        const uint32_t refused = Refused();
        const auto fragments = peer_.Fragments(seq++, 3, 300, {.tid = 2});
        ApSends(fragments[0]);
        ASSERT_TRUE(WaitFor([&] {
            NdisAcquireSpinLock(&adapter_->FragLock);
            bool held = false;
            for (const FragmentBuffer& s : adapter_->FragBuffers) held = held || s.Length != 0;
            NdisReleaseSpinLock(&adapter_->FragLock);
            return held;
        }));
        // The clock moves a second at a time, the driver settled before each
        // step: a firmware command the periodic work sends must be answered
        // before its own time-out comes due, or it resets the chip under the
        // test.
        for (int64_t left = c.waitMs; left > 0;) {
            ASSERT_TRUE(qvosim::SettleDriver(slot_->Dev(), adapter_, std::chrono::seconds(10)));
            const int64_t step = std::min<int64_t>(left, 1000);
            os::Clock::AdvanceMs(step);
            left -= step;
        }
        ApSends(fragments[1]);
        ApSends(fragments[2]);
        ASSERT_TRUE(WaitFor(
            [&] { return c.delivered ? os_.FrameCount() == 1 : Refused() == refused + 2; }))
            << os_.FrameCount() << " delivered, " << Refused() - refused << " refused"
            << DropCounts();
        EXPECT_EQ(os_.FrameCount(), c.delivered ? 1u : 0u);
        EXPECT_EQ(Refused() - refused, c.delivered ? 0u : 2u);
        if (c.delivered) {
            using Msdus = std::vector<std::pair<int, uint16_t>>;
            EXPECT_EQ(DeliveredMsdus(), (Msdus{{0, static_cast<uint16_t>(seq - 1)}}));
        }
        NdisAcquireSpinLock(&adapter_->FragLock);
        for (const FragmentBuffer& s : adapter_->FragBuffers) EXPECT_EQ(s.Length, 0u);
        NdisReleaseSpinLock(&adapter_->FragLock);
    }
}

}  // namespace

namespace {

// On a protected link the device decrypts each fragment on its own and hands
// up its packet number: fragments with consecutive numbers make the MSDU, a
// gap in the numbers (a fragment from another MSDU slipped in under the
// same sequence number) ends the reassembly and nothing of it is delivered.
TEST_P(FragmentE2e, ProtectedFragmentsNeedConsecutivePacketNumbers) {
    const std::vector<uint8_t> tk(16, 0x6B);
    ASSERT_TRUE(slot_->Dev().LinkKeys().SetPairwise(ap_->WlanIndex, sim::LinkCipher::Ccmp128, tk));
    struct Case {
        const char* name;
        uint16_t seq;
        uint64_t pn[3];
        bool delivered;
        uint32_t refused;
    };
    for (const Case& c : {Case{"Consecutive", 80, {100, 101, 102}, true, 0},
                          Case{"GapBeforeTheLast", 81, {110, 111, 113}, false, 1},
                          Case{"Repeated", 82, {120, 120, 121}, false, 2}}) {
        SCOPED_TRACE(c.name);
        os_.ReturnAll();
        os_.Clear();
        const uint32_t refused = Refused();
        const auto fragments = peer_.Fragments(c.seq, 3, 300, {.tid = 2});
        for (size_t i = 0; i < 3; ++i) {
            const auto mpdu =
                sim::EncryptMpdu(sim::FrameCipher::Ccmp128, tk, 0, c.pn[i], fragments[i]);
            ASSERT_TRUE(mpdu.has_value());
            ApSends(*mpdu);
        }
        ASSERT_TRUE(WaitFor([&] {
            return c.delivered ? os_.FrameCount() == 1 : Refused() == refused + c.refused;
        })) << os_.FrameCount()
            << " delivered, " << Refused() - refused << " refused" << DropCounts();
        EXPECT_EQ(os_.FrameCount(), c.delivered ? 1u : 0u);
        EXPECT_EQ(Refused() - refused, c.refused);
        if (c.delivered) {
            using Msdus = std::vector<std::pair<int, uint16_t>>;
            EXPECT_EQ(DeliveredMsdus(), (Msdus{{0, c.seq}}));
        }
    }
}

}  // namespace
