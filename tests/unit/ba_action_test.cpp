// The block-ack action frames the driver sends itself (the originator's
// ADDBA request, the DELBA of a tear-down): exact bytes, the same fields
// read back by the simulated firmware's own parser, and the action
// machine's rule that only the block-ack table's messages become frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/p2p/p2p_action.h"
#include "sim/firmware/block_ack.h"

namespace {

constexpr uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kAp[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kSta2[6] = {0x02, 0x55, 0x00, 0x00, 0x00, 0x02};

struct Records {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    Records() {
        port->Adapter = adapter.get();
        std::memcpy(port->MacAddress, kOwn, 6);
        std::memcpy(port->CurrentBssid, kAp, 6);
    }
};

std::vector<uint8_t> Header(const uint8_t a1[6], const uint8_t a2[6], const uint8_t a3[6]) {
    std::vector<uint8_t> h = {0xD0, 0x00, 0x00, 0x00};
    h.insert(h.end(), a1, a1 + 6);
    h.insert(h.end(), a2, a2 + 6);
    h.insert(h.end(), a3, a3 + 6);
    h.insert(h.end(), {0x00, 0x00});
    return h;
}

MlmeAddBaMsg AddBa(const uint8_t peer[6], uint8_t tid, uint16_t buffer, uint8_t token) {
    MlmeAddBaMsg m{};
    std::memcpy(m.PeerAddr, peer, 6);
    m.Tid = tid;
    m.BufferSize = buffer;
    m.DialogToken = token;
    return m;
}

MlmeDelBaMsg DelBa(const uint8_t peer[6], uint8_t tid, uint8_t initiator) {
    MlmeDelBaMsg m{};
    std::memcpy(m.PeerAddr, peer, 6);
    m.Tid = tid;
    m.Initiator = initiator;
    return m;
}

std::vector<uint8_t> Built(uint32_t length, const std::vector<uint8_t>& out) {
    return std::vector<uint8_t>(out.begin(), out.begin() + length);
}

}  // namespace

// Golden bytes of both frames from a station port, and the same fields
// read back by the simulated firmware's parser of the air.
TEST(BaActionFrames, GoldenBytesAndTheFirmwaresReading) {
    Records r;
    std::vector<uint8_t> out(64, 0xEE);
    const uint32_t n =
        MlmeBuildAddBaRequest(r.adapter.get(), r.port.get(), AddBa(kAp, 5, 64, 7), 0x123, out);
    std::vector<uint8_t> want = Header(kAp, kOwn, kAp);
    // Category 3, ADDBA request, token 7, parameters 0x1016 (immediate,
    // TID 5, buffer 64), time-out 0, starting sequence control 0x1230.
    want.insert(want.end(), {0x03, 0x00, 0x07, 0x16, 0x10, 0x00, 0x00, 0x30, 0x12});
    ASSERT_EQ(n, sizeof(AddBaRequestFrame));
    EXPECT_EQ(Built(n, out), want);
    const auto request = sim::fw::ParseBaAction(Built(n, out));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->action, sim::fw::kAddBaRequest);
    EXPECT_EQ(request->Tid(), 5);
    EXPECT_EQ(request->BufferSize(), 64);
    EXPECT_EQ(request->startSequence >> 4, 0x123);

    struct Case {
        uint8_t tid;
        uint8_t initiator;
        uint8_t param0, param1;
    };
    for (const Case c : {Case{6, 0, 0x00, 0x60}, Case{3, 1, 0x00, 0x38}, Case{0, 0, 0x00, 0x00}}) {
        const uint32_t d =
            MlmeBuildDelBa(r.adapter.get(), r.port.get(), DelBa(kAp, c.tid, c.initiator), out);
        std::vector<uint8_t> del = Header(kAp, kOwn, kAp);
        // Category 3, DELBA, parameters (initiator bit 11, TID 12-15),
        // reason 37: the session is no longer used.
        del.insert(del.end(), {0x03, 0x02, c.param0, c.param1, 37, 0x00});
        ASSERT_EQ(d, sizeof(DelBaFrame));
        EXPECT_EQ(Built(d, out), del) << "TID " << int(c.tid);
        const auto parsed = sim::fw::ParseBaAction(Built(d, out));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->Tid(), c.tid);
        EXPECT_EQ(parsed->Initiator(), c.initiator != 0);
    }
}

