// The simulated boot ROM, driven through the stand-in PCI bus by a host-side
// ring writer: the whole download of every chip model reaches "running" with
// every section and region confirmed, steps out of order or with wrong values
// or bytes are refused and keep the firmware in the ROM, and the ROM's own
// answers (semaphore, register read, Bluetooth status) follow its state.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <functional>

#include "fw_host.h"
#include "os/kernel/clock.h"

namespace {

using fwhost::DownloadScript;
using fwhost::Event;
using fwhost::Host;
using fwhost::Script;
using sim::fw::ErrorKind;
using sim::fw::FirmwareConfig;

// Values the tests expect from `Host::State()`, the host's read of the state register. A download
// moves it from 1 to 3, and a refused download has to leave it at 1.
constexpr uint32_t kNoCode = 0;
constexpr uint32_t kRomReady = 1;
constexpr uint32_t kRunning = 3;

// One chip to download. `romVersionIndex` goes into the image selection and comes back in the low
// bits of the version answer; `bluetooth` tells whether the report must hold a finished Bluetooth
// section.
struct ModelCase {
    uint16_t id;
    uint8_t romVersionIndex;
    bool bluetooth;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << "chip 0x" << std::hex << c.id; }

// Runs the same download for each entry of `kModels`, so a new chip needs a table entry and no new
// test.
class FullDownload : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FullDownload, ReachesRunningWithEveryByteConfirmed) {
    const ModelCase m = GetParam();
    FirmwareConfig config;
    config.images.select.romVersionIndex = m.romVersionIndex;
    // Long enough to look at the state on both sides of the start: 4 ms after the last step it
    // must still read ready, and 1 ms later running.
    config.startDelayMs = 5;
    Host host(m.id, config);
    auto& fw = host.Firmware();
    EXPECT_EQ(host.State(), kRomReady);

