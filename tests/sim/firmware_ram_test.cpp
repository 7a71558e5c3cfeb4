// The running firmware of the simulated adapter, driven through the stand-in
// PCI bus: legacy commands on the older chips and unified commands on the
// newer ones are answered with the event of the host's expected-event tables
// and the command's sequence number; register access, the EEPROM pieces, the
// command log and every fault knob.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <thread>

#include "fw_host.h"
#include "sim/firmware/scan.h"
#include "os/kernel/clock.h"

namespace {

using fwhost::Event;
using fwhost::Get32;
using fwhost::Host;
using fwhost::Words;
using sim::fw::ErrorKind;
using sim::fw::Fault;
using sim::fw::FirmwareConfig;

FirmwareConfig Running() {
    FirmwareConfig c;
    c.running = true;
    c.images.ramBytes = 16 * 1024;
    return c;
}

// A unified payload: fixed part (BSS index first), then one element.
std::vector<uint8_t> UniPayload(uint16_t tag, std::vector<uint8_t> data, size_t fixed = 4,
                                uint8_t bss = 0) {
    std::vector<uint8_t> p(fixed + 4, 0);
    p[0] = bss;
    fwhost::Put16(p, fixed, tag);
    fwhost::Put16(p, fixed + 2, static_cast<uint32_t>(4 + data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// A calibration record head as the host sends it: {sub-command, type, 2,
// u32 key, u32 piece, u32 length, u8 last, 7} and one byte more.
std::vector<uint8_t> CalibrationRecord(uint8_t sub, uint8_t type, uint32_t key) {
    std::vector<uint8_t> r(25, 0);
    r[0] = sub;
    r[1] = type;
    fwhost::Put32(r, 4, key);
    return r;
}

// ---- legacy ----

struct LegacyCase {
    uint8_t id;
    uint8_t ext;
    int event;  // -1: no answer
    uint8_t extAnswer;
};

const LegacyCase kLegacy[] = {
    {0x01, 0, 0x01, 0},   {0x02, 0, 0x01, 0},     {0x05, 0, 0x01, 0},     {0x07, 0, 0x24, 0},
    {0x10, 0, 0x04, 0},   {0x13, 0, 0x0C, 0},     {0x1C, 0, 0x10, 0},     {0x7C, 0, 0x7C, 0},
    {0x80, 0, 0x01, 0},   {0x85, 0, 0x21, 0},     {0x8A, 0, 0xEC, 0},     {0xCA, 0, 0x44, 0},
    {0xCD, 0, 0xCD, 0},   {0xCE, 0, 0xCE, 0},     {0xED, 0, 0xED, 0},     {0xED, 1, 0xED, 1},
    {0xED, 4, 0xED, 4},   {0xED, 7, 0xED, 0},     {0xED, 30, 0xED, 53},   {0xED, 60, 0xED, 60},
    {0xED, 79, 0xED, 77}, {0xED, 168, 0xED, 168}, {0xED, 189, 0xED, 154}, {0xED, 190, 0xED, 155},
    {0xED, 5, -1, 0},     {0xED, 2, -1, 0},       {0x03, 0, -1, 0},       {0x11, 0, -1, 0},
    {0x99, 0, -1, 0},
};

TEST(RamFirmwareLegacy, EachCommandGetsItsTableEventWithItsSequence) {
    for (uint16_t chip : {0x3A41, 0x3A42, 0x3A43, 0x3A44}) {
        Host host(chip, Running());
        uint8_t sequence = 90;
        for (const auto& c : kLegacy) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << chip << " command " << int(c.id) << "/" << int(c.ext));
            sequence = sequence % 99 + 1;
            // An efuse read and a channel request carry their 24-byte records,
            // a scan request its whole record (all zero: the firmware's own
            // channels, no answer until it ends); the others any bytes.
            std::vector<uint8_t> payload = {1, 2, 3, 4};
            if ((c.id == 0xED && c.ext == 1) || c.id == 0x1C) payload.assign(24, 0);
            if (c.id == 0x03) payload.assign(sim::fw::ScanV2LengthFor(chip), 0);
            const auto events =
                host.Exchange(host.LegacyCommand(c.id, c.ext, 0, payload, sequence));
            if (c.event < 0) {
                EXPECT_TRUE(events.empty());
                continue;
            }
            // The capability query's answer follows the capability block,
            // which answers no command (sequence 0).
            const size_t ahead = c.id == 0x8A ? 1 : 0;
            ASSERT_EQ(events.size(), ahead + 1);
            if (ahead != 0) {
                EXPECT_EQ(events[0].Id(), 0x01);
                EXPECT_EQ(events[0].Sequence(), 0);
            }
            const Event& e = events[ahead];
            EXPECT_EQ(e.PacketType(), 7u);
            EXPECT_EQ(e.Id(), c.event);
            EXPECT_EQ(e.Sequence(), sequence);
            EXPECT_EQ(e.ExtendedId(), c.extAnswer);
            EXPECT_EQ(e.Option(), 0);  // a legacy event
            EXPECT_EQ(e.Length(), e.bytes.size() - 24);
            EXPECT_EQ(e.ByteCount(), e.bytes.size());
            // The chip configuration record comes back with its answer.
            if (c.id == 0xCA) {
                EXPECT_EQ(std::vector<uint8_t>(e.Body(12).begin(), e.Body(12).end()), payload);
            }
        }
        EXPECT_TRUE(host.Firmware().Errors().empty());
    }
}

TEST(RamFirmwareLegacy, EventPacketGoldenBytes) {
    Host host(0x3A41, Running());
    host.Firmware().SetAnswer(0x8A, {0xAA, 0xBB});
    const auto events = host.Exchange(host.LegacyCommand(0x8A, 0, 0, {}, 42));
    ASSERT_EQ(events.size(), 1u);
    std::vector<uint8_t> golden(24 + 12 + 2, 0);
    golden[0] = 38;    // byte count: descriptor, header and payload
    golden[3] = 0x38;  // packet type 7 in bits 27-31
    const uint8_t header[] = {14, 0, 0x00, 0xE0, 0xEC, 42, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
    std::copy(std::begin(header), std::end(header), golden.begin() + 24);
    EXPECT_EQ(events[0].bytes, golden);

    const auto log = host.Firmware().Commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].framing, sim::fw::Framing::Legacy);
    EXPECT_EQ(log[0].id, 0x8A);
    EXPECT_EQ(log[0].sequence, 42);
    EXPECT_EQ(log[0].answerId, 0xEC);
}

// ---- unified ----

struct UnifiedCase {
    const char* name;
    uint16_t id;
    uint8_t option;
    std::vector<uint8_t> payload;
    int event;  // -1: no answer
};

const UnifiedCase kUnified[] = {
    {"register query", 0x0D, 0x02, UniPayload(0, Words({0x820C0000, 0})), 0x06},
    {"capability query", 0x0E, 0x02, UniPayload(3, {}), 0x43},
    {"chip config query", 0x0E, 0x02, UniPayload(2, std::vector<uint8_t>(332, 0)), 0x07},
    {"customer config query", 0x0E, 0x02, UniPayload(1, {}), -1},
    {"debug control set with ack", 0x0E, 0x07, UniPayload(0, Words({1, 2})), 0x07},
    {"statistics tag 2", 0x23, 0x02, UniPayload(2, {1, 2, 3, 4}), 0x23},
    {"link quality tag 1", 0x23, 0x02, UniPayload(1, {}), 0x23},
    {"statistics tag 6", 0x23, 0x02, UniPayload(6, {}), 0x23},
    {"statistics tag 3", 0x23, 0x02, UniPayload(3, {}), -1},
    {"spatial reuse query", 0x25, 0x02, UniPayload(0xC0, std::vector<uint8_t>(20, 0)), 0x25},
    {"spatial reuse set with ack", 0x25, 0x07, UniPayload(0x87, std::vector<uint8_t>(60, 0)), 0x01},
    {"channel request", 0x27, 0x07, UniPayload(0, std::vector<uint8_t>(20, 0)), 0x27},
    {"channel release tag 1", 0x27, 0x02, UniPayload(1, {}), -1},
    {"key install", 0x03, 0x07, UniPayload(0x27, std::vector<uint8_t>(64, 0), 8, 1), 0x12},
    {"default key", 0x03, 0x07, UniPayload(0x18, std::vector<uint8_t>(4, 0), 8), 0x01},
    {"efuse buffer mode", 0x2D, 0x07, UniPayload(2, {0, 1, 0, 0}), 0x48},
    {"time stamp", 0x1A, 0x02, UniPayload(0, {0xFF, 0, 0, 0}), 0x1A},
    {"mbmc set with ack", 0x28, 0x07, UniPayload(0, {1, 0, 0, 0}), 0x28},
    {"beamforming", 0x33, 0x02, UniPayload(5, {}), 0x33},
    {"calibration use flag", 0x7C, 0x02, UniPayload(0, CalibrationRecord(3, 0, 1)), -1},
    {"0x80", 0x80, 0x02, UniPayload(0, {}), 0x80},
    {"mbmc plain set", 0x28, 0x06, UniPayload(0, {1, 0, 0, 0}), -1},
    {"scan plain set", 0x16, 0x06, UniPayload(0, {}), -1},
    {"scan set with ack", 0x16, 0x07, UniPayload(0, {}), 0x01},
    {"unknown query", 0x55, 0x02, UniPayload(0, {}), -1},
    {"unknown set with ack", 0x55, 0x07, UniPayload(0, {}), -1},
};

TEST(RamFirmwareUnified, EachCommandGetsItsTableEventWithItsSequence) {
    for (uint16_t chip : {0x3A45, 0x3A55}) {
        Host host(chip, Running());
        uint8_t sequence = 95;
        for (const auto& c : kUnified) {
            SCOPED_TRACE(testing::Message() << std::hex << chip << " " << c.name);
            sequence = sequence % 99 + 1;
            const auto events =
                host.Exchange(host.UnifiedCommand(c.id, c.option, c.payload, sequence));
            if (c.event < 0) {
                EXPECT_TRUE(events.empty());
                continue;
            }
            ASSERT_EQ(events.size(), 1u);
            const Event& e = events[0];
            EXPECT_EQ(e.Id(), c.event);
            EXPECT_EQ(e.Sequence(), sequence);
            EXPECT_EQ(e.Option() & 0x02, 0x02);  // a unified event
            EXPECT_EQ(e.Length(), e.bytes.size() - 32);
            EXPECT_EQ(e.bytes[32 + 12], c.event == 0x01 ? c.id : c.payload[0]);
        }
        // Only the id the firmware does not know is logged, as unknown.
        const auto errors = host.Firmware().Errors();
        ASSERT_EQ(errors.size(), 2u);
        for (const auto& e : errors) {
            EXPECT_EQ(e.kind, sim::fw::ErrorKind::Unknown);
            EXPECT_EQ(e.commandId, 0x55);
        }
        const auto log = host.Firmware().Commands();
        ASSERT_EQ(log.size(), std::size(kUnified));
        EXPECT_EQ(log[0].framing, sim::fw::Framing::Unified);
        EXPECT_EQ(log[1].id, 0x0E);
        EXPECT_EQ(log[1].option, 0x02);
        EXPECT_EQ(log[1].payload, kUnified[1].payload);
    }
}

// The newer generation's calibration query is answered in unified events
// 0x7C, one piece each: {u32 key, u32 piece kind, u32 length, u8 type, u8
// last, 2 bytes, data} in an element of tag 0, the last piece marked.
TEST(RamFirmwareUnified, CalibrationQueryIsAnsweredPieceByPiece) {
    Host host(0x3A45, Running());
    const sim::fw::CalRecord held = sim::fw::CalibrationRecord(200);
    const auto events =
        host.Exchange(host.UnifiedCommand(0x7C, 0x07, UniPayload(0, CalibrationRecord(0, 1, 0)), 7));
    ASSERT_EQ(events.size(), 2u);  // the header piece and one data piece
    std::vector<uint8_t> header, data;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.Id(), 0x7C);
        EXPECT_EQ(e.Sequence(), 7);
        EXPECT_EQ(e.Option() & 0x02, 0x02);
        const auto body = e.Body(16);
        ASSERT_GE(body.size(), 20u);
        EXPECT_EQ(fwhost::Get16(body, 0), 0);  // the element's tag
        EXPECT_EQ(fwhost::Get16(body, 2), body.size());
        EXPECT_EQ(fwhost::Get32(body, 4), 0u);      // the key
        EXPECT_EQ(fwhost::Get32(body, 8), i);       // piece kind: header first
        EXPECT_EQ(body[16], 1);                     // type
        EXPECT_EQ(body[17], i + 1 == events.size() ? 1 : 0);  // last
        const uint32_t length = fwhost::Get32(body, 12);
        ASSERT_EQ(body.size(), 20u + length);
        auto& target = i == 0 ? header : data;
        target.insert(target.end(), body.begin() + 20, body.end());
    }
    EXPECT_EQ(header, held.header);
    EXPECT_EQ(data, held.data);
    EXPECT_TRUE(host.Firmware().Errors().empty());
}

