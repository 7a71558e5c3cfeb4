// The firmware start-up end to end against the simulated firmware: the
// download runs with the real post-download configuration, the firmware
// answers the capability query and hands out calibration records; the
// factory-calibration cache is collected, written to the run-time data file
// on the virtual clock, restored at the next start, and the device goes
// through suspend and resume with the host-interface handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/kernel/clock.h"
#include "os/kernel/files.h"
#include "os/kernel/registry.h"
#include "sim/firmware/firmware.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/hif_rig.h"

namespace {

// The sync-value hook that Start installs and the IsFwRunning hook of the suspend test both read
// this register; the latter takes the value 3 as running firmware.
constexpr uint32_t kFwStateRegister = 0x7C0600F0;
constexpr uint16_t kWren = 0x3A43;
constexpr uint16_t kOsprey = 0x3A41;
constexpr uint16_t kKestrel = 0x3A45;

// Writes two lower-case digits per byte with no separators, so {0x03, 0x00} becomes "0300". An
// empty span gives an empty string, which is why the golden line "8a/00 query " ends in a blank.
std::string Hex(std::span<const uint8_t> bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof(b), "%02x", v);
        out += b;
    }
    return out;
}

// One command of the firmware's log as the golden lists write it.
std::string Describe(const sim::fw::CommandRecord& c) {
    char head[48];
    if (c.framing == sim::fw::Framing::Unified) {
        // Bytes 4 and 5 hold the tag, low byte first: 00 00 00 00 03 00 prints as tag 3. A payload
        // too short to hold them prints tag -1 instead of being read past its end.
        const int tag = c.payload.size() >= 6 ? c.payload[4] | (c.payload[5] << 8) : -1;
        // The payload is left out on purpose: EEPROM pieces then give identical lines, which
        // RunningLog can fold into one.
        if (c.id == 0x2D) return "uni 2d eeprom";
        std::snprintf(head, sizeof(head), "uni %02x tag %d ", c.id, tag);
        return head + Hex(c.payload);
    }
    if (c.id == 0xED && c.extendedId == 0x21) return "ed/21 eeprom";
    if (c.id == 0xCA) {
        // A text setting carries its length in bytes 4 and 5 and its characters from byte 8. The
        // line is built up to the terminating zero, while the length is printed as sent, so the
        // golden lists check the two separately.
        const uint16_t length = static_cast<uint16_t>(c.payload[4] | (c.payload[5] << 8));
        std::snprintf(head, sizeof(head), "ca %u ", length);
        return head + std::string(reinterpret_cast<const char*>(c.payload.data() + 8));
    }
    std::snprintf(head, sizeof(head), "%02x/%02x %s ", c.id, c.extendedId,
                  c.setQuery != 0 ? "set" : "query");
    return head + Hex(c.payload);
}

// The running firmware's commands, EEPROM pieces collapsed into one line.
std::vector<std::string> RunningLog(const std::vector<sim::fw::CommandRecord>& log) {
    std::vector<std::string> out;
    for (const auto& c : log) {
        // Frames of the image download itself are dropped, so the golden lists hold only what was
        // sent after it.
        if (c.framing == sim::fw::Framing::Download) continue;
        std::string line = Describe(c);
        // Only neighbouring EEPROM lines are folded. Another command sent twice in a row stays
        // twice in the result and fails the golden comparison.
        if (!out.empty() && out.back() == line && line.find("eeprom") != std::string::npos) continue;
        out.push_back(std::move(line));
    }
    return out;
}

// Joins the simulated firmware to the driver's real rings. A test calls Start first, changes
// registry values or hooks after it if it needs to, and then runs Download. Driver calls that wait
// for an answer go through Drive, because the device, the rings and the virtual clock move only
// while something steps them.
class StartupSim : public HifRigOn<FwChannelFixture> {
protected:
    void SetUp() override {
        HifRigOn<FwChannelFixture>::SetUp();
        // Values and files left by an earlier test must not reach this one, so the registry is
        // emptied and each test gets its own sandbox.
        os::Registry::Reset();
        sandbox_ = std::make_unique<os::ScopedFileSandbox>();
    }