    // The ROM version the host asks for first tells which patch names to use.
    const auto version =
        host.Exchange(host.DownloadCommand(3, fwhost::Words({0, 0x88000004, 0}), 1));
    // Fatal on purpose, since the lines below index `version[0]`.
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].Id(), 2);
    // The index is or-ed into the expected word: index 0 gives 0x8A00, index 1 gives 0x8A01.
    EXPECT_EQ(fwhost::Get32(version[0].Body(8), 4), 0x8A00u | m.romVersionIndex);

    const Script script = DownloadScript(fw.Images());
    // `Run` gives one entry per command and none for data chunks, so `n` counts commands alone and
    // must not advance on a data step.
    const auto answers = host.Run(script);
    size_t n = 0;
    for (const auto& step : script) {
        if (step.data) continue;
        SCOPED_TRACE(testing::Message()
                     << "command 0x" << std::hex << int(step.id) << " step " << n);
        ASSERT_TRUE(answers[n].has_value());
        const Event& e = *answers[n];
        EXPECT_EQ(e.PacketType(), 7u);
        EXPECT_EQ(e.ByteCount(), e.bytes.size());
        // Event id by command: the semaphore (0x10) is answered with 4, the Bluetooth query (0x11)
        // with 6, and every other command of the script with the plain status event 1.
        const uint8_t expected = step.id == 0x10 ? 4 : step.id == 0x11 ? 6 : 1;
        EXPECT_EQ(e.Id(), expected);
        // Sequence numbers run from 1 to 99 and wrap past 0: command 98 carries 99, command 99
        // carries 1 again. The ROM refuses 0 and 100 as malformed.
        EXPECT_EQ(e.Sequence(), n % 99 + 1);
        if (step.id == 0x10) {
            EXPECT_EQ(e.Body(8)[0], sim::fw::kSemaphoreDownload);
        }
        if (step.id == 0x11) {
            EXPECT_EQ(e.Body(8)[0], sim::fw::kBtPatchNeeded);
        }
        if (expected == 1) {
            EXPECT_EQ(e.Body(8)[0], sim::fw::kRomAccepted);
        }
        ++n;
    }

    // Started, but the RAM code needs its start-up time.
    EXPECT_EQ(host.State(), kRomReady);
    os::Clock::AdvanceMs(4);
    EXPECT_EQ(host.State(), kRomReady);
    os::Clock::AdvanceMs(1);
    EXPECT_EQ(host.State(), kRunning);
    EXPECT_EQ(fw.State(), sim::fw::FwState::Running);

    const auto report = fw.Download();
    EXPECT_TRUE(report.Complete());
    EXPECT_TRUE(report.patchFinished);
    EXPECT_EQ(report.btFinished, m.bluetooth);
    // Must stop the test on a mismatch, because `btSection` is dereferenced below whenever the
    // model has Bluetooth.
    ASSERT_EQ(report.btSection.has_value(), m.bluetooth);
    if (m.bluetooth) {
        EXPECT_TRUE(report.btSection->Confirmed());
    }
    // Adds up the pieces by hand, so that the report's totals are checked against its own parts.
    uint64_t bytes = 0;
    uint64_t chunks = 0;
    for (const auto* list : {&report.patchSections, &report.ramRegions}) {
        for (const auto& p : *list) {
            EXPECT_TRUE(p.Confirmed()) << std::hex << p.piece.address;
            // Rounds up to whole chunks of 2048 bytes: a length of 2048 gives 4095 / 2048 = 1
            // chunk, 2049 gives 4096 / 2048 = 2.
            EXPECT_EQ(p.chunks, (p.piece.length + 2047) / 2048);
            bytes += p.received;
            chunks += p.chunks;
        }
    }
    // The Bluetooth section stands outside the two lists, so the totals match only once it is
    // added here.
    if (m.bluetooth) {
        bytes += report.btSection->received;
        chunks += report.btSection->chunks;
    }
    EXPECT_EQ(report.bytes, bytes);
    EXPECT_EQ(report.chunks, chunks);
    EXPECT_EQ(report.patchSections.size(), 3u);  // one of four is not a download section
    EXPECT_EQ(report.ramRegions.size(), 4u);     // one of five is marked "skip"
    // The streamed text is evaluated only when the check fails, that is when there is an error to
    // index.
    EXPECT_TRUE(fw.Errors().empty()) << fw.Errors()[0].text;
    EXPECT_TRUE(host.Device().Faults().empty());

    // The command log holds the download commands, not the data.
    const auto log = fw.Commands();
    // The extra entry is the version read sent before the script. It sits at index 0, which puts
    // the script's semaphore command at index 1.
    ASSERT_EQ(log.size(), n + 1);
    EXPECT_EQ(log[1].id, 0x10);
    EXPECT_EQ(log[1].framing, sim::fw::Framing::Download);
    EXPECT_EQ(log.back().id, 2);
    EXPECT_EQ(log.back().answerId, 1);
}

// 0x3A41 appears with both ROM version indexes, to cover both sets of patch names on one chip.
const ModelCase kModels[] = {
    {0x3A41, 0, true}, {0x3A41, 1, true},  {0x3A42, 0, false}, {0x3A43, 0, false},
    {0x3A44, 1, true}, {0x3A45, 0, false}, {0x3A55, 0, false},
};
// The index has to be part of the name: gtest needs unique names, and the two 0x3A41 entries would
// both be "Id14913" without it.
INSTANTIATE_TEST_SUITE_P(Models, FullDownload, ::testing::ValuesIn(kModels), [](const auto& info) {
    return "Id" + std::to_string(info.param.id) + "Index" +
           std::to_string(info.param.romVersionIndex);
});

// ---- refusals: one scripted download with one thing wrong ----

size_t IndexOf(const Script& s, std::function<bool(const fwhost::Step&)> match, size_t nth = 0) {
    for (size_t i = 0; i < s.size(); ++i) {
        // `nth` goes down only on a match, thanks to the short circuit. With `nth` 1 the first
        // match compares 1 with 0 and moves on, and the second compares 0 with 0 and is returned.
        if (match(s[i]) && nth-- == 0) return i;
    }
    // Not a valid index. The spoilers use the result directly, so they may only ask for steps the
    // script really has.
    return s.size();
}
bool IsCommand(const fwhost::Step& s, uint8_t id) {
    // Data steps carry an id field too, so the data flag has to be checked before the id means
    // anything.
    return !s.data && s.id == id;
}

