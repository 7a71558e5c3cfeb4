// The private control device end to end: a running adapter in the simulator
// and requests through the stand-in's device path (open under a caller
// identity, control requests with their buffers, pending, cancel, close).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "os/kernel/clock.h"
#include "os/kernel/io.h"
#include "os/wdi/oids.h"
#include "sim/firmware/slot.h"
#include "tests/support/opened_sim_fixture.h"
#include "tools/qvosim/settle.h"

namespace {

constexpr uint16_t kHeron = 0x3A42;
constexpr uint32_t kGetCr = 0xFFFCF001;
constexpr uint32_t kSetCr = 0xFFFCF002;
constexpr uint32_t kSetIoMode = 0xFFFCF128;
constexpr uint32_t kGetCoex = 0xFFFCF003;
constexpr uint32_t kWaitFwAnswer = 0xFFFCF100;
constexpr uint32_t kVerifSysRcvy = 0xFFFCFA00;
constexpr uint32_t kSetScanNoAp = 0xFFFCF12B;
constexpr uint32_t kSetTestYb = 0xFFFCF12A;
constexpr uint32_t kSetD3Cfg = 0xFFFCF022;

std::vector<uint8_t> Code(uint32_t code) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &code, 4);
    return v;
}
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t size = 0) {
    std::vector<uint8_t> v(std::max(size, words.size() * 4), 0);
    size_t at = 0;
    for (uint32_t w : words) {
        std::memcpy(v.data() + at, &w, 4);
        at += 4;
    }
    return v;
}
uint32_t WordAt(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// A legacy register answer (event 0x05) as the firmware frames it.
std::vector<uint8_t> RegisterAnswer(uint32_t address, uint32_t value, uint16_t length = 20) {
    std::vector<uint8_t> event(std::max<size_t>(length, 20), 0);
    std::memcpy(event.data(), &length, 2);
    event[4] = 0x05;
    std::memcpy(event.data() + 12, &address, 4);
    std::memcpy(event.data() + 16, &value, 4);
    return event;
}

class PrivateDevice : public OpenedSimFixture<> {
protected:
    void SetUp() override {
        OpenedSimFixture<>::SetUp();
        adapter_ = PlugAndOpen(kHeron);
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool_),
                  STATUS_SUCCESS);
    }
    void BeforeClose() override { tool_.reset(); }

    os::io::Result Send(uint32_t code, std::vector<uint8_t>& buffer) {
        return tool_->Control(IOCTL_QVO_PRIVATE, Code(code), buffer);
    }
    std::unique_ptr<os::io::Request> Park(uint32_t code, const std::vector<uint8_t>& parameters) {
        return tool_->Submit(IOCTL_QVO_PRIVATE, Code(code), parameters,
                             static_cast<uint32_t>(parameters.size()));
    }
    // Lets the driver and the device finish, then moves the virtual clock.
    bool AdvanceUntil(const std::function<bool()>& done, int stepMs = 10) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            qvosim::SettleDriver(slot_->Dev(), adapter_, std::chrono::seconds(1));
            os::Clock::AdvanceMs(stepMs);
        }
        return done();
    }

    AdapterContext* adapter_ = nullptr;
    std::unique_ptr<os::io::Handle> tool_;
};

// Only the system and administrators may open the device; every other
// major function succeeds and moves nothing; codes no table holds
// answer STATUS_NOT_IMPLEMENTED.
TEST_F(PrivateDevice, AdminOnlyOpenAndNotImplementedCodes) {
    std::unique_ptr<os::io::Handle> other;
    EXPECT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::User(), &other),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(os::io::Handle::Open(u"\\DosDevices\\QVOWLAN", os::CallerToken::System(), &other),
              STATUS_SUCCESS);
    std::vector<uint8_t> bytes(16, 0xAB);
    EXPECT_EQ(other->Read(bytes).Information, 0u);
    EXPECT_EQ(other->Write(bytes).Status, STATUS_SUCCESS);
    EXPECT_EQ(other->Control(0x00220000, Code(kGetCr), bytes).Information, 0u);
    other.reset();

    for (uint32_t code : {0x12345678u, 0xFFFCF000u}) {
        std::vector<uint8_t> buffer(512, 0);
        const os::io::Result r = Send(code, buffer);
        EXPECT_EQ(r.Status, STATUS_NOT_IMPLEMENTED) << std::hex << code;
        EXPECT_EQ(r.Information, 0u);
    }
    // Fewer than four input bytes carry no code.
    std::vector<uint8_t> buffer(8, 0);
    EXPECT_EQ(tool_->Control(IOCTL_QVO_PRIVATE, std::vector<uint8_t>{1, 2}, buffer).Status,
              STATUS_INVALID_PARAMETER);
    // An output buffer the system cannot map.
    os::io::FailNextMdlMapping();
    EXPECT_EQ(Send(kGetCr, buffer).Status, STATUS_INSUFFICIENT_RESOURCES);
}