TEST(RamFirmwareUnified, EventPacketGoldenBytes) {
    Host host(0x3A45, Running());
    // A set with acknowledgement and no event of its own: the command result.
    auto events = host.Exchange(host.UnifiedCommand(0x16, 0x07, UniPayload(0, {}), 7));
    ASSERT_EQ(events.size(), 1u);
    std::vector<uint8_t> golden(32 + 16 + 4, 0);
    golden[0] = 52;
    golden[3] = 0x38;
    const uint8_t header[] = {20, 0, 0x00, 0xE0, 0x01, 7, 0x02, 0, 0, 0, 0, 0, 0x16, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), golden.begin() + 32);
    EXPECT_EQ(events[0].bytes, golden);

    // The capability answer configured by a test comes back as its elements.
    std::vector<uint8_t> elements;
    sim::fw::AppendTlv(elements, 0x18, std::vector<uint8_t>{2, 2});
    host.Firmware().SetAnswer(0x0E, elements);
    events = host.Exchange(host.UnifiedCommand(0x0E, 0x02, UniPayload(3, {}), 8));
    ASSERT_EQ(events.size(), 1u);
    const std::vector<uint8_t> tail(events[0].bytes.begin() + 32, events[0].bytes.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{22, 0, 0x00, 0xE0, 0x43, 8,    0x02, 0, 0, 0, 0,
                                          0,  0, 0,    0,    0,    0x18, 0,    6, 0, 2, 2}));
}