// One way to break a good script and what must follow. `error` is the first error logged; the
// refused command can come later than the broken step, because data chunks get no answer and their
// fault shows in the reply to a following command.
struct RefusalCase {
    const char* name;
    std::function<void(Script&)> spoil;
    ErrorKind error;
    uint8_t refusedCommand;  // the first command answered with a non-zero status (0: none)
    uint8_t status;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusals[] = {
    {"SectionBeforeSemaphore", [](Script& s) { s.erase(s.begin()); }, ErrorKind::OutOfOrder, 5,
     sim::fw::kRomOutOfOrder},
    {"SectionsSwapped",
     [](Script& s) {
         // Swaps the payloads of two target commands and leaves the data in place, so the very
         // first target already names the wrong section.
         const size_t first = IndexOf(s, [](auto& x) { return IsCommand(x, 5); });
         const size_t second = IndexOf(
             s, [](auto& x) { return IsCommand(x, 5); }, 1);
         std::swap(s[first].bytes, s[second].bytes);
     },
     ErrorKind::Mismatch, 5, sim::fw::kRomMismatch},
    {"WrongModeWord",
     [](Script& s) { s[IndexOf(s, [](auto& x) { return IsCommand(x, 5); })].bytes[8] ^= 0x02; },
     ErrorKind::Mismatch, 5, sim::fw::kRomMismatch},
    {"CorruptedPatchByte",
     [](Script& s) {
         // Flips a bit in the second data chunk. The section commands that follow are still
         // accepted; the wrong content is answered at patch finish, command 7.
         s[IndexOf(
               s, [](auto& x) { return x.data; }, 1)]
             .bytes[100] ^= 0x40;
     },
     ErrorKind::Mismatch, 7, sim::fw::kRomMismatch},
    {"CorruptedRegionByte",
     [](Script& s) {
         const size_t region = IndexOf(s, [](auto& x) { return IsCommand(x, 1); });
         // As with the patch, wrong region content is not answered at the next region command but
         // at the start command, 2.
         s[region + 3].bytes.back() ^= 1;
     },
     ErrorKind::Mismatch, 2, sim::fw::kRomMismatch},
    {"MissingLastChunk",
     [](Script& s) {
         // Drops the third data chunk, which leaves its section short when the next section
         // command arrives.
         s.erase(s.begin() + static_cast<long>(IndexOf(
                                 s, [](auto& x) { return x.data; }, 2)));
     },
     ErrorKind::OutOfOrder, 5, sim::fw::kRomOutOfOrder},
    {"DataWithoutTarget",
     [](Script& s) {
         // Index 1 lies between the semaphore and the first section command, where no target has
         // been set yet.
         s.insert(s.begin() + 1, fwhost::Step{true, 0, {1, 2, 3}});
     },
     ErrorKind::OutOfOrder, 5, sim::fw::kRomOutOfOrder},
    {"ChunkOverTwoKilobytes",
     [](Script& s) {
         // Joins the first two chunks into one and removes the second, so the bytes and their
         // order stay right and only the chunk size is wrong. The log says malformed, while the
         // next section command is answered as out of order.
         const size_t at = IndexOf(s, [](auto& x) { return x.data; });
         s[at].bytes.insert(s[at].bytes.end(), s[at + 1].bytes.begin(), s[at + 1].bytes.end());
         s.erase(s.begin() + static_cast<long>(at) + 1);
     },
     ErrorKind::Malformed, 5, sim::fw::kRomOutOfOrder},
    {"FinishBeforeLastSection",
     [](Script& s) {
         const size_t finish = IndexOf(s, [](auto& x) { return IsCommand(x, 7); });
         const size_t last = IndexOf(
             s, [](auto& x) { return IsCommand(x, 5); }, 2);
         // Removes the third section's command together with its data, so that finish arrives with
         // two complete sections and no half-filled one.
         s.erase(s.begin() + static_cast<long>(last), s.begin() + static_cast<long>(finish));
     },
     ErrorKind::OutOfOrder, 7, sim::fw::kRomOutOfOrder},
    {"RegionBeforePatchFinish",
     [](Script& s) {
         s.erase(s.begin() +
                 static_cast<long>(IndexOf(s, [](auto& x) { return IsCommand(x, 7); })));
     },
     ErrorKind::OutOfOrder, 1, sim::fw::kRomOutOfOrder},
    {"StartBeforeLastRegion",
     [](Script& s) {
         const size_t start = s.size() - 1;
         const size_t last = IndexOf(
             s, [](auto& x) { return IsCommand(x, 1); }, 3);
         // Cuts out everything from the fourth region command up to the start command, which is
         // the last step of the script.
         s.erase(s.begin() + static_cast<long>(last), s.begin() + static_cast<long>(start));
     },
     ErrorKind::OutOfOrder, 2, sim::fw::kRomOutOfOrder},
    {"StartWithoutAddressFlag",
     [](Script& s) {
         s.back().bytes = fwhost::Words({2, 0});
     },
     ErrorKind::Mismatch, 2, sim::fw::kRomMismatch},
    {"StartWithWrongAddress", [](Script& s) { s.back().bytes[4] ^= 0x10; }, ErrorKind::Mismatch, 2,
     sim::fw::kRomMismatch},
    {"TargetWithShortPayload",
     [](Script& s) { s[IndexOf(s, [](auto& x) { return IsCommand(x, 5); })].bytes.resize(8); },
     ErrorKind::Malformed, 5, sim::fw::kRomMalformed},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsRefusedAndTheFirmwareStaysInTheRom) {
    // This chip has no Bluetooth steps, so the command after patch finish is the first region, as
    // "RegionBeforePatchFinish" expects.
    Host host(0x3A42);
    auto& fw = host.Firmware();
    Script script = DownloadScript(fw.Images());
    GetParam().spoil(script);
    const auto answers = host.Run(script);

    const auto errors = fw.Errors();
    // The script runs on after the refusal and later steps may fail as well, so the first error is
    // the one that belongs to the spoiled step.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].kind, GetParam().error) << errors[0].text;
    size_t n = 0;
    bool found = false;
    for (const auto& step : script) {
        if (step.data) continue;
        // The index must advance for every command, before any `continue`, or answers and steps
        // drift apart.
        const auto& a = answers[n++];
        // Passes over commands without an answer, events that carry no status (the semaphore's id
        // 4) and accepted steps.
        if (!a.has_value() || a->Id() != 1 || a->Body(8)[0] == sim::fw::kRomAccepted) continue;
        EXPECT_EQ(step.id, GetParam().refusedCommand);
        EXPECT_EQ(a->Body(8)[0], GetParam().status);
        found = true;
        break;
    }
    EXPECT_TRUE(found);
    // Far longer than the 2 ms that a good download needs with the default delay, so a start that
    // slipped through would show here.
    os::Clock::AdvanceMs(100);
    EXPECT_EQ(host.State(), kRomReady);
    EXPECT_TRUE(fw.Download().failed);
    EXPECT_FALSE(fw.Download().Complete());
}

INSTANTIATE_TEST_SUITE_P(Steps, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the ROM's state and its own answers ----

TEST(BootRom, StateRegisterReadsNoCodeUntilTheRomIsReady) {
    FirmwareConfig config;
    config.romReadyDelayMs = 30;
    Host host(0x3A43, config);
    EXPECT_EQ(host.State(), kNoCode);
    EXPECT_TRUE(
        host.Exchange(host.DownloadCommand(0x10, std::vector<uint8_t>{1, 0, 0, 0}, 1)).empty());
    // A command sent too early gets no event at all; the logged error is its only trace.
    ASSERT_EQ(host.Firmware().Errors().size(), 1u);
    EXPECT_EQ(host.Firmware().Errors()[0].kind, ErrorKind::OutOfOrder);
    os::Clock::AdvanceMs(30);
    EXPECT_EQ(host.State(), kRomReady);

    FirmwareConfig never;
    never.romNeverReady = true;
    Host dead(0x3A41, never);
    os::Clock::AdvanceMs(1000);
    EXPECT_EQ(dead.State(), kNoCode);
}

TEST(BootRom, PatchKeptAcrossAResetSkipsThePatchDownload) {
    Host host(0x3A41);
    auto& fw = host.Firmware();
    host.Run(DownloadScript(fw.Images(), false));
    os::Clock::AdvanceMs(2);
    ASSERT_EQ(host.State(), kRunning);

    // True keeps the patch over the reset, so the semaphore answers "present"; the false further
    // down drops it and the semaphore asks for a download again.
    fw.Reset(true);
    EXPECT_EQ(host.State(), kRomReady);
    const auto sem = host.Exchange(host.DownloadCommand(0x10, std::vector<uint8_t>{1, 0, 0, 0}, 5));
    ASSERT_EQ(sem.size(), 1u);
    EXPECT_EQ(sem[0].Id(), 4);
    EXPECT_EQ(sem[0].Body(8)[0], sim::fw::kSemaphorePatchPresent);
    // Patch finish makes no sense now; the RAM code goes straight in.
    host.Run(fwhost::RamScript(fw.Images()));
    os::Clock::AdvanceMs(2);
    EXPECT_EQ(host.State(), kRunning);
    EXPECT_TRUE(fw.Download().Complete());
    // The report starts afresh with the reset: a kept patch counts towards `Complete()` although
    // no patch finish was seen this time.
    EXPECT_FALSE(fw.Download().patchFinished);

    fw.Reset(false);
    const auto fresh =
        host.Exchange(host.DownloadCommand(0x10, std::vector<uint8_t>{1, 0, 0, 0}, 6));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].Body(8)[0], sim::fw::kSemaphoreDownload);
}