    void TearDown() override {
        // Threads stop while the objects they may use still exist. The simulated firmware is built
        // on Device(), so it goes before the base fixture is torn down, and the sandbox goes last.
        if (threadsStarted_) StopThreads();
        sim_.reset();
        fw_.reset();
        HifRigOn<FwChannelFixture>::TearDown();
        sandbox_.reset();
    }

    void Start(uint16_t deviceId, const std::function<void(sim::fw::StartupModel&)>& setup = {}) {
        deviceId_ = deviceId;
        Plug(deviceId);
        StartDma();
        Use(deviceId, false);
        // Commands take the real bus path, so they pass through the transmit rings to the
        // simulated firmware and end up in its command log.
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        // Each table row names an offset inside Registry, a size and a default, so this loop sets
        // the fields as if no value were configured. It overwrites what was there: a test that
        // wants another value sets it after Start and before Download.
        auto* base = reinterpret_cast<uint8_t*>(&adapter_->Registry);
        for (const RegistryParameterEntry& row : kRegistryParameterTable) {
            if (row.ParameterType == 2) continue;
            std::memcpy(base + row.Target, &row.Default, row.Size);
        }
        std::memcpy(adapter_->FwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        std::memcpy(adapter_->BtFwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        adapter_->ChipOps.GetFwSyncValue = [](AdapterContext* adapter) {
            uint32_t value = 0;
            HW_IO_READ32(adapter, kFwStateRegister, &value);
            return value;
        };
        sim_ = std::make_unique<sim::fw::Firmware>(Device(), sim::fw::FirmwareConfig{});
        // The setup callback runs before any download, so the firmware already has its
        // capabilities and records when it is first asked. An empty std::function throws when
        // called, hence the test.
        if (setup) sim_->WithStartup([&](sim::fw::StartupModel& m) { setup(m); });
        ASSERT_TRUE(sim::fw::WriteImagesToDriversDirectory(sim_->Images()));
    }

    // Of the three chips here only Kestrel uses the unified framing; Step passes this on when it
    // completes the transmit rings.
    bool Unified() const { return deviceId_ == kKestrel; }

    // Runs work on its own thread while the device, the rings and the
    // virtual clock move, until it has returned.
    template <typename Fn>
    auto Drive(Fn work) {
        // The worker stores its result before it sets this flag, and the result is read only after
        // the join, so the two threads never touch it at the same time.
        std::atomic<bool> done{false};
        // The result is created before the work runs, so the callable must return a value that can
        // be default-constructed. That is why callers wrapping a void function return 0.
        decltype(work()) result{};
        std::thread worker([&] {
            result = work();
            done.store(true);
        });
        // The loop ends after 400,000 passes even if the work has not returned. With 200
        // microseconds of sleep each that is at least 80 s of real time, and 400,000 / 5 = 80,000
        // ms on the virtual clock. The join then waits for the work itself.
        for (int i = 0; i < 400000 && !done.load(); ++i) {
            Step();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Five passes sleep for at least 1 ms in total and move the virtual clock by 1 ms, so
            // virtual time does not outrun real time. Driver timeouts therefore leave the worker
            // thread a fair chance to be scheduled.
            if (i % 5 == 4) os::Clock::AdvanceMs(1);
        }
        worker.join();
        // Commands sent without waiting may still be in the rings when the work returns; one more
        // step carries them to the firmware before the test reads its log.
        Step();
        return result;
    }

    // One round of the machine: the device works first, so that completions and received packets
    // exist when the driver's handlers look for them.
    void Step() {
        Device().StepUntilIdle();
        Device().StepUntilIdle();
        // The ring handlers run at dispatch level, as they would in a deferred procedure call; the
        // guard restores the earlier level when Step returns.
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_CMD, Unified());
        N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_FWDL, Unified());
        N6PciGetRxDonePkt(Hif(), 1);
    }