// What changes with the port and the request: an access point's frames name
// itself as the BSS; a buffer size beyond the field's 10 bits asks for the
// most it holds instead of wrapping to 0; under management frame protection
// the frame is marked protected; too small a buffer builds nothing.
TEST(BaActionFrames, PortBufferProtectionAndRoom) {
    Records r;
    std::vector<uint8_t> out(64, 0);
    r.port->PortSubState = 2;  // access point
    uint32_t n = MlmeBuildDelBa(r.adapter.get(), r.port.get(), DelBa(kSta2, 1, 1), out);
    ASSERT_EQ(n, sizeof(DelBaFrame));
    EXPECT_EQ(0, std::memcmp(out.data() + 4, kSta2, 6));
    EXPECT_EQ(0, std::memcmp(out.data() + 16, kOwn, 6));
    r.port->PortSubState = 0;

    n = MlmeBuildAddBaRequest(r.adapter.get(), r.port.get(), AddBa(kAp, 2, 1024, 1), 0, out);
    ASSERT_EQ(n, sizeof(AddBaRequestFrame));
    const auto big = sim::fw::ParseBaAction(Built(n, out));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->BufferSize(), 1023);
    EXPECT_EQ(big->Tid(), 2);

    EXPECT_EQ(out[1] & 0x40, 0);
    r.port->OwnRsnCapabilities = 0x80;
    r.port->ApRsnCapabilities = 0x80;
    r.port->Cipher.UnicastCipher = 4;
    r.adapter->PairwiseKeyInstalled.store(1);
    n = MlmeBuildDelBa(r.adapter.get(), r.port.get(), DelBa(kAp, 0, 0), out);
    ASSERT_EQ(n, sizeof(DelBaFrame));
    EXPECT_EQ(out[0], 0xD0);
    EXPECT_EQ(out[1], 0x40);

    std::vector<uint8_t> small(sizeof(DelBaFrame) - 1);
    EXPECT_EQ(MlmeBuildDelBa(r.adapter.get(), r.port.get(), DelBa(kAp, 0, 0), small), 0u);
    EXPECT_EQ(MlmeBuildAddBaRequest(r.adapter.get(), r.port.get(), AddBa(kAp, 0, 64, 1), 0, small),
              0u);
}

namespace {

std::vector<std::vector<uint8_t>> gSent;
NTSTATUS TakeFrame(AdapterContext* adapter, uint8_t* block, uint32_t length, uint8_t) {
    gSent.emplace_back(block, block + length);
    MlmeFreeMemory(adapter, block);
    return STATUS_SUCCESS;
}

}  // namespace

// The machine's messages 8 and 9 are shared with received action frames of
// categories 8 and 9: a frame from the air under those numbers is never
// read as the block-ack table's message (its addresses and TID would come
// from whoever sent it), while the table's own messages go out.
TEST(BaActionFrames, ReceivedCategoryNineFrameIsNotTakenForADelba) {
    Records r;
    r.adapter->Ports[0] = r.port.get();
    ASSERT_EQ(MlmeMemoryPoolInit(r.adapter.get(), 2), STATUS_SUCCESS);
    r.adapter->MiniportMMRequestStandIn = TakeFrame;
    gSent.clear();

    auto element = std::make_unique<MlmeQueueElement>();
    element->MachineId = ACTION_STATE_MACHINE;
    element->PortIndex = 0;
    // A protected dual of public action frame (category 9) from the air.
    std::vector<uint8_t> heard = Header(kOwn, kSta2, kSta2);
    heard.insert(heard.end(), {9, 0, 1, 2, 3, 4});
    for (uint32_t msg : {MLME_MSG_ADDBA, MLME_MSG_DELBA}) {
        element->MsgId = msg;
        element->BodyLength = static_cast<uint32_t>(heard.size());
        std::memcpy(element->Body, heard.data(), heard.size());
        ActionIdleHandler(r.adapter.get(), element.get());
    }
    EXPECT_TRUE(gSent.empty());

    const MlmeDelBaMsg del = DelBa(kAp, 4, 0);
    element->MsgId = MLME_MSG_DELBA;
    element->BodyLength = sizeof(del);
    std::memcpy(element->Body, &del, sizeof(del));
    ActionIdleHandler(r.adapter.get(), element.get());
    const MlmeAddBaMsg add = AddBa(kAp, 4, 64, 9);
    element->MsgId = MLME_MSG_ADDBA;
    element->BodyLength = sizeof(add);
    std::memcpy(element->Body, &add, sizeof(add));
    ActionIdleHandler(r.adapter.get(), element.get());
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(gSent[0].size(), sizeof(DelBaFrame));
    EXPECT_EQ(gSent[0][25], BA_ACTION_DELBA);
    EXPECT_EQ(gSent[1].size(), sizeof(AddBaRequestFrame));
    EXPECT_EQ(gSent[1][25], BA_ACTION_ADDBA_REQUEST);
    EXPECT_EQ(gSent[1][26], 9);

    r.adapter->MiniportMMRequestStandIn = nullptr;
    MlmeFreeMemoryHandler(r.adapter.get());
}