// Kestrel's patch sections are signed: its ROM takes them only in their
// patch-data mode, and the plain mode of an unsigned download is refused,
// while Wren's unsigned patch goes in the plain mode.
TEST(BootRom, SignedPatchSectionsAreRefusedInThePlainMode) {
    struct Case {
        uint16_t id;
        bool refused;
    };
    // The last chip is the control: it gets the same rewritten mode and must still reach running,
    // which shows that the rewrite itself breaks nothing.
    for (const Case c : {Case{0x3A45, true}, Case{0x3A55, true}, Case{0x3A43, false}}) {
        SCOPED_TRACE(testing::Message() << "chip 0x" << std::hex << c.id);
        Host host(c.id);
        auto& fw = host.Firmware();
        Script script = DownloadScript(fw.Images());
        for (auto& step : script) {
            if (!IsCommand(step, 5)) continue;
            const std::vector<uint8_t> plain = fwhost::Words({0x80000000});
            // Overwrites bytes 8 to 11 of the payload, the mode word that "WrongModeWord" also
            // spoils.
            std::copy(plain.begin(), plain.end(), step.bytes.begin() + 8);
        }
        host.Run(script);
        os::Clock::AdvanceMs(100);
        const auto errors = fw.Errors();
        if (!c.refused) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(host.State(), kRunning);
            continue;
        }
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].kind, ErrorKind::Mismatch);
        // Other faults are logged as a mismatch too, so the text has to prove that the mode was
        // the reason.
        EXPECT_NE(errors[0].text.find("patch-data mode"), std::string::npos) << errors[0].text;
        EXPECT_TRUE(fw.Download().failed);
        EXPECT_EQ(host.State(), kRomReady);
    }
}

