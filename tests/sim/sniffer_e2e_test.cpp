// Monitor mode end to end on a really opened adapter of both register
// generations: the capture starts, the firmware's monitor command tunes the
// radio to a channel of each band, peers on the simulated medium send
// frames at legacy, HT, VHT and HE rates (alone and in A-MPDUs) to other
// stations, and what a trace consumer collects of the capture provider,
// concatenated, is a pcap file tshark reads without complaint: every frame
// byte-equal to what went on the air, with the channel's frequency, the
// signal the radio heard it at, its rate or MCS and its sequence number in
// the radiotap header; every buffer is back in its pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/zqcmd_query.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommon_sniffer.h"
#include "os/kernel/clock.h"
#include "os/kernel/trace.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/chip_models.h"
#include "tests/support/air_sender.h"
#include "tests/support/opened_chip_fixture.h"
#include "tests/support/tool_check.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::WaitFor;

constexpr airtest::Mac kPeerA = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x0A};
constexpr airtest::Mac kPeerB = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x0B};
constexpr airtest::Mac kElsewhere = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};

// A radio on the medium that only sends.
class Peer final : public sim::AirListener {
public:
    void Hear(const sim::AirFrame&) override {}
};

// The columns tshark prints, in this order.
const char* const kColumns[] = {
    "radiotap.channel.freq", "radiotap.dbm_antsignal",
    "wlan.seq",              "wlan.da",
    "radiotap.datarate",     "radiotap.mcs.index",
    "radiotap.vht.mcs.0",    "radiotap.he.data_3.data_mcs",
    "radiotap.ampdu.reference", "_ws.malformed"};
constexpr size_t kLegacyRate = 4;
constexpr size_t kHtMcs = 5;
constexpr size_t kVhtMcs = 6;
constexpr size_t kHeMcs = 7;

// What one frame was sent as and what tshark should make of it.
struct Sent {
    std::vector<uint8_t> mpdu;
    uint16_t frequency;
    int signal;
    uint16_t seq;
    size_t rateColumn;  // the tshark column that carries the rate or MCS
    std::string rate;
    bool inAmpdu;
};

class SnifferE2e : public simtest::OpenedChipFixture {
protected:
    void SetUp() override {
        OpenedChipFixture::SetUp();
        if (HasFatalFailure()) return;
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        slot_->Fw().AttachAir(&air_);
        air_.SetSignal(&peerA_, &slot_->Dev(), -42);
        air_.SetSignal(&peerB_, &slot_->Dev(), -71);
    }
    void BeforeClose() override {
        if (adapter_ != nullptr) adapter_->SnifferModeOn = 0;
        if (slot_ != nullptr) {
            air_.Detach(&slot_->Dev());
            slot_->Fw().AttachAir(nullptr);
        }
        air_.Detach(&peerA_);
        air_.Detach(&peerB_);
    }

    // The firmware's monitor command on a channel; the radio follows it.
    void MonitorOn(uint8_t band, uint8_t number) {
        ASSERT_EQ(ZqCmdSetSnifferMode(adapter_, 1, band, number, 0), STATUS_SUCCESS);
        const sim::AirBand airBand = band == 1   ? sim::AirBand::Band2G4
                                     : band == 2 ? sim::AirBand::Band5G
                                                 : sim::AirBand::Band6G;
        channel_ = sim::MakeChannel(airBand, number);
        ASSERT_TRUE(WaitFor([&] {
            const auto c = air_.ChannelOf(&slot_->Dev());
            return c.has_value() && c->centerMhz == channel_.centerMhz;
        }));
        air_.Tune(&peerA_, channel_);
        air_.Tune(&peerB_, channel_);
        adapter_->SnifferModeOn = 1;
    }

    // A data frame from a peer to a station elsewhere, at a rate.
    void Send(const Peer& from, const sim::AirRate& rate, bool inAmpdu, size_t payload,
              size_t rateColumn, const std::string& rateText) {
        const bool a = &from == &peerA_;
        airtest::DataSpec s;
        s.da = kElsewhere;
        s.bssid = a ? kPeerA : kPeerB;
        s.sa = s.bssid;
        s.qos = rate.mode != sim::AirRateMode::Cck && rate.mode != sim::AirRateMode::Ofdm;
        s.seq = seq_++;
        s.etherType = 0x88B5;  // a local protocol: the body is not dissected
        s.payload = airtest::Payload(payload, static_cast<uint8_t>(s.seq));
        sim::AirFrame f;
        f.channel = channel_;
        f.rate = rate;
        f.inAmpdu = inAmpdu;
        f.mpdu = airtest::DataFrame(s);
        sent_.push_back(
            {f.mpdu, channel_.centerMhz, a ? -42 : -71, s.seq, rateColumn, rateText, inAmpdu});
        air_.Send(std::move(f), &from);
    }