    NTSTATUS Download() {
        return Drive([this] { return HalDownloadPatchFirmware(adapter_); });
    }

    // Reports each logged error as its own non-fatal failure, so one run shows the whole list and
    // the remaining checks still execute.
    void ExpectNoFirmwareErrors() {
        for (const auto& e : sim_->Errors()) {
            ADD_FAILURE() << "firmware error, command 0x" << std::hex << e.commandId << ": "
                          << e.text;
        }
    }

    // A missing file and an empty one both give an empty vector; the oversized-record test relies
    // on this to show that nothing was written.
    std::vector<uint8_t> ReadFile(const char* name) {
        std::vector<uint8_t> bytes;
        FILE* f = std::fopen((sandbox_->Root() / name).c_str(), "rb");
        if (f == nullptr) return bytes;
        // This has to be an int: the calibration file ends in the byte 255, which a char could not
        // tell apart from EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return bytes;
    }

    uint16_t deviceId_ = 0;
    std::unique_ptr<os::ScopedFileSandbox> sandbox_;
    std::unique_ptr<sim::fw::Firmware> sim_;
};

// Calibration records the simulated Osprey holds: one item each; record
// 101 spans two data pieces.
void OspreyCalibration(sim::fw::StartupModel& m, uint32_t longData = 2000) {
    const uint32_t ids[] = {100, 101, 102, 200, 204, 214};
    for (uint32_t id : ids) {
        // Ids below 200 are type 0 with key id - 100, the others type 1 with key id - 200. So 101
        // becomes {0, 1} and 214 becomes {1, 14}, the pairs by which the tests look records up.
        const uint8_t type = id < 200 ? 0 : 1;
        const uint32_t key = id < 200 ? id - 100 : id - 200;
        sim::fw::CalRecord r;
        // The short records differ in size with their id: 100 gives 40 + 2 = 42 bytes, 204 gives
        // 40 + 1 = 41. Only record 101 takes the length the caller chose.
        const uint32_t length = id == 101 ? longData : 40 + id % 7;
        r.header.assign(16, 0);
        // Bytes 4 to 7 of the header item hold the length of the record's data, so header and data
        // agree.
        std::memcpy(r.header.data() + 4, &length, 4);
        r.header[0] = static_cast<uint8_t>(id);
        // The bytes count up from the id and wrap after 255, so a piece put in the wrong place or
        // a record taken for another shows up in a comparison.
        for (uint32_t i = 0; i < length; ++i) r.data.push_back(static_cast<uint8_t>(id + i));
        m.calibration[{type, key}] = r;
    }
    // Without this capability the adapter would not learn that the firmware holds calibration
    // records; the tests check it as FactoryCalCap.
    m.capabilities.factoryCal = 1;
}

}  // namespace