TEST(BootRom, BluetoothPatchPresentIsReportedAndItsStepsRefusedOnChipsWithoutOne) {
    FirmwareConfig config;
    config.btPatchPresent = true;
    Host host(0x3A41, config);
    Script script = DownloadScript(host.Firmware().Images());
    const size_t query = IndexOf(script, [](auto& x) { return IsCommand(x, 0x11); });
    // Ends the script at the query, so that `answers.back()` is the answer to it.
    script.resize(query + 1);
    const auto answers = host.Run(script);
    ASSERT_TRUE(answers.back().has_value());
    EXPECT_EQ(answers.back()->Id(), 6);
    EXPECT_EQ(answers.back()->Body(8)[0], sim::fw::kBtPatchPresent);

    Host heron(0x3A42);
    Script bt = DownloadScript(heron.Firmware().Images());
    // Keeps every step up to patch finish. The order is then right, and the refusal can only come
    // from the chip having no Bluetooth patch.
    bt.resize(IndexOf(bt, [](auto& x) { return IsCommand(x, 7); }) + 1);
    bt.push_back({false, 0x11, fwhost::Words({1, 2, 0})});
    const auto refused = heron.Run(bt);
    ASSERT_TRUE(refused.back().has_value());
    EXPECT_EQ(refused.back()->Id(), 3);  // failure notice
    EXPECT_EQ(heron.Firmware().Errors().back().kind, ErrorKind::Unknown);
}