// ---- register get and set through the device's register file ----

TEST(RamFirmwareRegisters, LegacyAndUnifiedAccessTheDeviceRegisters) {
    {
        Host host(0x3A42, Running());
        auto set = host.Exchange(host.LegacyCommand(0xC0, 0, 1, Words({0x820C0100, 0xCAFE}), 1));
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(host.Device().PeekRegister(0x820C0100), 0xCAFEu);
        host.Device().PokeRegister(0x820C0104, 0x1234);
        auto get = host.Exchange(host.LegacyCommand(0xC0, 0, 0, Words({0x820C0104, 0xFFFF}), 2));
        ASSERT_EQ(get.size(), 1u);
        EXPECT_EQ(get[0].Id(), 0x05);
        EXPECT_EQ(std::vector<uint8_t>(get[0].Body(12).begin(), get[0].Body(12).end()),
                  Words({0x820C0104, 0x1234}));
        EXPECT_EQ(host.Device().PeekRegister(0x820C0104), 0x1234u);  // a query writes nothing
        // The boot ROM's registers: ROM version and the init-done mark.
        get = host.Exchange(host.LegacyCommand(0xC0, 0, 0, Words({0x88000004, 0}), 3));
        EXPECT_EQ(Get32(get[0].Body(12), 4), 0x8A00u);
        get = host.Exchange(host.LegacyCommand(0xC0, 0, 0, Words({0x7C000140, 0}), 4));
        EXPECT_EQ(Get32(get[0].Body(12), 4) & 0x10, 0x10u);
        EXPECT_TRUE(host.Exchange(host.LegacyCommand(0xC0, 0, 0, Words({1}), 5)).empty());
        EXPECT_EQ(host.Firmware().Errors().back().kind, ErrorKind::Malformed);
    }
    {
        Host host(0x3A45, Running());
        auto set = host.Exchange(
            host.UnifiedCommand(0x0D, 0x07, UniPayload(0, Words({0x820C0200, 77})), 1));
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(host.Device().PeekRegister(0x820C0200), 77u);
        // The plain form answers {tag 0, length 12, address, value} at E16.
        auto get = host.Exchange(
            host.UnifiedCommand(0x0D, 0x02, UniPayload(0, Words({0x820C0200, 0})), 2));
        ASSERT_EQ(get.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(get[0].Body(16).begin(), get[0].Body(16).end()),
                  (std::vector<uint8_t>{0, 0, 12, 0, 0x00, 0x02, 0x0C, 0x82, 77, 0, 0, 0}));
        // The RF form: index field, then address and value at E24 and E28.
        auto rf = host.Exchange(host.UnifiedCommand(
            0x0D, 0x07, UniPayload(1, Words({0x00000012, 0x99120040, 0x5A5A})), 3));
        ASSERT_EQ(rf.size(), 1u);
        EXPECT_EQ(fwhost::Get16(rf[0].bytes, 32 + 16), 1u);
        EXPECT_EQ(Get32(rf[0].bytes, 32 + 20), 0x12u);
        EXPECT_EQ(Get32(rf[0].bytes, 32 + 24), 0x99120040u);
        EXPECT_EQ(Get32(rf[0].bytes, 32 + 28), 0x5A5Au);
        get = host.Exchange(
            host.UnifiedCommand(0x0D, 0x02, UniPayload(0, Words({0x81021604, 0})), 4));
        EXPECT_EQ(Get32(get[0].bytes, 32 + 24), 0x1D1Eu);
    }
}