TEST_F(StartupSim, OlderChipPostDownloadFollowsTheGoldenSequence) {
    Start(kWren, [](sim::fw::StartupModel& m) {
        m.capabilities.mac = {0x00, 0x0C, 0x43, 0xAB, 0xCD, 0xEF};
        m.capabilities.streams = 1;
    });
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    // The order matters as well as the content, since the whole log is compared. The temperatures
    // 110 and 120 in the last line come from the registry defaults that Start copied.
    const std::vector<std::string> golden = {
        "8a/00 query ",
        "02/00 set 010000000000000000000000",
        "c0/00 set 00d00c8200c20300",
        "ed/21 eeprom",
        "28/00 set " + std::string(72, '0'),
        "ca 29 DowngradeTxStreamTemp 110 120",
    };
    EXPECT_EQ(RunningLog(sim_->Commands()), golden);
    const uint8_t mac[6] = {0x00, 0x0C, 0x43, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(0, std::memcmp(adapter_->PermanentAddress, mac, 6));
    EXPECT_EQ(0, std::memcmp(adapter_->CurrentAddress, mac, 6));
    // One stream is expected in both low digits, hence 0x11; the Kestrel test, which leaves the
    // stream count at the model's default, expects 0x22.
    EXPECT_EQ(adapter_->StreamConfig & 0xFF, 0x11);
    EXPECT_EQ(adapter_->TxStreamCount, 1);
    EXPECT_EQ(adapter_->RxStreamCount, 1);
    EXPECT_EQ(adapter_->VhtFeatureA, 0x15);  // the chip has 160 MHz channels
    EXPECT_EQ(adapter_->PhyFeature, 0x05);
    ExpectNoFirmwareErrors();
}

TEST_F(StartupSim, KestrelPostDownloadFollowsTheGoldenSequence) {
    Start(kKestrel, [](sim::fw::StartupModel& m) {
        m.capabilities.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        m.capabilities.support6G = 1;
        m.capabilities.factoryCal = 1;
    });
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    const std::vector<std::string> golden = {
        "uni 0e tag 3 0000000003000400",
        "uni 0b tag 3 0000000003000c000000000000000000",
        "uni 0d tag 0 0000000000000c0000c80c8200c20300",
        "uni 2d eeprom",
    };
    EXPECT_EQ(RunningLog(sim_->Commands()), golden);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(adapter_->PermanentAddress, mac, 6));
    EXPECT_EQ(adapter_->StreamConfig & 0xFF, 0x22);
    EXPECT_EQ(adapter_->FwCap6Ghz, 1);
    EXPECT_EQ(adapter_->FactoryCalCap, 1);
    // Kestrel never takes calibration from a file: a collection is wanted.
    EXPECT_EQ(adapter_->FactCal.State1, FACTCAL_STATE1_WANTED);
    ExpectNoFirmwareErrors();
}

TEST_F(StartupSim, KestrelTextSettingsFollowTheRegistry) {
    Start(kKestrel);
    // These overrides stand after Start because Start copies the defaults over them. With the G
    // band off, only the A-band thermal text is expected.
    adapter_->Registry.ThermalEnable = 1;
    adapter_->Registry.ThermalProtBand_G = 0;
    adapter_->Registry.FwlogLevelEnable = 0x1F;
    adapter_->Registry.PassiveToActiveScan = 0;
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    // The texts are compared with their line ends: the first setting has none, the other two end
    // in a newline.
    const auto texts = sim_->WithStartup([](sim::fw::StartupModel& m) { return m.TextSettings(); });
    const std::vector<std::string> expected = {
        "PassiveToActiveScan 0",
        "ThermalProtAband 1 100 90 80 60 1 1 115 105 10\n",
        "EvtDrvnLogCatLvl 0x1f\n",
    };
    EXPECT_EQ(texts, expected);
    ExpectNoFirmwareErrors();
}

