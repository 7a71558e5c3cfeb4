// A stand-in for the adapter's boot ROM during a firmware download, for
// tests of the download. It reads every framed command by explicit byte
// offsets (transmit descriptor, header, payload at 64; not the driver's
// structures), takes the data chunks of the download ring (the ring has
// already dropped their 64-byte head), keeps every section and region it
// received with its bytes, answers with the ROM-mode events, and moves its
// firmware state from ROM ready to running when the firmware is started.
// What arrives out of order is kept in Errors(). Once the firmware runs,
// commands go to a firmware double that answers like the RAM firmware.
#pragma once
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tests/support/fw_double.h"

namespace romdouble {

// Firmware states of the state register.
inline constexpr uint32_t kNoCode = 0;
inline constexpr uint32_t kRomReady = 1;
inline constexpr uint32_t kRunning = 3;

enum class Phase { Patch, Bluetooth, Ram };

// One target-address command and the data that followed it.
struct Section {
    Phase phase = Phase::Ram;
    uint8_t commandId = 0;
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t mode = 0;
    std::vector<uint8_t> data;
    std::vector<size_t> chunks;  // size of every data chunk
};

// A download command as the ROM decoded it.
struct Command {
    uint8_t id = 0;
    uint8_t sequence = 0;
    std::vector<uint8_t> payload;
};

class RomDouble {
public:
    explicit RomDouble(uint16_t deviceId);

    // The firmware state register.
    uint32_t FwState();
    void SetFwState(uint32_t state);
    // Answers and behaviour.
    void SetSemaphoreAnswer(uint8_t answer);  // default 2: download required
    void SetBtPatchStatus(uint8_t status);    // default 2: not present
    void SetRomVersion(uint32_t value);       // register 0x88000004
    // State reads after the start command before it reads running (default
    // 0); UINT32_MAX: never.
    void SetReadsUntilRunning(uint32_t reads);
    // State reads after a wake-up before the ROM is ready (UINT32_MAX: never).
    void SetReadsUntilRomReady(uint32_t reads);
    // The bus refuses the data chunk with this index (0 = first), counted
    // over the whole download.
    void FailDataChunk(size_t index);
    // A wake-up of the connectivity subsystem.
    void Wake();

    // From the bus: a command fetched from the command ring (answers
    // returned), or the payload of a download-ring message. False: the bus
    // refuses the transfer.
    std::vector<fwdouble::Packet> OnCommand(std::span<const uint8_t> framed);
    bool OnDownloadData(std::span<const uint8_t> payload);

    std::vector<Section> Sections();
    std::vector<Section> Sections(Phase phase);
    std::vector<Command> Commands();
    size_t CommandCount(uint8_t id);
    std::vector<std::string> Errors();
    bool PatchFinished();
    bool BtFinished();
    uint32_t StartOptions();
    uint32_t StartAddress();
    size_t Wakeups();
    // Commands received once the firmware ran.
    std::vector<fwdouble::CommandRecord> RunningCommands();

private:
    fwdouble::Packet Answer(uint8_t event, uint8_t sequence, std::vector<uint8_t> payload);
    bool OpenSectionComplete() const;
    void Error(std::string text);

    std::mutex mutex_;
    fwdouble::FwDouble firmware_;
    uint32_t state_ = kRomReady;
    uint8_t semaphoreAnswer_ = 2;
    uint8_t btStatus_ = 2;
    uint32_t romVersion_ = 0;
    uint32_t readsUntilRunning_ = 0;
    uint32_t readsUntilRomReady_ = 0;
    uint32_t pendingReads_ = 0;
    uint32_t pendingState_ = 0;
    size_t failChunk_ = SIZE_MAX;
    size_t chunksSeen_ = 0;
    size_t wakeups_ = 0;
    bool semaphoreTaken_ = false;
    bool patchPresent_ = false;
    bool patchFinished_ = false;
    bool btQueried_ = false;
    bool btFinished_ = false;
    bool started_ = false;
    uint32_t startOptions_ = 0;
    uint32_t startAddress_ = 0;
    std::vector<Section> sections_;
    std::vector<Command> commands_;
    std::vector<std::string> errors_;
};

}  // namespace romdouble
