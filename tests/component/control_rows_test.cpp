// The control thread's PHY-mode, raw-send and stored-frame rows: the PHY
// mode a poster hands over is applied, a whole firmware-command message
// goes to the chip's send operation, and the stored connection frame goes
// out again while the port still waits for its connection (three times at
// most). The unicast-cipher setter is the PHY-mode row's poster.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd_types.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "os/kernel/clock.h"
#include "tests/support/link_fixture.h"

namespace {

std::mutex gLock;
std::vector<std::vector<uint8_t>> gFrames;
std::vector<uint8_t> gTokens;
std::vector<uint8_t> gSentIds;
PortContext* gStopAfterFirst = nullptr;

NTSTATUS TakeFrame(AdapterContext* adapter, uint8_t* block, uint32_t length, uint8_t token) {
    {
        std::lock_guard lock(gLock);
        gFrames.emplace_back(block, block + length);
        gTokens.push_back(token);
    }
    // The connection the frame asked for comes about: no more resends.
    if (gStopAfterFirst != nullptr) gStopAfterFirst->PendingConnect = 0;
    MlmeFreeMemory(adapter, block);
    return STATUS_SUCCESS;
}

std::condition_variable gPostedCv;
std::vector<std::pair<uint32_t, uint32_t>> gPosted;  // id, first payload word

NTSTATUS RecordPost(PortContext*, uint32_t id, uint8_t* payload, uint32_t length) {
    uint32_t word = 0;
    if (payload != nullptr && length >= 4) std::memcpy(&word, payload, 4);
    std::lock_guard lock(gLock);
    gPosted.emplace_back(id, word);
    gPostedCv.notify_all();
    return STATUS_SUCCESS;
}

NTSTATUS RecordSend(AdapterContext*, CmdMsg* message) {
    std::lock_guard lock(gLock);
    gSentIds.push_back(message->ExtendedId);
    return STATUS_SUCCESS;
}

class ControlRows : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        ASSERT_EQ(MlmeMemoryPoolInit(adapter_, 4), STATUS_SUCCESS);
        adapter_->MiniportMMRequestStandIn = TakeFrame;
        std::lock_guard lock(gLock);
        gFrames.clear();
        gTokens.clear();
        gSentIds.clear();
        gPosted.clear();
        gStopAfterFirst = nullptr;
    }
    void TearDown() override {
        adapter_->MiniportMMRequestStandIn = nullptr;
        MlmeFreeMemoryHandler(adapter_);
        LinkFixture::TearDown();
    }
    NTSTATUS Run(uint32_t id, std::vector<uint8_t> payload) {
        return NdisCommonControlDispatch(port0_, id, payload.empty() ? nullptr : payload.data(),
                                         static_cast<uint32_t>(payload.size()));
    }
    static std::vector<uint8_t> U32(uint32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    }
    void StoreFrame(const std::vector<uint8_t>& frame) {
        std::memcpy(adapter_->SettingsBlock->StoredFrameBuffer, frame.data(), frame.size());
        adapter_->SettingsBlock->StoredFrameLength = static_cast<uint32_t>(frame.size());
    }
    static size_t FrameCount() {
        std::lock_guard lock(gLock);
        return gFrames.size();
    }
};

}  // namespace