// ---- fault knobs ----

struct FaultCase {
    uint16_t chip;
    uint16_t command;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << "chip 0x" << std::hex << c.chip << " command 0x" << c.command; }

class Faults : public ::testing::TestWithParam<FaultCase> {
  protected:
    std::vector<uint8_t> Frame(Host& host, uint8_t sequence) {
        const FaultCase c = GetParam();
        return host.Newer()
                   ? host.UnifiedCommand(c.command, 0x02, UniPayload(3, {}), sequence)
                   : host.LegacyCommand(static_cast<uint8_t>(c.command), 0, 0, {}, sequence);
    }
    // The events of an exchange but the capability block, which goes out
    // ahead of the capability query's answer and answers no command.
    static std::vector<Event> Answers(Host& host, const std::vector<uint8_t>& frame) {
        std::vector<Event> events = host.Exchange(frame);
        std::erase_if(events, [](const Event& e) { return e.Id() == 0x01 && e.Sequence() == 0; });
        return events;
    }
};

TEST_P(Faults, EachKnobShapesTheAnswer) {
    Host host(GetParam().chip, Running());
    auto& fw = host.Firmware();
    const uint16_t id = GetParam().command;
    const auto clean = Answers(host, Frame(host, 10));
    ASSERT_EQ(clean.size(), 1u);
    const size_t d = host.Descriptor();

    fw.SetFault(id, Fault::NoAnswer);
    EXPECT_TRUE(Answers(host, Frame(host, 11)).empty());
    EXPECT_EQ(fw.Commands().back().sequence, 11);  // seen and logged all the same

    fw.SetFault(id, Fault::Duplicate);
    auto events = Answers(host, Frame(host, 12));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, events[1].bytes);
    EXPECT_EQ(events[0].Sequence(), 12);

    fw.SetFault(id, Fault::StaleSequence);
    events = Answers(host, Frame(host, 13));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Sequence(), 12);
    events = Answers(host, Frame(host, 1));
    EXPECT_EQ(events[0].Sequence(), 99);  // the sequence before 1

    fw.SetFault(id, Fault::Truncated);
    events = Answers(host, Frame(host, 14));
    ASSERT_EQ(events.size(), 1u);
    const Event& cut = events[0];
    EXPECT_EQ(cut.bytes.size(), d + (clean[0].bytes.size() - d) / 2);
    // Both the descriptor and the event header still claim the whole event.
    EXPECT_EQ(cut.ByteCount(), clean[0].bytes.size());
    EXPECT_EQ(cut.Length(), clean[0].Length());
    EXPECT_LT(cut.bytes.size(), d + cut.Length());

    fw.SetFault(id, Fault::Late, 50);
    EXPECT_TRUE(Answers(host, Frame(host, 15)).empty());
    EXPECT_TRUE(Answers(host, Frame(host, 16)).empty());
    EXPECT_EQ(fw.HeldCount(), 2u);
    os::Clock::AdvanceMs(49);
    EXPECT_TRUE(host.TakeEvents().empty());
    os::Clock::AdvanceMs(1);
    events = host.TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Sequence(), 15);
    EXPECT_EQ(events[1].Sequence(), 16);
    EXPECT_EQ(fw.HeldCount(), 0u);
    EXPECT_TRUE(Answers(host, Frame(host, 17)).empty());
    EXPECT_EQ(fw.ReleaseLate(), 1u);
    events = host.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Sequence(), 17);

    fw.SetFault(id, Fault::None);
    events = Answers(host, Frame(host, 18));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes.size(), clean[0].bytes.size());
    // Other commands were never affected.
    const uint16_t other = host.Newer() ? 0x0D : 0xC0;
    fw.SetFault(other, Fault::NoAnswer);
    EXPECT_EQ(Answers(host, Frame(host, 19)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Framings, Faults,
                         ::testing::Values(FaultCase{0x3A41, 0x8A}, FaultCase{0x3A45, 0x0E}),
                         [](const auto& info) { return "Id" + std::to_string(info.param.chip); });

TEST(RamFirmwareFaults, LateAnswerOfTheBootRomFollowsTheClock) {
    Host host(0x3A43);
    host.Firmware().SetFault(0x10, Fault::Late, 20);
    EXPECT_TRUE(
        host.Exchange(host.DownloadCommand(0x10, std::vector<uint8_t>{1, 0, 0, 0}, 4)).empty());
    os::Clock::AdvanceMs(20);
    const auto events = host.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Id(), 4);
    EXPECT_EQ(events[0].Sequence(), 4);
}