TEST_F(StartupSim, CalibrationIsCollectedWrittenRestoredAndNotResentAfterRecovery) {
    Start(kOsprey, [](sim::fw::StartupModel& m) { OspreyCalibration(m); });
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    // The cache is part of the adapter and is reset in place, so this reference stays good through
    // the later loads.
    FactCalCache& cache = adapter_->FactCal;
    ASSERT_EQ(adapter_->FactoryCalCap, 1);
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_WANTED);

    // The collection waits 30 s on the virtual clock.
    const uint64_t wanted = cache.StateTime;
    // The limit is strict: exactly the delay is not yet due, one tick more is. The call that
    // answers true also moves State1 to started, so the order of these two checks cannot be
    // swapped.
    EXPECT_FALSE(factCalCollectionDue(adapter_, wanted + FACTCAL_COLLECT_DELAY));
    EXPECT_TRUE(factCalCollectionDue(adapter_, wanted + FACTCAL_COLLECT_DELAY + 1));
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_STARTED);

    Drive([this] {
        factCalCollectAll(adapter_);
        return 0;
    });
    // The cache keeps the records in collection order, so a valid sixth entry means that the
    // collection reached its end.
    ASSERT_EQ(cache.Records[5].Valid, 1);
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_COLLECTED);
    // A finished collection only posts a request to write. The test checks the request and then
    // calls the write handler itself.
    EXPECT_TRUE(WaitForControl(INTERNAL_CMD_FACTCAL_WRITE, 1));
    EXPECT_EQ(cache.Records[1].DataLength, 2000u);
    factCalWriteRequested(adapter_);

    // The file as written by hand from the records the firmware held.
    std::vector<uint8_t> expected = {11, 0x41, 0x3A, 0, 0, 13, 3, 0, 0, 0, 10};
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(cache.FileTime >> (8 * i)));
    expected.push_back(12);
    expected.insert(expected.end(), adapter_->PermanentAddress, adapter_->PermanentAddress + 6);
    // The first 15 is the tag of the build date, the second its length; bytes 17 to 31 of the
    // firmware trailer follow, which are 15 bytes.
    expected.push_back(15);
    expected.push_back(15);
    expected.insert(expected.end(), adapter_->FwVersionInfo.Trailer + 17,
                    adapter_->FwVersionInfo.Trailer + 32);
    sim_->WithStartup([&](sim::fw::StartupModel& m) {
        // Each record is its type, a four-byte key, the item count 1, the 16-byte header, a
        // four-byte data length and the data. The ids stand in collection order, because the file
        // keeps the order of the cache.
        for (uint32_t id : {100u, 101u, 102u, 200u, 204u, 214u}) {
            const uint8_t type = id < 200 ? 0 : 1;
            const uint32_t key = id < 200 ? id - 100 : id - 200;
            const sim::fw::CalRecord& r = m.calibration.at({type, key});
            expected.push_back(type);
            for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(key >> (8 * i)));
            expected.push_back(1);
            expected.insert(expected.end(), r.header.begin(), r.header.end());
            const uint32_t n = static_cast<uint32_t>(r.data.size());
            for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(n >> (8 * i)));
            expected.insert(expected.end(), r.data.begin(), r.data.end());
        }
        return 0;
    });
    expected.push_back(255);
    EXPECT_EQ(ReadFile("qvoRunTimeDataWdi.bin"), expected);

    // The next load restores the cache from the file and hands every record
    // back, bracketed by the use flag.
    factCalResetCache(adapter_);
    sim_->Reset(true);
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_RESTORED);
    sim_->WithStartup([&](sim::fw::StartupModel& m) {
        // Flag 1 goes out before the records and flag 0 after them. The model keeps this list over
        // Reset(true), so the load after the recovery adds to it.
        EXPECT_EQ(m.CalibrationUseFlags(), (std::vector<uint32_t>{1, 0}));
        EXPECT_EQ(m.CalibrationReceived().size(), 6u);
        for (const auto& [key, held] : m.calibration) {
            const auto it = m.CalibrationReceived().find(key);
            // A record that never arrived has no entry to compare, so the loop reports it and
            // moves on instead of dereferencing the end iterator.
            if (it == m.CalibrationReceived().end()) {
                ADD_FAILURE() << "record " << int(key.first) << "/" << key.second << " not sent";
                continue;
            }
            EXPECT_TRUE(it->second.closed);
            EXPECT_EQ(it->second.header, held.header);
            EXPECT_EQ(it->second.data, held.data);
        }
        // Record 101: header, pieces of 1,400 and 600 bytes.
        EXPECT_EQ(m.CalibrationReceived().at({0, 1}).pieces, 3u);
        return 0;
    });

    // After an error recovery the records are not sent again: a new
    // collection is marked instead.
    adapter_->RecoveryCountType2 = 1;
    sim_->Reset(true);
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_WANTED);
    sim_->WithStartup([&](sim::fw::StartupModel& m) {
        // Only the closing use flag goes out; no record piece does.
        EXPECT_EQ(m.CalibrationUseFlags(), (std::vector<uint32_t>{1, 0, 0}));
        EXPECT_EQ(m.CalibrationReceived().at({0, 1}).pieces, 3u);
        return 0;
    });
    ExpectNoFirmwareErrors();
}

