// The firmware's block-ack agreement events in both formats: on an older
// chip as the legacy events, on Kestrel as the one unified event with a tag
// per kind, whose re-issue must leave the agreement in the same state. The
// unified element numbers its fields its own way (the buffer size in a word
// of its own, the TID in a byte), so a field read from the wrong place shows
// up as a different window, sequence or TID.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/Common/recv.h"
#include "sim/device/chip_models.h"
#include "sim/firmware/fw_wire.h"
#include "tests/support/ba_rx_fixture.h"
#include "tests/support/cmd_ring.h"

namespace {

constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;
constexpr uint8_t kUniBaEvent = 0x0C;

struct Events {
    // Legacy events (id, payload) and unified elements, for a peer's
    // station-record index.
    std::function<std::vector<std::pair<uint8_t, std::vector<uint8_t>>>(uint8_t)> legacy;
    std::function<std::vector<std::vector<uint8_t>>(uint8_t)> unified;
};

struct BaCase {
    const char* name;
    Events events;
    std::string state;  // what both formats leave, as State() writes it
};

void PrintTo(const BaCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Payload(const std::vector<uint8_t>& event) {
    return {event.begin() + 12, event.end()};  // behind the 12-byte header
}

std::vector<uint8_t> Element(uint16_t tag, std::vector<uint8_t> data) {
    std::vector<uint8_t> out;
    sim::fw::AppendTlv(out, tag, data);
    return out;
}

// Receive session: TID 5, starting sequence 100, window 64, time-out 300.
std::vector<uint8_t> UniRxAdd(uint8_t staRec) {
    const uint16_t ssc = 100 << 4;
    return Element(0, {staRec, 0, 64, 0, 0x2C, 0x01, static_cast<uint8_t>(ssc),
                       static_cast<uint8_t>(ssc >> 8), 0, 5});
}
std::vector<uint8_t> LegacyRxAdd(uint8_t staRec) {
    return Payload(airtest::BaPeer::RxAddBa(staRec, 5, 100, 64, 0, 300));
}

const BaCase kCases[] = {
    {"ReceiveSessionOpens",
     {[](uint8_t s) { return std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{{0x0A, LegacyRxAdd(s)}}; },
      [](uint8_t s) { return std::vector<std::vector<uint8_t>>{UniRxAdd(s)}; }},
     "tid5 valid 1 window 64 timeout 300 bar 99; tx none"},
    {"ReceiveSessionClosesAgain",
     {[](uint8_t s) {
          return std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{
              {0x0A, LegacyRxAdd(s)}, {0x0B, Payload(airtest::BaPeer::RxDelBa(s, 5))}};
      },
      [](uint8_t s) {
          return std::vector<std::vector<uint8_t>>{UniRxAdd(s), Element(1, {s, 0, 5, 0})};
      }},
     "tid5 none; tx none"},
    {"TransmitSessionOpens",
     {[](uint8_t s) {
          return std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{
              {0x2E, Payload(airtest::BaPeer::TxAddBa(s, 3))}};
      },
      [](uint8_t s) {
          return std::vector<std::vector<uint8_t>>{
              Element(2, {s, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0})};
      }},
     "tid5 none; tx 3 bitmap 0x08"},
};

class UniBaEventEquivalence
    : public BaRxFixture,
      public ::testing::WithParamInterface<std::tuple<BaCase, uint16_t>> {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(std::get<1>(GetParam()));
        adapter_->FwRunningFlag.store(1);
    }
    std::string State() {
        std::string out;
        if (BaRecEntry* a = Agreement(5); a != nullptr && a->Valid != 0) {
            out = "tid5 valid 1 window " + std::to_string(a->WindowSize) + " timeout " +
                  std::to_string(a->Timeout) + " bar " + std::to_string(ap_->Ba.LastBarSsn);
        } else {
            out = "tid5 none";
        }
        out += "; tx ";
        std::string tids;
        for (uint8_t t = 0; t < BA_TID_COUNT; ++t) {
            if (ap_->Ba.TxBaFlag[t] != 0) tids += std::to_string(t) + " ";
        }
        char bitmap[8];
        snprintf(bitmap, sizeof(bitmap), "0x%02x", ap_->TxBaOriBitmap);
        out += tids.empty() ? "none" : tids + "bitmap " + bitmap;
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(, UniBaEventEquivalence,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(kOlderChip, kKestrel)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    sim::FindChipModel(std::get<1>(info.param))->name;
                         });

}  // namespace

TEST_P(UniBaEventEquivalence, EachFormatLeavesTheSameAgreement) {
    const BaCase& c = std::get<0>(GetParam());
    const bool kestrel = std::get<1>(GetParam()) == kKestrel;
    const uint8_t staRec = ap_->StaRecIndex;
    if (kestrel) {
        for (const auto& elements : c.events.unified(staRec)) {
            EXPECT_EQ(DispatchFwEvent(adapter_, sim::fw::UnifiedEventPacket(
                                                    sim::Generation::Newer, kUniBaEvent, 0, {},
                                                    elements)),
                      1);
        }
    } else {
        for (const auto& [id, payload] : c.events.legacy(staRec)) {
            EXPECT_EQ(DispatchFwEvent(adapter_, sim::fw::LegacyEventPacket(
                                                    sim::Generation::Older, id, 0, 0, payload)),
                      1);
        }
    }
    EXPECT_EQ(State(), c.state);
}