// ---- EEPROM pieces ----

std::vector<uint8_t> LegacyPiece(std::span<const uint8_t> image, uint32_t k, uint32_t last) {
    std::vector<uint8_t> p(4 + 1024, 0);
    const uint32_t n = std::min<uint32_t>(1024, static_cast<uint32_t>(image.size()) - 1024 * k);
    p[0] = 1;
    p[1] = static_cast<uint8_t>(last << 5 | k << 2 | 1);
    fwhost::Put16(p, 2, n);
    std::copy(image.begin() + 1024 * k, image.begin() + 1024 * k + n, p.begin() + 4);
    return p;
}

TEST(RamFirmwareEeprom, PiecesAreReassembledAndCompared) {
    {
        Host host(0x3A41, Running());
        const auto& image = host.Firmware().Images().eeprom;
        ASSERT_EQ(image.size(), 3000u);
        for (uint32_t k = 0; k < 3; ++k) {
            auto piece = LegacyPiece(image, k, 2);
            if (k == 2) {
                EXPECT_EQ(piece[1], 0x49);
            }
            EXPECT_TRUE(
                host.Exchange(host.LegacyCommand(0xED, 0x21, 1, piece, static_cast<uint8_t>(k + 1)))
                    .empty());
        }
        const auto report = host.Firmware().Eeprom();
        EXPECT_TRUE(report.bufferMode);
        EXPECT_TRUE(report.complete);
        EXPECT_TRUE(report.matches);
        EXPECT_EQ(report.pieces, 3u);
        EXPECT_TRUE(host.Firmware().Errors().empty());

        // Buffer mode off: one empty piece.
        host.Exchange(host.LegacyCommand(0xED, 0x21, 1, std::vector<uint8_t>{0, 1, 0, 0}, 9));
        EXPECT_TRUE(host.Firmware().Eeprom().complete);
        EXPECT_FALSE(host.Firmware().Eeprom().bufferMode);

        // Out of order, then a changed byte.
        host.Exchange(host.LegacyCommand(0xED, 0x21, 1, LegacyPiece(image, 1, 2), 10));
        EXPECT_EQ(host.Firmware().Errors().back().kind, ErrorKind::OutOfOrder);
        for (uint32_t k = 0; k < 3; ++k) {
            auto piece = LegacyPiece(image, k, 2);
            if (k == 1) piece[500] ^= 1;
            host.Exchange(host.LegacyCommand(0xED, 0x21, 1, piece, static_cast<uint8_t>(11 + k)));
        }
        EXPECT_TRUE(host.Firmware().Eeprom().complete);
        EXPECT_FALSE(host.Firmware().Eeprom().matches);
        EXPECT_EQ(host.Firmware().Errors().back().kind, ErrorKind::Mismatch);
    }
    {
        Host host(0x3A45, Running());
        const auto& image = host.Firmware().Images().eeprom;
        for (uint32_t k = 0; k < 3; ++k) {
            auto legacy = LegacyPiece(image, k, 2);
            std::vector<uint8_t> tlv(legacy.begin(), legacy.end());
            const auto events = host.Exchange(
                host.UnifiedCommand(0x2D, 0x07, UniPayload(2, tlv), static_cast<uint8_t>(k + 1)));
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].Id(), 0x48);
        }
        EXPECT_TRUE(host.Firmware().Eeprom().matches);
        EXPECT_TRUE(host.Firmware().Errors().empty());
    }
}