TEST(BootRom, MalformedFramesAreRefusedWithoutAnAnswer) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // Each entry breaks one field. Bytes 0 to 31 are the descriptor and the command header starts
    // at 32, so offset 39 is the header's byte 7, the sequence number.
    const Case cases[] = {
        {"descriptor length", [](auto& b) { b[0] ^= 4; }},
        {"generation bit", [](auto& b) { b[3] ^= 0x40; }},
        {"descriptor word 1", [](auto& b) { b[6] ^= 1; }},
        {"header length", [](auto& b) { b[32] += 1; }},
        {"packet type", [](auto& b) { b[37] = 0xA1; }},
        {"sequence 0", [](auto& b) { b[39] = 0; }},
        {"sequence 100", [](auto& b) { b[39] = 100; }},
        {"reserved byte", [](auto& b) { b[40] = 1; }},
        {"running-form queue id", [](auto& b) { b[35] = 0x80; }},
        {"unified option", [](auto& b) { b[43] = 0x02; }},
        {"command id 0 without its descriptor bit", [](auto& b) { b[36] = 0; }},
    };
    for (uint16_t id : {0x3A41, 0x3A45}) {
        Host host(id);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << id << " " << c.name);
            // Built anew for each case so that the spoiled bytes do not pile up; clearing the
            // errors likewise makes the count of one belong to this case.
            auto frame = host.DownloadCommand(0x10, std::vector<uint8_t>{1, 0, 0, 0}, 9);
            c.spoil(frame);
            host.Firmware().ClearErrors();
            EXPECT_TRUE(host.Exchange(frame).empty());
            ASSERT_EQ(host.Firmware().Errors().size(), 1u);
            EXPECT_EQ(host.Firmware().Errors()[0].kind, ErrorKind::Malformed);
        }
        // Frames refused at this level never reach the command log, which stays empty through all
        // the cases.
        EXPECT_TRUE(host.Firmware().Commands().empty());
    }
}

TEST(BootRom, EventPacketGoldenBytes) {
    Host host(0x3A45);
    const auto events =
        host.Exchange(host.DownloadCommand(0x10, std::vector<uint8_t>{1, 0, 0, 0}, 33));
    ASSERT_EQ(events.size(), 1u);
    // 32 bytes of descriptor, 8 of event header and 4 of body make the byte count 44. The header's
    // own length leaves out the descriptor: 8 + 4 = 12.
    std::vector<uint8_t> golden(32 + 8 + 4, 0);
    golden[0] = 44;    // byte count
    // Type 7 shifted left by three bits: 7 * 8 = 0x38.
    golden[3] = 0x38;  // packet type 7
    const uint8_t head[] = {12, 0, 0x00, 0xE0, 4, 33, 0, 0, sim::fw::kSemaphoreDownload, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), golden.begin() + 32);
    EXPECT_EQ(events[0].bytes, golden);
}

TEST(BootRom, UnknownCommandGetsAFailureNotice) {
    Host host(0x3A45);
    const auto events =
        host.Exchange(host.DownloadCommand(0x42, std::vector<uint8_t>{0, 0, 0, 0}, 3));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Id(), 3);
    EXPECT_EQ(events[0].Sequence(), 3);
    EXPECT_EQ(host.Firmware().Errors()[0].kind, ErrorKind::Unknown);
    // An unknown command is logged and answered under its own sequence number, but unlike a
    // refused step it does not fail the download.
    EXPECT_FALSE(host.Firmware().Download().failed);
}

}  // namespace
