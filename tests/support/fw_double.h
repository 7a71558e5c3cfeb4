// A stand-in for the adapter's firmware, for tests of the command channel.
// It reads each framed command the way the device would (transmit
// descriptor, then the legacy or the unified header, by explicit byte
// offsets and not through the driver's structures), keeps a log of what it
// received, and answers with the event the firmware sends for that command:
// boot-ROM events before the firmware runs, legacy events on the older chips,
// unified events on the newer ones. Answers go to a delivery function as
// received packets (receive descriptor, event header, payload).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace fwdouble {

enum class Fault {
    None,
    NoAnswer,       // the command is logged, nothing answers
    Late,           // the answer is held until ReleaseLate()
    Duplicate,      // the answer arrives twice
    StaleSequence,  // the answer carries the previous command's sequence
    Truncated,      // the packet ends before the length its header claims
};

struct CommandRecord {
    bool unified = false;
    bool download = false;  // download form (boot ROM) or download data
    uint16_t id = 0;
    uint8_t extendedId = 0;
    uint8_t setQuery = 0;
    uint8_t option = 0;  // unified option byte (legacy headers carry none)
    uint8_t sequence = 0;
    std::vector<uint8_t> payload;
};

using Packet = std::vector<uint8_t>;

// The little-endian number of `width` bytes at `at` (bytes past the end read 0).
uint32_t GetLe(std::span<const uint8_t> bytes, size_t at, size_t width);

class FwDouble {
public:
    using Deliver = std::function<void(const Packet& packet)>;

    FwDouble(uint16_t deviceId, Deliver deliver);

    void SetFirmwareRunning(bool running);
    void SetRegister(uint32_t address, uint32_t value);
    // Payload (legacy) or elements (unified) of the answer to a command id.
    void SetAnswer(uint16_t commandId, std::vector<uint8_t> bytes);
    void SetFault(uint16_t commandId, Fault fault);
    // Every n-th answer (counted over all commands) is never sent; 0: none.
    void DropEvery(uint32_t n);

    // One framed command as the device fetched it from the command ring:
    // logged, and answered through the delivery function.
    void OnCommand(std::span<const uint8_t> framed);
    // The same, but the answers are returned instead of delivered (a held
    // answer stays held).
    std::vector<Packet> Fetch(std::span<const uint8_t> framed);
    // Delivers up to count held answers, oldest first; returns how many.
    size_t ReleaseLate(size_t count = SIZE_MAX);
    size_t HeldCount() const;
    std::vector<CommandRecord> Log() const;
    // The last answer sent, as delivered (for replaying it).
    Packet LastAnswer() const;

    // Event packets of this device.
    Packet LegacyEvent(uint8_t id, uint8_t sequence, uint8_t extId,
                       std::span<const uint8_t> payload) const;
    Packet UnifiedEvent(uint8_t id, uint8_t sequence, std::span<const uint8_t> elements) const;
    Packet RomEvent(uint8_t id, uint8_t sequence, std::span<const uint8_t> payload) const;
    uint32_t DescriptorLength() const;

private:
    bool AnswerLegacy(const CommandRecord& command, uint8_t* id, uint8_t* ext,
                      std::vector<uint8_t>* payload);
    bool AnswerUnified(const CommandRecord& command, uint8_t* id, std::vector<uint8_t>* elements);
    bool AnswerRom(const CommandRecord& command, uint8_t* id, std::vector<uint8_t>* payload);

    const uint16_t deviceId_;
    const Deliver deliver_;
    mutable std::mutex mutex_;
    bool running_ = false;
    std::map<uint32_t, uint32_t> registers_;
    std::map<uint16_t, std::vector<uint8_t>> answers_;
    std::map<uint16_t, Fault> faults_;
    uint32_t dropEvery_ = 0;
    uint32_t answered_ = 0;
    std::vector<CommandRecord> log_;
    std::vector<Packet> held_;
    Packet lastAnswer_;
};

}  // namespace fwdouble