// ---- framing per chip and mode ----

TEST(RamFirmwareFraming, EachChipSpeaksOnlyItsOwnFormat) {
    Host older(0x3A44, Running());
    EXPECT_TRUE(older.Exchange(older.UnifiedCommand(0x0E, 0x02, UniPayload(3, {}), 1)).empty());
    EXPECT_TRUE(older.Exchange(older.DownloadCommand(0x8A, {}, 2)).empty());  // no queue id
    ASSERT_EQ(older.Firmware().Errors().size(), 2u);
    for (const auto& e : older.Firmware().Errors()) EXPECT_EQ(e.kind, ErrorKind::Malformed) << e.text;
    EXPECT_TRUE(older.Firmware().Commands().empty());
    EXPECT_EQ(older.Firmware().LegacyRefused(), 0u);

    // The newer generation never had the running legacy form.
    Host newer(0x3A45, Running());
    EXPECT_TRUE(newer.Exchange(newer.LegacyCommand(0x8A, 0, 0, {}, 1)).empty());
    ASSERT_EQ(newer.Firmware().Errors().size(), 1u);
    EXPECT_EQ(newer.Firmware().Errors()[0].kind, ErrorKind::Malformed);
    EXPECT_TRUE(newer.Firmware().Commands().empty());
    EXPECT_EQ(newer.Firmware().LegacyRefused(), 0u);
}

