// Diagnostic capture files: a core dump in pieces written to "CoreDump" and
// followed by exactly one recovery of type 6; ICS log and raw-data records
// in the time-stamped ICS log, with their exact bytes; records that claim
// more than they hold are dropped. Files are readable by administrators only.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "driver/Common/common.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/diagcapture_csi.h"
#include "driver/Common/recv.h"
#include "os/kernel/files.h"
#include "sim/firmware/faults.h"
#include "sim/firmware/fw_wire.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/recovery_doubles.h"

namespace {

// The capture commands handled, with the thread that ran each.
struct Handled {
    uint32_t id;
    os::ThreadObject* thread;
};
std::mutex gHandledMutex;
std::vector<Handled> gHandled;

NTSTATUS RecordingHandler(PortContext* port, uint32_t id, uint8_t* payload, uint32_t length) {
    {
        std::lock_guard lock(gHandledMutex);
        gHandled.push_back({id, os::CurrentThread()});
    }
    return recoverytest::ControlHandler(port, id, payload, length);
}

class DiagCapture : public FwChannelFixture {
protected:
    void SetUp() override {
        FwChannelFixture::SetUp();
        Use(0x3A43, true);
        recoverytest::InstallDoubles(adapter_, &calls_);
        {
            std::lock_guard lock(gHandledMutex);
            gHandled.clear();
        }
        gControlThreadHandler = RecordingHandler;
        adapter_->AdapterRunning = 1;
        adapter_->Registry.SysRcvyEn = 1;
        DiagCaptureInit(adapter_);
    }
    void TearDown() override {
        if (threadsStarted_) StopThreads();  // as at halt: no command runs any more
        DiagCaptureRelease(adapter_);
        recoverytest::gCalls = nullptr;
        FwChannelFixture::TearDown();
    }
    void Dump(const std::string& piece, uint8_t s2d = 0) {
        const std::vector<uint8_t> packet =
            sim::fw::AssertDumpPacket(sim::Generation::Older, piece, s2d);
        RecvDispatchFwEventPacket(adapter_, packet);
    }
    std::string Read(const std::filesystem::path& path) {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    std::filesystem::path OnlyFile(const std::string& prefix) {
        std::filesystem::path found;
        for (const auto& e : std::filesystem::directory_iterator(sandbox_.Root())) {
            if (e.path().filename().string().rfind(prefix, 0) == 0) found = e.path();
        }
        return found;
    }

    std::vector<Handled> HandledOf(uint32_t id) {
        std::lock_guard lock(gHandledMutex);
        std::vector<Handled> out;
        for (const Handled& h : gHandled) {
            if (h.id == id) out.push_back(h);
        }
        return out;
    }

    os::ScopedFileSandbox sandbox_;
    recoverytest::Calls calls_;
};

TEST_F(DiagCapture, CoreDumpInPiecesIsWrittenThenOneRecoveryOfType6) {
    Dump("ignored: another index", 1);
    os::Clock::AdvanceMs(1000);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.Root() / "CoreDump"));

    Dump(";[core dump start]\n");
    os::Clock::AdvanceMs(400);  // pieces 400 ms apart keep the file open
    Dump("piece two\n");
    os::Clock::AdvanceMs(400);
    Dump("piece three\n");
    EXPECT_EQ(calls_.recoveryRequests.load(), 0u);
    os::Clock::AdvanceMs(600);
    ASSERT_TRUE(Eventually([&] { return calls_.recoveryRequests.load() == 1; }));
    EXPECT_EQ(Read(sandbox_.Root() / "CoreDump"), ";[core dump start]\npiece two\npiece three\n");
    EXPECT_EQ(calls_.Count(recoverytest::Op::FwRecovery), 1u);
    EXPECT_EQ(adapter_->RecoveryCountType6, 1);
    EXPECT_EQ(adapter_->CoreDumpInProgress.load(), 0);
    os::FileAcl acl = os::FileAcl::Default;
    ASSERT_EQ(os::FileQueryAcl(u"\\SystemRoot\\System32\\drivers\\CoreDump", &acl), STATUS_SUCCESS);
    EXPECT_EQ(acl, os::FileAcl::AdminsOnly);
    // Nothing more comes: no second recovery.
    os::Clock::AdvanceMs(2000);
    EXPECT_EQ(calls_.recoveryRequests.load(), 1u);
}

