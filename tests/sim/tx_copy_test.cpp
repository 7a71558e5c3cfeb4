// Frames the driver copies to send itself: a copy goes through the real
// transmit path to the air, arrives unchanged and gives its copy record
// back when its transmit-done report comes, with nothing completed to the
// OS; every refusal gives back whatever it took.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "tests/support/tx_datapath_fixture.h"

namespace {

constexpr uint32_t kPool0Packets = 16376;

class TxCopy : public TxDataPathFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    // Drains the port's process queues until `done` holds (bounded real
    // time): the device and the report path run on their own threads.
    template <typename Pred>
    bool DrainUntil(Pred done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPumpSeconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            for (uint32_t q = 0; q < TX_QUEUE_COUNT; ++q) NdisCommonHifDeQueuePacketByPort(port_, q);
            std::this_thread::yield();
        }
        return true;
    }
    uint32_t CopiesFree() { return NdisCommonCopyRecordsFree(adapter_); }
};

INSTANTIATE_TEST_SUITE_P(, TxCopy, ::testing::Values(uint16_t{0x3A41}, uint16_t{0x3A45}),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

std::vector<uint8_t> Body(const std::vector<uint8_t>& mpdu, size_t header) {
    return std::vector<uint8_t>(mpdu.begin() + static_cast<long>(header), mpdu.end());
}

}  // namespace

// The copy leaves on the air as QoS data with the frame's body byte for
// byte; once reported done its record is free again, its packet back in the
// pool, and the OS was handed nothing.
TEST_P(TxCopy, CopyReachesTheAirUnchangedAndItsRecordComesBack) {
    Open(GetParam());
    ASSERT_EQ(CopiesFree(), NBL_COPY_RECORD_COUNT);
    std::vector<uint8_t> bytes = DataFrameToAp(port_->MacAddress, 0x0800, 1200);
    TxDmaqPacket* packet = NdisCommonAllocateNdisNetBufferList(
        adapter_, port_->PortNumber, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->Kind, TX_PKT_KIND_DRIVER_COPY);
    EXPECT_EQ(CopiesFree(), NBL_COPY_RECORD_COUNT - 1);
    const std::vector<uint8_t> sent = bytes;
    std::fill(bytes.begin(), bytes.end(), 0);  // the copy is the driver's own
    ASSERT_EQ(XmitSendPacket(adapter_, packet), STATUS_SUCCESS);
    ASSERT_TRUE(DrainUntil([&] {
        return ap_.HeardCount() == 1 && CopiesFree() == NBL_COPY_RECORD_COUNT &&
               TxDmaqStat(adapter_, 0) == kPool0Packets;
    })) << "heard " << ap_.HeardCount() << ", copies free " << CopiesFree();
    const std::vector<sim::AirFrame> heard = ap_.Heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].mpdu[0], 0x88);
    EXPECT_EQ(Body(heard[0].mpdu, 26), Body(sent, 24));
    EXPECT_EQ(dp_->CompletedFrames(), 0u);
    EXPECT_EQ(adapter_->TxPathContext->FramesInFlight.load(), 0u);
    EXPECT_EQ(slot_->Dev().HostMemory().LiveMappingCount(), 0u);
}

// Lengths at the limits: over 2,346 bytes the copy is refused before any
// record is taken; below the transmit minimum the preparation refuses it
// and the record and packet go back; every accepted copy's record comes back
// when its packet completes.
TEST_P(TxCopy, RefusalsGiveBackEverythingTaken) {
    Open(GetParam());
    struct Case {
        uint32_t length;
        bool accepted;
    };
    const Case cases[] = {{24, false}, {25, true}, {2346, true}, {2347, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> bytes = DataFrameToAp(port_->MacAddress, 0x0800, 64);
        bytes.resize(c.length, 0x5A);
        TxDmaqPacket* packet =
            NdisCommonAllocateNdisNetBufferList(adapter_, 0, bytes.data(), c.length);
        EXPECT_EQ(packet != nullptr, c.accepted);
        if (packet != nullptr) {
            EXPECT_EQ(packet->FrameLength, c.length);
            EXPECT_EQ(CopiesFree(), NBL_COPY_RECORD_COUNT - 1);
            PlatformIndicateXmitPktToNdis(adapter_, packet, STATUS_SUCCESS);
        }
        EXPECT_EQ(CopiesFree(), NBL_COPY_RECORD_COUNT);
        EXPECT_EQ(TxDmaqStat(adapter_, 0), kPool0Packets);
    }
    EXPECT_EQ(NdisCommonAllocateNdisNetBufferList(adapter_, MAX_PORT_NUM, nullptr, 100), nullptr);
    EXPECT_EQ(dp_->CompletedFrames(), 0u);
}

// With every copy record out the next copy is refused and takes no packet;
// with no transmit packet left the record goes back.
TEST_P(TxCopy, ExhaustedRecordsOrPacketsLeakNothing) {
    Open(GetParam());
    const std::vector<uint8_t> bytes = DataFrameToAp(port_->MacAddress, 0x0800, 300);
    const auto copy = [&] {
        return NdisCommonAllocateNdisNetBufferList(adapter_, 0, bytes.data(),
                                                   static_cast<uint32_t>(bytes.size()));
    };
    std::vector<TxDmaqPacket*> copies;
    for (uint32_t i = 0; i < NBL_COPY_RECORD_COUNT; ++i) {
        copies.push_back(copy());
        ASSERT_NE(copies.back(), nullptr) << i;
    }
    EXPECT_EQ(CopiesFree(), 0u);
    EXPECT_EQ(copy(), nullptr);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), kPool0Packets - NBL_COPY_RECORD_COUNT);
    for (TxDmaqPacket* p : copies) PlatformIndicateXmitPktToNdis(adapter_, p, STATUS_SUCCESS);
    EXPECT_EQ(CopiesFree(), NBL_COPY_RECORD_COUNT);

    std::vector<TxDmaqPacket*> taken;
    while (TxDmaqPacket* p = TxDmaqAlloc(adapter_, 0)) taken.push_back(p);
    EXPECT_EQ(copy(), nullptr);
    EXPECT_EQ(CopiesFree(), NBL_COPY_RECORD_COUNT);
    for (TxDmaqPacket* p : taken) TxDmaqFree(adapter_, p);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), kPool0Packets);
    EXPECT_EQ(dp_->CompletedFrames(), 0u);
}