// Once its RAM code runs the newer generation takes unified commands only:
// a legacy command in the form a host uses before that is turned away with
// the command-result event, so the host learns of it, and counted.
TEST(RamFirmwareFraming, NewerGenerationRefusesLegacyCommandsOnceRunning) {
    Host newer(0x3A45, Running());
    const std::vector<uint8_t> payload = {1, 2, 3, 4};
    const auto events = newer.Exchange(newer.DownloadCommand(0x1D, payload, 17));
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    EXPECT_EQ(e.Id(), sim::fw::kUniEventCommandResult);
    EXPECT_EQ(e.Sequence(), 17);
    EXPECT_EQ(e.Option() & 0x02, 0x02);  // a unified event
    EXPECT_EQ(fwhost::Get16(e.bytes, e.descriptor + 12), 0x1Du);
    EXPECT_EQ(Get32(e.Body(16), 0), sim::fw::kLegacyRefusedResult);
    EXPECT_EQ(newer.Firmware().LegacyRefused(), 1u);
    const auto log = newer.Firmware().Commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].refused);
    EXPECT_EQ(log[0].framing, sim::fw::Framing::Download);
    EXPECT_EQ(log[0].id, 0x1D);
    ASSERT_EQ(newer.Firmware().Errors().size(), 1u);
    EXPECT_EQ(newer.Firmware().Errors()[0].kind, ErrorKind::Refused);
    EXPECT_EQ(newer.Firmware().Errors()[0].commandId, 0x1D);

    // A unified command right after is taken as usual.
    EXPECT_EQ(newer.Exchange(newer.UnifiedCommand(0x0E, 0x02, UniPayload(3, {}), 18)).size(), 1u);
    EXPECT_EQ(newer.Firmware().LegacyRefused(), 1u);
}

TEST(RamFirmwareFraming, CommandsWhileTheRamCodeStartsAreNotAnswered) {
    FirmwareConfig config;
    config.startDelayMs = 10;
    config.images.ramBytes = 16 * 1024;
    Host host(0x3A45, config);
    host.Run(fwhost::DownloadScript(host.Firmware().Images()));
    ASSERT_TRUE(host.Firmware().Download().started) << host.Firmware().Errors()[0].text;
    EXPECT_TRUE(host.Exchange(host.UnifiedCommand(0x0E, 0x02, UniPayload(3, {}), 50)).empty());
    EXPECT_EQ(host.Firmware().Errors().back().kind, ErrorKind::OutOfOrder);
    os::Clock::AdvanceMs(10);
    EXPECT_EQ(host.Exchange(host.UnifiedCommand(0x0E, 0x02, UniPayload(3, {}), 51)).size(), 1u);
    // Download data after the start is refused, not taken.
    host.PostData(std::vector<uint8_t>(16, 0));
    host.TakeEvents();
    EXPECT_EQ(host.Firmware().Errors().back().kind, ErrorKind::OutOfOrder);
}

// ---- data rings, unsolicited events, the device's own thread ----

TEST(RamFirmwareRings, DataRingFramesPassThroughAndEventsCanBeSent) {
    Host host(0x3A42, Running());
    simtest::HostRing data(host.Rig().Function().Dma(), 4, 256);
    data.Program(host.Rig(), true, 0, 0);
    for (uint32_t i = 0; i < 2; ++i) {
        std::fill(data.Buffer(i), data.Buffer(i) + 60, static_cast<uint8_t>(0x10 + i));
        data.SetOwnBuffer(i, 60);
    }
    host.Rig().Write(simtest::Rig::RingReg(true, 0, 8), 1);
    EXPECT_TRUE(host.TakeEvents().empty());
    auto frames = host.Firmware().TakeDataFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ring, 0u);
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(60, 0x10));

    std::vector<sim::TxFrame> sunk;
    host.Firmware().SetDataSink([&](sim::TxFrame&& f) { sunk.push_back(std::move(f)); });
    host.Rig().Write(simtest::Rig::RingReg(true, 0, 8), 2);
    host.TakeEvents();
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].bytes, std::vector<uint8_t>(60, 0x11));
    EXPECT_TRUE(host.Firmware().TakeDataFrames().empty());
    EXPECT_TRUE(host.Firmware().Commands().empty());
    EXPECT_TRUE(host.Firmware().Errors().empty());

    sim::fw::Answer beaconLost;
    beaconLost.form = sim::fw::Answer::Form::Legacy;
    beaconLost.id = 0x13;
    beaconLost.body = {1, 2, 0, 0};
    host.Firmware().Send(beaconLost);
    const auto events = host.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Id(), 0x13);
    EXPECT_EQ(events[0].Length(), 16u);
}

