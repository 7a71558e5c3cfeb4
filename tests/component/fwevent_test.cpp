// Firmware events: where the header sits per chip, length checks, the boot
// ROM's answers, unified events and their re-issue as legacy events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/nic_uni_cmd_event.h"
#include "os/kernel/trace.h"
#include "tests/support/fw_channel_fixture.h"

namespace {

using fwdouble::FwDouble;
using fwdouble::Packet;

class FwEvents : public FwChannelFixture {
protected:
    FwDouble Device(uint16_t deviceId, bool running) {
        adapter_->PciDeviceId = deviceId;
        adapter_->FwRunningFlag.store(running ? 1 : 0);
        return FwDouble(deviceId, [](const Packet&) {});
    }
    size_t TraceCount(const os::TraceCapture& trace, const std::string& needle) {
        size_t n = 0;
        for (const std::string& line : trace.Lines()) n += line.find(needle) != std::string::npos;
        return n;
    }
};

std::vector<uint8_t> Element(uint16_t tag, std::vector<uint8_t> data) {
    std::vector<uint8_t> e = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                              static_cast<uint8_t>(data.size() + 4),
                              static_cast<uint8_t>((data.size() + 4) >> 8)};
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

}  // namespace

TEST_F(FwEvents, HeaderIsFoundBehindTheDescriptorOfTheChip) {
    for (uint16_t device : {uint16_t{0x3A43}, uint16_t{0x3A45}, uint16_t{0x1234}}) {
        SCOPED_TRACE(device);
        FwDouble fw = Device(device, true);
        EXPECT_EQ(Dispatch(fw.LegacyEvent(0x0C, 1, 0, std::vector<uint8_t>(4, 0))), 1);
        EXPECT_EQ(Dispatch(fw.LegacyEvent(0x99, 1, 0, {})), 0);  // no handler
    }
}

TEST_F(FwEvents, EventsThatDoNotFitTheirBytesAreDropped) {
    FwDouble fw = Device(0x3A43, true);
    Packet good = fw.LegacyEvent(0x0C, 1, 0, std::vector<uint8_t>(8, 0));
    const size_t d = fw.DescriptorLength();
    struct Case {
        const char* name;
        Packet packet;
    };
    Packet longer = good;
    longer[d] = static_cast<uint8_t>(good.size() - d + 1);  // claims one byte more
    Packet shorter = good;
    shorter[d] = 11;  // less than a header
    Packet headless(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(d + 6));
    const Case cases[] = {{"length past the packet", longer},
                          {"length below a header", shorter},
                          {"header cut off", headless},
                          {"nothing", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c.packet), 0);
    }
    EXPECT_EQ(Dispatch(good), 1);
}

TEST_F(FwEvents, UnifiedOptionBitCountsOnlyOnTheNewerGeneration) {
    os::TraceCapture trace;
    // On a first-generation chip the bit is ignored and the id is legacy.
    FwDouble older = Device(0x3A41, true);
    EXPECT_EQ(Dispatch(older.UnifiedEvent(0x0C, 1, {})), 1);
    // On the newer one the same bytes are a unified event.
    FwDouble newer = Device(0x3A45, true);
    EXPECT_EQ(Dispatch(newer.UnifiedEvent(0x0C, 1, {})), 1);
    EXPECT_TRUE(trace.Contains("nicUniEventBaOffload"));
    EXPECT_EQ(Dispatch(newer.UnifiedEvent(0x99, 1, {})), 0);
    // The time-stamp answer has no handler of its own; it counts as
    // handled only under the test setting.
    EXPECT_EQ(Dispatch(newer.UnifiedEvent(0x1A, 1, {})), 0);
    adapter_->Registry.SigmaEn = 1;
    EXPECT_EQ(Dispatch(newer.UnifiedEvent(0x1A, 1, {})), 1);
}

TEST_F(FwEvents, BootRomEvents) {
    struct Case {
        uint16_t device;
        uint8_t id;
        std::vector<uint8_t> payload;
        uint8_t handled;
        uint32_t romVersion;
    };
    const std::vector<uint8_t> versionAnswer = {0x04, 0, 0, 0x88, 0x10, 0x8A, 0, 0};
    const Case cases[] = {
        {0x3A45, 2, versionAnswer, 1, 0x8A10},
        {0x1234, 2, versionAnswer, 1, 0},  // not a chip of the family
        {0x3A45, 2, {0x04, 0, 0}, 0, 0},   // too short to read
        {0x3A45, 8, std::vector<uint8_t>(12, 1), 1, 0},
        {0x3A41, 8, std::vector<uint8_t>(12, 1), 0, 0},
        {0x3A41, 3, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " event " << int(c.id));
        adapter_->RomAnswers.RomVersion.store(0);
        FwDouble fw = Device(c.device, false);
        EXPECT_EQ(Dispatch(fw.RomEvent(c.id, 0, c.payload)), c.handled);
        EXPECT_EQ(adapter_->RomAnswers.RomVersion.load(), c.romVersion);
    }
}

TEST_F(FwEvents, UnifiedElementsAreReissuedOneLegacyEventEach) {
    os::TraceCapture trace;
    FwDouble fw = Device(0x3A45, true);
    std::vector<uint8_t> elements = Element(0, {1, 0, 0, 0});
    std::vector<uint8_t> second = Element(0, {2, 0, 0, 0});
    elements.insert(elements.end(), second.begin(), second.end());
    EXPECT_EQ(Dispatch(fw.UnifiedEvent(0x08, 5, elements)), 1);
    EXPECT_EQ(TraceCount(trace, "ProcessSleepyInfoEvent: event 0x07, 16 bytes"), 2u);

    // An element claiming more than remains ends the walk.
    trace.Clear();
    std::vector<uint8_t> broken = Element(0, {1, 0, 0, 0});
    std::vector<uint8_t> overlong = Element(0, {2, 0, 0, 0});
    overlong[2] = 40;
    broken.insert(broken.end(), overlong.begin(), overlong.end());
    EXPECT_EQ(Dispatch(fw.UnifiedEvent(0x08, 5, broken)), 1);
    EXPECT_EQ(TraceCount(trace, "ProcessSleepyInfoEvent"), 1u);
}

TEST_F(FwEvents, CalibrationDataCompletesOnlyWithItsLastPiece) {
    FwDouble fw = Device(0x3A45, true);
    auto piece = [&](uint8_t last, uint32_t claimed) {
        std::vector<uint8_t> body(20 + 4, 0);  // element head at 16 and the fixed fields
        body[12] = static_cast<uint8_t>(claimed);
        body[17] = last;
        body.resize(body.size() + 4, 0xAB);  // four data bytes
        return fw.UnifiedEvent(0x7C, 3, body);
    };
    EXPECT_EQ(Dispatch(piece(0, 4)), 0);
    EXPECT_EQ(Dispatch(piece(1, 4)), 1);
    // A last piece that claims data the event does not hold spoils its
    // record, as the legacy event does, and still ends the waiting query.
    EXPECT_EQ(Dispatch(piece(1, 200)), 1);
    const FactCalRecord& spoilt = adapter_->FactCal.Records[adapter_->FactCal.WriteIndex];
    EXPECT_EQ(spoilt.Spoilt, 1);
    EXPECT_EQ(spoilt.Valid, 0);
}