// Every served handler checks the lengths it uses: a buffer one byte short
// (or of another length where the rule is exact) answers with the length it
// needs and touches nothing.
TEST_F(PrivateDevice, ShortBuffersAnswerTheNeededLength) {
    struct Case {
        uint32_t code;
        uint32_t size;
        bool exact;
    };
    const Case cases[] = {
        {0xFFFCF001, 8, false},   {0xFFFCF002, 8, false},  {0xFFFCF128, 4, false},
        {0xFFFCF003, 464, false}, {0xFFFCF013, 328, false}, {0xFFFCF100, 20, false},
        {0xFFFCF116, 8, false},   {0xFFFCFA00, 4, true},   {0xFFFCF021, 24, true},
        {0xFFFCF022, 8, true},    {0xFFFCF12C, 4, true},   {0xFFFCF12A, 4, true},
        {0xFFFCF12B, 4, true},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> lengths{c.size - 1, 0};
        if (c.exact) lengths.push_back(c.size + 1);
        for (uint32_t length : lengths) {
            std::vector<uint8_t> buffer(length, 0);
            const os::io::Result r = Send(c.code, buffer);
            EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW) << std::hex << c.code << " " << length;
            EXPECT_EQ(r.Information, c.size) << std::hex << c.code << " " << length;
        }
    }
    std::vector<uint8_t> empty;
    const os::io::Result r = Send(0xFFFCF005, empty);  // station refresh
    EXPECT_EQ(r.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.Information, 0u);
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 0u);
    EXPECT_EQ(adapter_->ScanNoApResetAsked.load(), 0u);
}

// Below the direct window a register is read at once from the device; above
// it the request is parked and the firmware's answer completes it with the
// 8 bytes; in direct mode the tool's address must lie in the chip's map and
// the mapped window, and an unaligned firmware address is refused.
TEST_F(PrivateDevice, RegisterReadsDirectAndThroughTheFirmware) {
    constexpr uint32_t kChipDma = 0x7C020000;  // window offset 0
    slot_->Dev().PokeRegister(kChipDma + 0x200, 0x13572468);
    std::vector<uint8_t> buffer = Words({0x200, 0});
    os::io::Result r = Send(kGetCr, buffer);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 8u);
    EXPECT_EQ(WordAt(buffer, 4), 0x13572468u);

    constexpr uint32_t kFirmwareOnly = 0x820C0094;
    slot_->Dev().PokeRegister(kFirmwareOnly, 0x00050000);
    std::unique_ptr<os::io::Request> parked = Park(kGetCr, Words({kFirmwareOnly, 0}));
    ASSERT_TRUE(AdvanceUntil([&] { return parked->Done(); }));
    r = parked->Wait();
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 8u);
    EXPECT_EQ(WordAt(parked->Output(), 0), kFirmwareOnly);
    EXPECT_EQ(WordAt(parked->Output(), 4), slot_->Dev().PeekRegister(kFirmwareOnly));

    buffer = Words({1});
    ASSERT_EQ(Send(kSetIoMode, buffer).Status, STATUS_SUCCESS);
    for (uint32_t refused : {kFirmwareOnly, 0x00FFFFF0u, 0xFFFFFFFCu}) {
        buffer = Words({refused, 0xDEADBEEF});
        EXPECT_EQ(Send(kSetCr, buffer).Status, STATUS_INVALID_PARAMETER) << std::hex << refused;
        EXPECT_EQ(Send(kGetCr, buffer).Status, STATUS_INVALID_PARAMETER) << std::hex << refused;
    }
    EXPECT_EQ(slot_->Dev().PeekRegister(kFirmwareOnly), 0x00050000u);
    buffer = Words({kChipDma + 0x204, 0x2468ACE0});
    EXPECT_EQ(Send(kSetCr, buffer).Status, STATUS_SUCCESS);
    EXPECT_EQ(slot_->Dev().PeekRegister(kChipDma + 0x204), 0x2468ACE0u);
    buffer = Words({0});
    ASSERT_EQ(Send(kSetIoMode, buffer).Status, STATUS_SUCCESS);
    buffer = Words({kFirmwareOnly + 2, 0});
    EXPECT_EQ(Send(kGetCr, buffer).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 0u);
}