TEST_F(StartupSim, OversizedCalibrationPiecesSpoilTheRecordAndNothingIsWritten) {
    // Record 101 holds 2,400 bytes: its second piece no longer fits.
    Start(kOsprey, [](sim::fw::StartupModel& m) { OspreyCalibration(m, 2400); });
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    Drive([this] {
        factCalCollectAll(adapter_);
        return 0;
    });
    FactCalCache& cache = adapter_->FactCal;
    // The spoiled record keeps its place in the cache, so the ones after it still land in theirs
    // and the sixth is valid.
    ASSERT_EQ(cache.Records[5].Valid, 1);
    EXPECT_EQ(cache.Records[1].Valid, 0);
    EXPECT_LE(cache.Records[1].DataLength, FACTCAL_DATA_BYTES);
    factCalWriteRequested(adapter_);
    // One invalid record is enough to refuse the whole file, so a later start cannot restore an
    // incomplete set.
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_REFUSED);
    EXPECT_TRUE(ReadFile("qvoRunTimeDataWdi.bin").empty());
}

// A record whose last piece never comes ends the collection short: the
// records after it are not taken one place early, nothing counts as
// collected and nothing is written; the next collection fills every record
// in its place.
// A query the command path refuses has no pieces to wait for: the
// collection ends short at once, on the caller's thread, without waiting
// for a clock nobody moves.
TEST_F(StartupSim, CalibrationQueryThatCannotBeSentEndsTheCollectionAtOnce) {
    Start(kOsprey, [](sim::fw::StartupModel& m) { OspreyCalibration(m); });
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    // With this mark set the command path turns the query down before it reaches a ring.
    adapter_->CmdTimedOut.store(1);
    const int64_t before = os::Clock::SystemTime();
    // Drive would move the clock and let a wrong wait run out unnoticed. A plain thread with a
    // real-time limit makes such a wait visible.
    auto collect = std::async(std::launch::async, [this] { factCalCollectAll(adapter_); });
    ASSERT_EQ(collect.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the collection waits for pieces of a query never sent";
    adapter_->CmdTimedOut.store(0);
    // Nothing else moves the clock here, so an unchanged time shows that the collection did not
    // pass time of its own either.
    EXPECT_EQ(os::Clock::SystemTime(), before);
    FactCalCache& cache = adapter_->FactCal;
    EXPECT_EQ(cache.State0, FACTCAL_STATE0_SHORT);
    EXPECT_EQ(cache.CollectedCount, 0u);
    sim_->WithStartup([](sim::fw::StartupModel& m) {
        EXPECT_EQ(m.CalibrationQueries(), 0u);
        return 0;
    });
}

TEST_F(StartupSim, CalibrationRecordWithoutItsLastPieceEndsTheCollectionShort) {
    Start(kOsprey, [](sim::fw::StartupModel& m) {
        OspreyCalibration(m);
        // Key {0, 1} is record 101: its header and first piece still arrive, so the record is
        // begun but never closed.
        m.calLoseLastPiece = sim::fw::CalKey{0, 1};
    });
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    auto collect = [this] {
        factCalCollectAll(adapter_);
        return 0;
    };
    Drive(collect);
    FactCalCache& cache = adapter_->FactCal;
    EXPECT_EQ(cache.State0, FACTCAL_STATE0_SHORT);
    // The state goes back to wanted and not to collected, so a later collection can start over.
    // Only record 100, complete before the loss, is counted.
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_WANTED);
    EXPECT_EQ(cache.CollectedCount, 1u);
    EXPECT_EQ(cache.Records[1].Valid, 0);
    EXPECT_EQ(cache.Records[2].Valid, 0);

    sim_->WithStartup([](sim::fw::StartupModel& m) {
        m.calLoseLastPiece.reset();
        return 0;
    });
    Drive(collect);
    EXPECT_EQ(cache.State1, FACTCAL_STATE1_COLLECTED);
    // The keys of ids 100, 101, 102, 200, 204 and 214 in that order; a record taken one place
    // early would shift the ones behind it.
    const uint32_t keys[] = {0, 1, 2, 0, 4, 14};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(cache.Records[i].Valid, 1) << i;
        EXPECT_EQ(cache.Records[i].Key, keys[i]) << i;
    }
    EXPECT_TRUE(WaitForControl(INTERNAL_CMD_FACTCAL_WRITE, 1));
    ExpectNoFirmwareErrors();
}