TEST_F(ControlRows, PhyModeRowAppliesTheModeAndRefusesAShortPayload) {
    port0_->PhyMode = PHY_11VHT;
    EXPECT_EQ(Run(INTERNAL_CMD_SET_PHY_MODE, {0x04, 0x00}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port0_->PhyMode, PHY_11VHT);
    // Only the low byte is the mode.
    EXPECT_EQ(Run(INTERNAL_CMD_SET_PHY_MODE, U32(0x100 | PHY_11BGN_MIXED)), STATUS_SUCCESS);
    EXPECT_EQ(port0_->PhyMode, PHY_11BGN_MIXED);
}

TEST_F(ControlRows, RawSendHandsAWholeMessageToTheChipsSendOperation) {
    CmdMsg message;
    message.ExtendedId = 0x42;
    std::vector<uint8_t> payload(sizeof(CmdMsg));
    std::memcpy(payload.data(), static_cast<const void*>(&message), sizeof message);

    adapter_->ChipOps.CmdSendMsg = nullptr;  // no operation: nothing to do
    EXPECT_EQ(Run(INTERNAL_CMD_RAW_SEND, payload), STATUS_SUCCESS);
    adapter_->ChipOps.CmdSendMsg = RecordSend;
    EXPECT_EQ(Run(INTERNAL_CMD_RAW_SEND, std::vector<uint8_t>(payload.begin(), payload.end() - 1)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Run(INTERNAL_CMD_RAW_SEND, payload), STATUS_SUCCESS);
    std::lock_guard lock(gLock);
    EXPECT_EQ(gSentIds, std::vector<uint8_t>{0x42});
}

TEST_F(ControlRows, StoredFrameGoesOutWhileTheConnectionIsPendingThreeTimesAtMost) {
    const std::vector<uint8_t> frame = {0x00, 0x00, 0x3A, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        bool stored;
        uint8_t pending;
        bool connectsAfterFirst;
        size_t sent;
    };
    const Case cases[] = {
        {"pending", true, 1, false, 3},
        {"connects after the first", true, 1, true, 1},
        {"not pending", true, 0, false, 0},
        {"nothing stored", false, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(gLock);
            gFrames.clear();
            gTokens.clear();
            gStopAfterFirst = c.connectsAfterFirst ? port0_ : nullptr;
        }
        adapter_->SettingsBlock->StoredFrameLength = 0;
        if (c.stored) StoreFrame(frame);
        port0_->PendingConnect = c.pending;
        const int64_t before = os::Clock::SystemTime();
        EXPECT_EQ(Run(INTERNAL_CMD_RESEND_FRAME, U32(0)), STATUS_SUCCESS);
        std::lock_guard lock(gLock);
        ASSERT_EQ(gFrames.size(), c.sent);
        for (const auto& f : gFrames) EXPECT_EQ(f, frame);
        // Each attempt draws its own token.
        for (size_t i = 1; i < gTokens.size(); ++i) EXPECT_NE(gTokens[i], gTokens[i - 1]);
        // 3 ms after each attempt made.
        if (c.pending == 1) {
            EXPECT_GE(os::Clock::SystemTime() - before, static_cast<int64_t>(c.sent) * 30000);
        }
    }
    // A port number no port has is ignored.
    EXPECT_EQ(Run(INTERNAL_CMD_RESEND_FRAME, U32(7)), STATUS_SUCCESS);
}

// The unicast cipher of a station port with a current BSS reviews the PHY
// mode: applied at once while the port carries the PHY-mode mark, else
// posted to the control thread as the PHY-mode row; a WEP registration (a
// WPS element among the association elements) leaves it alone.
TEST_F(ControlRows, UnicastCipherPostsThePhyModeItAllows) {
    BuildPools();
    gControlThreadHandler = RecordPost;
    StartThreads();
    port0_->ConnectionState = 0;
    port0_->WirelessMode = 7;  // becomes 4 under a legacy cipher
    port0_->PhyMode = PHY_11VHT;

    port0_->PhyModeMark = 1;
    WdiSettUnicastCipherAlgorithm(adapter_, port0_, 1);
    EXPECT_EQ(port0_->PhyMode, 4);

    port0_->PhyModeMark = 0;
    port0_->PhyMode = PHY_11VHT;
    port0_->WirelessMode = 8;  // becomes 2
    WdiSettUnicastCipherAlgorithm(adapter_, port0_, 4);
    EXPECT_EQ(port0_->PhyMode, PHY_11VHT);  // not here: on the control thread
    {
        std::unique_lock lock(gLock);
        ASSERT_TRUE(gPostedCv.wait_for(lock, std::chrono::seconds(10),
                                       [] { return !gPosted.empty(); }));
        EXPECT_EQ(gPosted[0], (std::pair<uint32_t, uint32_t>{INTERNAL_CMD_SET_PHY_MODE, 2}));
    }

    uint8_t wps[] = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x10};
    port0_->ExtraAssocIes = wps;
    port0_->ExtraAssocIesLen = sizeof wps;
    port0_->PhyModeMark = 1;
    WdiSettUnicastCipherAlgorithm(adapter_, port0_, 257);
    EXPECT_EQ(port0_->PhyMode, PHY_11VHT);
    port0_->ExtraAssocIes = nullptr;
    port0_->ExtraAssocIesLen = 0;
    StopThreads();
    gControlThreadHandler = NdisCommonControlDispatch;
}