// Answers are matched by the event they answer (and, for a register, its
// address): an answer that comes after its request was cancelled completes
// nothing else, and an answer of the wrong length completes nothing.
TEST_F(PrivateDevice, LateAnswerAfterCancelCompletesNothingElse) {
    slot_->Fw().SetStalled(true);
    std::unique_ptr<os::io::Request> first = Park(kGetCr, Words({0x820C0094, 0}));
    first->Cancel();
    EXPECT_EQ(first->Wait().Status, STATUS_CANCELLED);
    std::unique_ptr<os::io::Request> coex = Park(kGetCoex, std::vector<uint8_t>(464, 0));
    std::unique_ptr<os::io::Request> second = Park(kGetCr, Words({0x820C0098, 0}));
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 2u);

    ProcessAccessReg(adapter_, RegisterAnswer(0x820C0094, 0x11111111));  // the late one
    ProcessAccessReg(adapter_, RegisterAnswer(0x820C0098, 0x22222222, 24));  // wrong length
    EXPECT_FALSE(coex->Done());
    EXPECT_FALSE(second->Done());
    ProcessAccessReg(adapter_, RegisterAnswer(0x820C0098, 0x22222222));
    ASSERT_TRUE(second->Done());
    EXPECT_EQ(second->Wait().Information, 8u);
    EXPECT_EQ(WordAt(second->Output(), 4), 0x22222222u);
    EXPECT_FALSE(coex->Done());

    // A request waiting for any answer takes only what its buffer holds.
    std::unique_ptr<os::io::Request> any = Park(kWaitFwAnswer, std::vector<uint8_t>(20, 0));
    std::vector<uint8_t> chip(12 + 328, 0x5A);
    const uint16_t length = static_cast<uint16_t>(chip.size());
    std::memcpy(chip.data(), &length, 2);
    chip[4] = 0x44;
    ProcessGetChipReq(adapter_, chip);
    ASSERT_TRUE(any->Done());
    EXPECT_EQ(any->Wait().Information, 20u);
    EXPECT_FALSE(coex->Done());
    coex->Cancel();
    EXPECT_EQ(coex->Wait().Status, STATUS_CANCELLED);
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 0u);
    slot_->Fw().SetStalled(false);
}

// A parked request whose answer never comes is cancelled once the tool has
// been quiet for four seconds of the virtual clock; closing the handle
// cancels what it still has in flight.
TEST_F(PrivateDevice, ParkedRequestsEndByIdleTimeOrClose) {
    slot_->Fw().SetStalled(true);
    std::unique_ptr<os::io::Request> oldest = Park(kWaitFwAnswer, std::vector<uint8_t>(20, 0));
    std::unique_ptr<os::io::Request> younger = Park(kWaitFwAnswer, std::vector<uint8_t>(20, 0));
    const int64_t start = os::Clock::SystemTime();
    ASSERT_TRUE(AdvanceUntil([&] { return oldest->Done(); }, 100));
    EXPECT_GE(os::Clock::SystemTime() - start, 4000 * os::Clock::kTicksPerMs);
    EXPECT_EQ(oldest->Wait().Status, STATUS_CANCELLED);
    EXPECT_FALSE(younger->Done());
    std::unique_ptr<os::io::Request> kept = Park(kWaitFwAnswer, std::vector<uint8_t>(20, 0));
    tool_.reset();
    EXPECT_EQ(younger->Wait().Status, STATUS_CANCELLED);
    EXPECT_EQ(kept->Wait().Status, STATUS_CANCELLED);
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 0u);
    slot_->Fw().SetStalled(false);
}