    // The capture as one file: the messages concatenated.
    std::filesystem::path WriteCapture() {
        const auto path = std::filesystem::temp_directory_path() /
                          ("qvo_sniffer_" + std::to_string(::getpid()) + ".pcap");
        const std::vector<uint8_t> bytes = capture_.Concatenated();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    os::TraceBinaryConsumer capture_{SNIFFER_TRACE_PROVIDER, SNIFFER_TRACE_FLAG,
                                     SNIFFER_TRACE_LEVEL};
    sim::Air air_;
    Peer peerA_;
    Peer peerB_;
    sim::AirChannel channel_;
    uint16_t seq_ = 100;
    std::vector<Sent> sent_;
};

INSTANTIATE_TEST_SUITE_P(, SnifferE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });


TEST_P(SnifferE2e, CaptureOfEveryBandReadsBackInTsharkByteEqual) {
    const uint32_t poolFree = RxDmaqStat(adapter_, 0);
    SnifferCaptureStart(adapter_);
    using M = sim::AirRateMode;
    MonitorOn(1, 6);
    Send(peerA_, {M::Cck, 0, 1, 20, false, 1000}, false, 40, kLegacyRate, "1");
    Send(peerB_, {M::Cck, 0, 1, 20, false, 11000}, false, 300, kLegacyRate, "11");
    Send(peerA_, {M::Ofdm, 0, 1, 20, false, 54000}, false, 900, kLegacyRate, "54");
    Send(peerB_, {M::Ht, 7, 1, 40, true, 0}, true, 1200, kHtMcs, "7");
    MonitorOn(2, 149);
    Send(peerA_, {M::Vht, 8, 2, 80, true, 0}, true, 1500, kVhtMcs, "8");
    Send(peerB_, {M::Vht, 3, 1, 40, false, 0}, false, 64, kVhtMcs, "3");
    Send(peerA_, {M::He, 11, 2, 160, false, 0}, false, 500, kHeMcs, "0x000b");
    MonitorOn(3, 37);
    Send(peerB_, {M::He, 9, 1, 80, true, 0}, true, 700, kHeMcs, "0x0009");
    Send(peerA_, {M::Ofdm, 0, 1, 20, false, 6000}, false, 10, kLegacyRate, "6");

    const size_t messages = 1 + 3 * sent_.size();
    ASSERT_TRUE(WaitFor([&] { return capture_.Count() >= messages; }))
        << capture_.Count() << " of " << messages;
    ASSERT_EQ(ZqCmdSetSnifferMode(adapter_, 0, 0, 0, 0), STATUS_SUCCESS);
    adapter_->SnifferModeOn = 0;
    EXPECT_EQ(capture_.Count(), messages);
    EXPECT_TRUE(WaitFor([&] { return RxDmaqStat(adapter_, 0) == poolFree; }));
    EXPECT_EQ(adapter_->SnifferDataCount.load(), sent_.size());

    // The file, walked record by record: the frames as sent, in order.
    const std::filesystem::path path = WriteCapture();
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(file.size(), 24u);
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    size_t at = 24;
    for (const Sent& s : sent_) {
        ASSERT_LE(at + 16, file.size());
        const uint32_t length = u32(at + 8);
        ASSERT_EQ(u32(at + 12), length);
        ASSERT_LE(at + 16 + length, file.size());
        const uint16_t radiotap = static_cast<uint16_t>(file[at + 18] | file[at + 19] << 8);
        ASSERT_EQ(length, radiotap + s.mpdu.size());
        const auto frame = file.begin() + static_cast<std::ptrdiff_t>(at + 16 + radiotap);
        EXPECT_TRUE(std::equal(s.mpdu.begin(), s.mpdu.end(), frame)) << "seq " << s.seq;
        at += 16 + length;
    }
    EXPECT_EQ(at, file.size());

    if (!tsharkcheck::Available()) {
        std::filesystem::remove(path);
        GTEST_SKIP() << "tshark is not installed";
    }
    std::string fields;
    for (const char* c : kColumns) fields += std::string(" -e ") + c;
    const std::string out = toolrun::Output("tshark -n -r '" + path.string() +
                                            "' -T fields -E separator=';'" + fields);
    std::filesystem::remove(path);
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
        ASSERT_LT(i, sent_.size()) << out;
        const Sent& s = sent_[i];
        SCOPED_TRACE(line);
        std::vector<std::string> v;
        std::string cell;
        std::istringstream cells(line);
        while (std::getline(cells, cell, ';')) v.push_back(cell);
        v.resize(std::size(kColumns));
        EXPECT_EQ(v[0], std::to_string(s.frequency));
        // The strongest chain first, then each chain's own signal.
        EXPECT_EQ(v[1], std::to_string(s.signal) + "," + std::to_string(s.signal) + "," +
                            std::to_string(s.signal));
        EXPECT_EQ(v[2], std::to_string(s.seq));
        EXPECT_EQ(v[3], "02:77:00:00:00:01");
        EXPECT_EQ(v[s.rateColumn], s.rate);
        // The A-MPDU reference is the frame's sequence number.
        EXPECT_EQ(v[8], s.inAmpdu ? std::to_string(s.seq) : "");
        EXPECT_EQ(v[9], "");  // not malformed
    }
    EXPECT_EQ(i, sent_.size()) << out;
}

}  // namespace