// Kestrel's firmware sends its dump as unified events, one piece per
// element: the same file and the one recovery, and the dump ends with its
// end mark instead of only by the quiet time.
TEST_F(DiagCapture, UnifiedCoreDumpPiecesLandInTheSameFileAndEndAtTheEndMark) {
    adapter_->PciDeviceId = 0x3A45;
    const auto send = [&](std::initializer_list<std::string> pieces) {
        std::vector<uint8_t> elements;
        for (const std::string& piece : pieces) {
            sim::fw::AppendTlv(elements, 0, std::vector<uint8_t>(piece.begin(), piece.end()));
        }
        RecvDispatchFwEventPacket(
            adapter_, sim::fw::UnifiedEventPacket(sim::Generation::Newer, 0x2C, 0, {}, elements));
    };
    send({";;[RADIOSYS] coredump start\n", "piece two\n"});
    EXPECT_EQ(adapter_->CoreDumpInProgress.load(), 1);
    EXPECT_EQ(adapter_->CoreDumpHeaderPending.load(), 0);  // the start mark ends the header
    os::Clock::AdvanceMs(400);
    send({"piece three ;coredump end\n"});
    EXPECT_EQ(adapter_->CoreDumpInProgress.load(), 0);
    EXPECT_EQ(calls_.recoveryRequests.load(), 0u);  // the file closes after the quiet time
    os::Clock::AdvanceMs(600);
    ASSERT_TRUE(Eventually([&] { return calls_.recoveryRequests.load() == 1; }));
    EXPECT_EQ(Read(sandbox_.Root() / "CoreDump"),
              ";;[RADIOSYS] coredump start\npiece two\npiece three ;coredump end\n");
    os::Clock::AdvanceMs(2000);
    EXPECT_EQ(calls_.recoveryRequests.load(), 1u);
}

TEST_F(DiagCapture, BluetoothDumpGoesToItsOwnFileAndRaisesNoRecovery) {
    std::string piece("bt_coredump", 12);
    piece += "bt text";
    Dump(piece);
    os::Clock::AdvanceMs(600);
    ASSERT_TRUE(Eventually([&] { return adapter_->CoreDumpInProgress.load() == 0; }));
    StopThreads();  // the close that cleared the mark has finished
    EXPECT_EQ(Read(sandbox_.Root() / "CoreDumpBT"), piece);
    EXPECT_EQ(calls_.recoveryRequests.load(), 0u);
}

TEST_F(DiagCapture, IcsRecordsLandInTheTimedLogExactlyAndOverlongOnesAreDropped) {
    const uint8_t on = 1;
    ASSERT_TRUE(DiagCaptureControlCmd(adapter_, INTERNAL_CMD_ICS_LOG_FILE, &on, 1));
    const std::filesystem::path log = OnlyFile("IcsLog_");
    ASSERT_FALSE(log.empty());
    const std::string name = log.filename().string();
    EXPECT_EQ(name.substr(name.size() - 4), ".bin");
    EXPECT_EQ(std::count(name.begin(), name.end(), '_'), 6);

    const uint8_t packet[] = {6, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xEE};  // records 6 of 7 bytes
    ASSERT_TRUE(DiagCaptureControlCmd(adapter_, INTERNAL_CMD_ICS_LOG_RECORD, packet, sizeof(packet)));
    const uint8_t overlong[] = {9, 0, 1, 2};
    DiagCaptureControlCmd(adapter_, INTERNAL_CMD_ICS_LOG_RECORD, overlong, sizeof(overlong));

    // Raw PHY data: value at 8, count at 12, block at 36, words big-endian.
    std::vector<uint8_t> raw(36 + 8, 0);
    raw[8] = 0x78; raw[9] = 0x56; raw[10] = 0x34; raw[11] = 0x12;
    raw[12] = 2;
    const uint8_t words[8] = {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD};
    std::copy(std::begin(words), std::end(words), raw.begin() + 36);
    std::vector<uint8_t> event(12, 0);
    event[0] = static_cast<uint8_t>(12 + raw.size());
    event.insert(event.end(), raw.begin(), raw.end());
    // From the receive path (in its DPC here): the record goes to the ICS
    // thread, the only one that touches the file once it exists.
    {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        nicExtEventPhyIcsRawData(adapter_, event);
    }
    raw[12] = 3;  // claims a word the event does not carry
    std::copy(raw.begin(), raw.end(), event.begin() + 12);
    nicExtEventPhyIcsRawData(adapter_, event);

    const uint8_t off = 0;
    ASSERT_EQ(ZQEnqueueIcsCmd(adapter_, port0_, INTERNAL_CMD_ICS_LOG_FILE, &off, 1),
              STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return HandledOf(INTERNAL_CMD_ICS_LOG_FILE).size() == 1; }));
    const std::vector<Handled> raws = HandledOf(INTERNAL_CMD_ICS_RAW_RECORD);
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(raws[0].thread, adapter_->IcsCmdThread.ThreadObject);
    const std::vector<uint8_t> golden = {
        0xAF, 0x8C, 0xE9, 0x44, 0, 0, 0, 0, 12, 0, 6, 0, 6, 0, 0xA1, 0xA2, 0xA3, 0xA4,
        0xAF, 0x8C, 0xE9, 0x44, 0x78, 0x56, 0x34, 0x12, 13, 0, 8, 0,
        0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA};
    const std::string bytes = Read(log);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), golden);
    os::FileAcl acl = os::FileAcl::Default;
    std::u16string nt = u"\\SystemRoot\\System32\\drivers\\";
    for (char ch : name) nt.push_back(static_cast<char16_t>(ch));
    ASSERT_EQ(os::FileQueryAcl(nt, &acl), STATUS_SUCCESS);
    EXPECT_EQ(acl, os::FileAcl::AdminsOnly);
}