// The subsystem-reset test is seen by the device as a reset; the request
// that would tear the adapter down in place reports the firmware stalled
// once (it runs twice per request) and leaves the adapter running for the
// OS's reset.
TEST_F(PrivateDevice, RecoveryTestsGoThroughTheResetPaths) {
    adapter_->WdiConfig.FwStallRecovery |= FW_STALL_RECOVERY_WFSYS;
    const uint32_t resets = slot_->Dev().WfsysResetCount();
    std::vector<uint8_t> buffer = Words({3});
    ASSERT_EQ(Send(kVerifSysRcvy, buffer).Status, STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] {
        return slot_->Dev().WfsysResetCount() > resets &&
               adapter_->ErrorRecoveryRunning.load() == 0;
    }));
    EXPECT_EQ(slot_->Dev().WfsysResetCount(), resets + 1);
    buffer = Words({9});
    EXPECT_EQ(Send(kVerifSysRcvy, buffer).Status, STATUS_INVALID_PARAMETER);

    host_.ClearIndications();
    buffer = Words({7});
    const os::io::Result r = Send(kSetScanNoAp, buffer);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 4u);
    EXPECT_EQ(adapter_->ScanNoApTestByte.load(), 7);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED), 1u);
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_STOP_MASK, 0u);
    buffer = Words({0x12});
    EXPECT_EQ(Send(kSetTestYb, buffer).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->TestYBFlag, 0x12);
    buffer = {0, 0, 0, 0, 1, 3, 2, 0};
    EXPECT_EQ(Send(kSetD3Cfg, buffer).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->D3ColdOverrideValue.load(), 2);
    buffer = {0, 0, 0, 0, 1, 2, 2, 0};
    EXPECT_EQ(Send(kSetD3Cfg, buffer).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->D3ColdOverrideFlag.load(), 0);
}

// The halt and a surprise removal cancel every parked request before the
// adapter goes; the tool's late cancel and close touch nothing freed (ASan).
class PrivateDeviceTeardown : public PrivateDevice, public ::testing::WithParamInterface<bool> {};

TEST_P(PrivateDeviceTeardown, CancelsEveryParkedRequest) {
    slot_->Fw().SetStalled(true);
    std::unique_ptr<os::io::Request> a = Park(kGetCr, Words({0x820C0094, 0}));
    std::unique_ptr<os::io::Request> b = Park(kGetCoex, std::vector<uint8_t>(464, 0));
    ASSERT_EQ(adapter_->PendingIrpCount.load(), 2u);
    if (GetParam()) host_.SurpriseRemove();
    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    opened_ = false;
    EXPECT_EQ(a->Wait().Status, STATUS_CANCELLED);
    EXPECT_EQ(b->Wait().Status, STATUS_CANCELLED);
    EXPECT_EQ(os::io::DeviceCount(), 0u);
    std::vector<uint8_t> buffer = Words({0, 0});
    EXPECT_EQ(Send(kGetCr, buffer).Status, STATUS_DELETE_PENDING);
    a->Cancel();
    tool_.reset();
    std::unique_ptr<os::io::Handle> again;
    EXPECT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &again),
              STATUS_OBJECT_NAME_NOT_FOUND);
}
INSTANTIATE_TEST_SUITE_P(HaltOrSurpriseRemoval, PrivateDeviceTeardown, ::testing::Bool());

// File removal stays inside the driver's directory; the port-idle test
// follows the ports' links.
TEST_F(PrivateDevice, FileRemovalIsConfinedAndPortIdleFollowsLinks) {
    sandbox_->Put("victim.bin", "x");
    const std::filesystem::path outside = sandbox_->Root().parent_path() / "qvo_outside.bin";
    std::ofstream(outside) << "y";
    DeleteFile(u"\\SystemRoot\\System32\\drivers\\..\\qvo_outside.bin");
    DeleteFile(u"\\SystemRoot\\System32\\drivers\\missing.bin");
    EXPECT_TRUE(std::filesystem::exists(outside));
    std::filesystem::remove(outside);
    DeleteFile(u"\\SystemRoot\\System32\\drivers\\victim.bin");
    EXPECT_FALSE(std::filesystem::exists(sandbox_->Root() / "victim.bin"));

    EXPECT_TRUE(IsAllPortIdle(adapter_));
    adapter_->Ports[0]->UserCfg.ConnectionFlags.fetch_or(0x1);
    EXPECT_FALSE(IsAllPortIdle(adapter_));
    adapter_->Ports[0]->UserCfg.ConnectionFlags.fetch_and(~0x1u);

    uint8_t tool[SCAN_QUERY_RECORD_LENGTH];
    uint8_t work[SCAN_QUERY_RECORD_LENGTH] = {};
    for (uint32_t i = 0; i < SCAN_QUERY_RECORD_LENGTH; ++i) tool[i] = static_cast<uint8_t>(i + 1);
    CopyScanQueryInput(tool, work);
    EXPECT_EQ(work[0], 1);
    EXPECT_EQ(work[35], 36);
    EXPECT_EQ(work[41], 42);
    EXPECT_EQ(work[42], 0);  // channel is an output
    EXPECT_EQ(work[63], 64);
    uint8_t back[SCAN_QUERY_RECORD_LENGTH] = {};
    FillScanQueryOutput(back, tool);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[42], 43);
    EXPECT_EQ(back[62], 63);
    EXPECT_EQ(back[63], 0);
}

}  // namespace