// Runs the same power cycle once for each command framing, with the device id as the parameter.
class SuspendResumeSim : public StartupSim, public ::testing::WithParamInterface<uint16_t> {
protected:
    // The power path takes the suspended mark back on its way to full power,
    // before the resume.
    void ReturnToFullPower() { adapter_->AdapterFlags.fetch_and(~AF_SUSPENDED); }
};

// GoogleTest needs a distinct name for each parameter. Any id other than Kestrel becomes "Older"
// here, so a third chip needs a branch of its own.
INSTANTIATE_TEST_SUITE_P(BothGenerations, SuspendResumeSim, ::testing::Values(kWren, kKestrel),
                         [](const auto& info) { return info.param == kWren ? "Older" : "Kestrel"; });

TEST_P(SuspendResumeSim, HandshakeKeepsTheFirmwareRunningAndALostFirmwareIsDetected) {
    Start(GetParam());
    // Resume has to tell running firmware from lost firmware, so the hook reads the live state
    // register; a read that leaves the value at 0 counts as not running.
    adapter_->ChipOps.IsFwRunning = [](AdapterContext* adapter) {
        uint32_t value = 0;
        HW_IO_READ32(adapter, kFwStateRegister, &value);
        return value == 3;
    };
    ASSERT_EQ(Download(), STATUS_SUCCESS);
    // Suspend and resume both wait for the firmware's answer, so each runs under Drive; called
    // directly, nobody would step the device to produce it.
    EXPECT_EQ(Drive([this] { return HalSuspendPCI(adapter_); }), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->HifState.load(), HIF_STATE_SUSPENDED);
    EXPECT_NE(adapter_->AdapterFlags.load() & AF_SUSPENDED, 0u);
    ReturnToFullPower();
    EXPECT_EQ(Drive([this] { return HalResumePCI(adapter_); }), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->HifState.load(), HIF_STATE_RESUME_ACKED);
    EXPECT_EQ(sim_->State(), sim::fw::FwState::Running);
    EXPECT_EQ(adapter_->FwLostOnResume.load(), 0);

    // A firmware that falls back to its boot ROM on resume does not answer.
    sim_->WithStartup([](sim::fw::StartupModel& m) {
        m.loseStateOnResume = true;
        return 0;
    });
    // The firmware loses its state only on resume, so this second suspend still succeeds and the
    // loss is first seen in the resume below.
    ASSERT_EQ(Drive([this] { return HalSuspendPCI(adapter_); }), STATUS_SUCCESS);
    ReturnToFullPower();
    EXPECT_EQ(Drive([this] { return HalResumePCI(adapter_); }), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(adapter_->FwLostOnResume.load(), 1);
    EXPECT_EQ(sim_->State(), sim::fw::FwState::RomReady);
    ExpectNoFirmwareErrors();
}