// CSI events reach the time-stamped CSI log through the event dispatch as
// whole records (head and every entry), cleaned up and in sub-carrier order
// in processing mode 2; an event over 2,500 bytes writes nothing.
TEST_F(DiagCapture, CsiEventsAppendWholeRecordsToTheCsiLog) {
    adapter_->CsiSettings[CSI_SETTING_MODE] = 2;
    auto word = [](std::vector<uint8_t>& e, uint32_t tag, uint32_t length, uint32_t v) {
        for (uint32_t x : {tag, length, v}) {
            for (int k = 0; k < 4; ++k) e.push_back(static_cast<uint8_t>(x >> (8 * k)));
        }
    };
    std::vector<uint8_t> payload;
    word(payload, 1, 4, 0);   // 20 MHz
    word(payload, 12, 4, 1);  // legacy format
    word(payload, 8, 4, 0);   // 64 samples out
    word(payload, 5, 4, 64);
    word(payload, 6, 128, 0);
    payload.resize(payload.size() - 4);
    for (int k = 0; k < 64; ++k) payload.insert(payload.end(), {static_cast<uint8_t>(k + 1), 0});
    word(payload, 20, 4, 0);
    auto send = [&](const std::vector<uint8_t>& p) {
        RecvDispatchFwEventPacket(
            adapter_, sim::fw::LegacyEventPacket(sim::Generation::Older, 0x3C, 0, 0, p));
    };
    send(payload);
    send(payload);
    std::vector<uint8_t> tooLong(2501, 0);
    send(tooLong);

    const std::filesystem::path log = OnlyFile("CsiLog_");
    ASSERT_FALSE(log.empty());
    DiagCaptureRelease(adapter_);
    const std::string bytes = Read(log);
    const uint32_t t = 4 * 64 + 57 + 31;
    ASSERT_EQ(bytes.size(), 2 * (5 + t));
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), CSI_RECORD_MAGIC);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]) | static_cast<uint8_t>(bytes[2]) << 8, static_cast<int>(t));
    EXPECT_EQ(bytes.substr(0, 5 + t), bytes.substr(5 + t));
    // The I entry follows 9 entries (4+4+11+4+4+4+4+9+7 bytes) behind the head.
    const size_t iEntry = 5 + 51;
    ASSERT_EQ(static_cast<uint8_t>(bytes[iEntry]), 8);
    auto sample = [&](size_t k) { return static_cast<uint8_t>(bytes[iEntry + 3 + 2 * k]); };
    EXPECT_EQ(sample(0), 0);       // sub-carrier -32: a guard, cleared
    EXPECT_EQ(sample(5), 0);       // -27: a guard
    EXPECT_EQ(sample(6), 39);      // -26: FFT index 38 held 39
    EXPECT_EQ(sample(32), 0);      // DC
    EXPECT_EQ(sample(33), 2);      // +1
    EXPECT_EQ(sample(58), 27);     // +26
    EXPECT_EQ(sample(59), 0);      // +27: a guard
}

TEST(DiagCaptureParsers, IcsPacketsAndRawDataAreBoundedByWhatTheyHold) {
    struct Row {
        std::vector<uint8_t> packet;
        NTSTATUS status;
        uint16_t n;
    };
    const Row rows[] = {{{}, STATUS_INVALID_PARAMETER, 0},
                        {{4}, STATUS_INVALID_PARAMETER, 0},
                        {{2, 0}, STATUS_SUCCESS, 2},
                        {{0, 0}, STATUS_SUCCESS, 0},
                        {{5, 0, 1, 2}, STATUS_INVALID_PARAMETER, 0},
                        {{0xFF, 0xFF, 1}, STATUS_INVALID_PARAMETER, 0}};
    for (const Row& r : rows) {
        uint16_t n = 0;
        EXPECT_EQ(DiagParseIcsLogPacket(r.packet, &n), r.status);
        if (r.status == STATUS_SUCCESS) {
            EXPECT_EQ(n, r.n);
        }
    }
    std::vector<uint8_t> raw(40 + 4 * 256, 0);
    uint32_t value = 0;
    uint32_t words = 0;
    raw[16] = 0x01; raw[17] = 0x01;  // unified count 257: more than the block
    EXPECT_EQ(DiagParseIcsRawData(raw, 4, &value, &words), STATUS_INVALID_PARAMETER);
    raw[16] = 0; raw[17] = 0x01;  // 256 words fit
    EXPECT_EQ(DiagParseIcsRawData(raw, 4, &value, &words), STATUS_SUCCESS);
    EXPECT_EQ(words, 256u);
    EXPECT_EQ(DiagParseIcsRawData(std::span(raw).first(40 + 4 * 255), 4, &value, &words),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