TEST(RamFirmwareThreads, AnswersFromTheEngineThreadAndLateOnesFromTheTimer) {
    Host host(0x3A45, Running(), /*engineThread=*/true);
    auto& fw = host.Firmware();
    fw.SetFault(0x23, Fault::Late, 5);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)fw.Commands().size();
            (void)fw.State();
            (void)fw.HeldCount();
        }
    });
    std::vector<int> seen(100, 0);
    auto collect = [&](const std::vector<Event>& events) {
        for (const auto& e : events) ++seen[e.Sequence()];
    };
    constexpr uint8_t kCommands = 60;
    for (uint8_t s = 1; s <= kCommands; ++s) {
        const bool late = s % 3 == 0;
        collect(host.Exchange(
            host.UnifiedCommand(late ? 0x23 : 0x0E, 0x02, UniPayload(late ? 2 : 3, {}), s)));
        if (s % 10 == 0) {
            os::Clock::AdvanceMs(5);
            collect(host.TakeEvents());
        }
    }
    done = true;
    reader.join();
    for (int s = 1; s <= kCommands; ++s) EXPECT_EQ(seen[s], 1) << s;
    EXPECT_EQ(fw.HeldCount(), 0u);
    EXPECT_EQ(fw.Commands().size(), kCommands);
}

}  // namespace

// Headers and elements a chip refuses as malformed: nothing is answered,
// nothing is done, the error names the command.
TEST(RamFirmwareFraming, MalformedHeadersAndElementsAreRefused) {
    struct Case {
        const char* name;
        uint16_t chip;
        std::vector<uint8_t> payload;  // unified payload, or empty for a legacy command
        uint8_t legacyOption;
    };
    std::vector<uint8_t> overrun = UniPayload(0, {1, 2, 3, 4});
    fwhost::Put16(overrun, 6, 64);  // the element claims more than the command holds
    std::vector<uint8_t> trailing = UniPayload(0, {1, 2, 3, 4});
    trailing.insert(trailing.end(), {0x05, 0x00});  // half an element head at the end
    std::vector<uint8_t> shortHead = UniPayload(0, {});
    fwhost::Put16(shortHead, 6, 2);  // shorter than its own head
    const Case cases[] = {
        {"UnifiedElementOverrunsTheCommand", 0x3A45, overrun, 0},
        {"UnifiedTrailingBytes", 0x3A45, trailing, 0},
        {"UnifiedElementShorterThanItsHead", 0x3A45, shortHead, 0},
        {"LegacyRunningOptionReservedBit", 0x3A43, {}, 0x01},
        {"LegacyRunningOptionHighBit", 0x3A41, {}, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.chip, Running());
        std::vector<uint8_t> command;
        if (c.payload.empty()) {
            const uint8_t body[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
            command = host.LegacyCommand(0xC0, 0, 0, body, 7);
            command[43] = c.legacyOption;
        } else {
            command = host.UnifiedCommand(0x0D, 0x02, c.payload, 7);
        }
        EXPECT_TRUE(host.Exchange(command).empty());
        const auto errors = host.Firmware().Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].kind, sim::fw::ErrorKind::Malformed) << errors[0].text;
        EXPECT_TRUE(host.Firmware().Commands().empty());
    }
}

// The download form: the option byte is reserved there too.
TEST(RamFirmwareFraming, TheBootRomRefusesAnOptionByte) {
    Host host(0x3A41);
    const uint8_t body[4] = {};
    std::vector<uint8_t> command = host.DownloadCommand(0x10, body, 3);
    command[43] = 0x01;
    EXPECT_TRUE(host.Exchange(command).empty());
    const auto errors = host.Firmware().Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, sim::fw::ErrorKind::Malformed) << errors[0].text;
}

// A reset of the Wi-Fi subsystem reaches the firmware whoever writes the
// reset register: here the firmware's own register command. It goes back to
// its boot ROM once the command is done, without answering it.
TEST(RamFirmwareRegisters, AFirmwareWriteToTheResetRegisterResetsTheFirmware) {
    Host host(0x3A41, Running());
    ASSERT_EQ(host.Firmware().State(), sim::fw::FwState::Running);
    const uint32_t before = host.Device().WfsysResetCount();
    for (uint32_t value : {1u, 0u}) {
        const auto body = Words({0x70002600, value});
        host.Exchange(host.LegacyCommand(0xC0, 0, 1, body, host.NextSequence()));
    }
    EXPECT_EQ(host.Device().WfsysResetCount(), before + 1);
    EXPECT_EQ(host.Firmware().State(), sim::fw::FwState::RomReady);
    EXPECT_TRUE(host.Firmware().Errors().empty());
}
