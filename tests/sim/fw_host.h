// The host's side of the firmware model, for tests and benchmarks: a
// simulated adapter with the firmware attached, the command, download and
// event rings programmed, a command framer and an event reader, all with the
// host's own byte offsets (not the device's), and a download script built
// from the generated image files by reading their bytes the way a host does.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim_rig.h"

namespace fwhost {

inline constexpr uint32_t kRingSize = 64;
inline constexpr uint32_t kCommandBuffer = 4096;
inline constexpr uint32_t kChunk = 2048;
inline constexpr uint32_t kEventBuffer = 2048;
inline constexpr uint32_t kStateBarOffset = 0x200F0;  // firmware state, both generations

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}
inline uint32_t Get16(std::span<const uint8_t> b, size_t at) {
    return b[at] | b[at + 1] << 8;
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
    return Get16(b, at) | Get16(b, at + 2) << 16;
}
inline uint32_t Get32Be(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) Put32(b, (at++) * 4, w);
    return b;
}

// One received event as the host reads it.
struct Event {
    std::vector<uint8_t> bytes;  // the whole receive buffer content
    uint32_t descriptor = 0;     // receive descriptor length
    uint32_t ByteCount() const { return Get32(bytes, 0) & 0xFFFF; }
    uint32_t PacketType() const { return Get32(bytes, 0) >> 27; }
    uint32_t Length() const { return Get16(bytes, descriptor); }
    uint8_t Id() const { return bytes[descriptor + 4]; }
    uint8_t Sequence() const { return bytes[descriptor + 5]; }
    uint8_t Option() const { return bytes[descriptor + 6]; }
    uint8_t ExtendedId() const { return bytes[descriptor + 8]; }
    // payload behind a header of the given length (ROM 8, legacy 12, unified 16)
    std::span<const uint8_t> Body(size_t header) const {
        return std::span(bytes).subspan(descriptor + header);
    }
};

// One step of a download: a download-form command or a chunk of data.
struct Step {
    bool data = false;
    uint8_t id = 0;
    std::vector<uint8_t> bytes;  // payload or chunk
};
using Script = std::vector<Step>;

inline void AddPiece(Script& s, uint8_t id, std::span<const uint8_t> image, uint32_t offset,
                     uint32_t address, uint32_t length, uint32_t mode) {
    s.push_back({false, id, Words({address, length, mode})});
    for (uint32_t at = 0; at < length; at += kChunk) {
        const uint32_t n = std::min(kChunk, length - at);
        const auto first = image.begin() + offset + at;
        s.push_back({true, 0, std::vector<uint8_t>(first, first + n)});
    }
}

// The whole download as a host sends it, from the image files' bytes.
inline Script DownloadScript(const sim::fw::FirmwareImages& images, bool withBt = true) {
    Script s;
    s.push_back({false, 0x10, {1, 0, 0, 0}});  // patch semaphore: get
    const auto& patch = images.romPatch.bytes;
    const uint32_t count = Get32Be(patch, 44);
    uint32_t lastSecurity = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = 96 + 64 * k;
        if ((Get32Be(patch, at) & 0xFFFF) == 2) lastSecurity = Get32Be(patch, at + 20);
    }
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = 96 + 64 * k;
        if ((Get32Be(patch, at) & 0xFFFF) != 2) continue;
        AddPiece(s, 5, patch, Get32Be(patch, at + 4), Get32Be(patch, at + 12),
                 Get32Be(patch, at + 16), sim::fw::PatchModeWord(lastSecurity));
    }
    s.push_back({false, 7, {0, 0, 0, 0}});  // patch finish

    if (withBt && images.btPatch.has_value()) {
        const auto& bt = images.btPatch->bytes;
        size_t chosen = 0;
        for (uint32_t k = 0; k < Get32(bt, 44); ++k) {
            const size_t at = 96 + 64 * k;
            if ((Get32(bt, at) & 0xFFFF) == 2 && Get32(bt, at + 28) == 2) chosen = at;
        }
        s.push_back({false, 0x11, Words({1, 2, 0})});
        AddPiece(s, 1, bt, Get32(bt, chosen + 4), Get32(bt, chosen + 12), Get32(bt, chosen + 16),
                 sim::fw::PatchModeWord(Get32(bt, chosen + 20)));
        s.push_back({false, 7, {0, 1, 0, 0}});  // Bluetooth patch finish
    }

    const auto& ram = images.ram.bytes;
    const size_t trailer = ram.size() - 36;
    const uint32_t regions = ram[trailer + 2];
    uint32_t offset = 0;
    uint32_t start = 0;
    bool hasStart = false;
    for (uint32_t k = 0; k < regions; ++k) {
        const size_t at = trailer - 40 * (regions - k);
        const uint32_t address = Get32(ram, at + 16);
        const uint32_t length = Get32(ram, at + 20);
        const uint8_t flags = ram[at + 24];
        if ((flags & 0x20) != 0) {
            hasStart = true;
            start = address;
        }
        if ((flags & 0x80) == 0) {
            AddPiece(s, 1, ram, offset, address, length, sim::fw::RegionModeWord(flags));
        }
        offset += length;
    }
    s.push_back({false, 2, Words({hasStart ? 3u : 2u, hasStart ? start : 0})});
    return s;
}

// The RAM code part alone, for a ROM that holds its patch already.
inline Script RamScript(const sim::fw::FirmwareImages& images) {
    Script s = DownloadScript(images, false);
    const auto finish =
        std::find_if(s.begin(), s.end(), [](const Step& x) { return !x.data && x.id == 7; });
    s.erase(s.begin(), finish + 1);
    return s;
}

class Host {
  public:
    explicit Host(uint16_t deviceId, sim::fw::FirmwareConfig config = {}, bool engineThread = false)
        : rig_(deviceId, engineThread),
          firmware_(std::make_unique<sim::fw::Firmware>(rig_.Device(), config)),
          commands_(rig_.Function().Dma(), kRingSize, kCommandBuffer),
          download_(rig_.Function().Dma(), kRingSize, kChunk),
          events_(rig_.Function().Dma(), kRingSize, kEventBuffer) {
        commands_.Program(rig_, true, firmware_->CommandRing(), 0);
        download_.Program(rig_, true, sim::fw::kDownloadRing, 0);
        for (uint32_t i = 0; i < kRingSize; ++i) events_.SetOwnBuffer(i, kEventBuffer, false);
        events_.Program(rig_, false, sim::fw::kEventRing, kRingSize - 1);
        rig_.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
    }
    ~Host() { firmware_.reset(); }

    simtest::Rig& Rig() { return rig_; }
    sim::Device& Device() { return rig_.Device(); }
    sim::fw::Firmware& Firmware() { return *firmware_; }
    bool Newer() const { return rig_.Newer(); }
    uint32_t Descriptor() const { return rig_.Newer() ? 32 : 24; }
    uint32_t State() { return rig_.Window().Read32(kStateBarOffset); }
    uint8_t NextSequence() {
        sequence_ = sequence_ % 99 + 1;
        return sequence_;
    }

    // ---- framing, host offsets ----
    std::vector<uint8_t> DownloadCommand(uint8_t id, std::span<const uint8_t> payload,
                                         uint8_t seq) {
        std::vector<uint8_t> b(64 + payload.size(), 0);
        Put32(b, 0,
              static_cast<uint32_t>(b.size()) | 0x01000000 | (Newer() ? 0x40000000 : 0) |
                  (id == 0 ? 0x00800000 : 0));
        Put32(b, 4, Newer() ? 0x4000 : 0x10000);
        Put16(b, 32, static_cast<uint32_t>(payload.size() + 32));
        b[36] = id;
        b[37] = 0xA0;
        b[39] = seq;
        std::copy(payload.begin(), payload.end(), b.begin() + 64);
        return b;
    }
    std::vector<uint8_t> LegacyCommand(uint8_t id, uint8_t ext, uint8_t set,
                                       std::span<const uint8_t> payload, uint8_t seq) {
        std::vector<uint8_t> b(64 + payload.size(), 0);
        Put32(b, 0, static_cast<uint32_t>(b.size()) | 0x01000000);
        Put32(b, 4, 0x10000);
        Put16(b, 32, static_cast<uint32_t>(payload.size() + 32));
        Put16(b, 34, 0x8000);
        b[36] = id;
        b[37] = 0xA0;
        b[38] = set;
        b[39] = seq;
        b[41] = ext;
        std::copy(payload.begin(), payload.end(), b.begin() + 64);
        return b;
    }
    std::vector<uint8_t> UnifiedCommand(uint16_t id, uint8_t option,
                                        std::span<const uint8_t> payload, uint8_t seq) {
        std::vector<uint8_t> b(48 + payload.size(), 0);
        Put32(b, 0, static_cast<uint32_t>(b.size()) | 0x41000000);
        Put32(b, 4, 0x4000);
        Put16(b, 32, static_cast<uint32_t>(payload.size() + 16));
        Put16(b, 34, id);
        b[37] = 0xA0;
        b[39] = seq;
        b[43] = option;
        std::copy(payload.begin(), payload.end(), b.begin() + 48);
        return b;
    }

    // ---- rings ----
    void PostCommand(std::span<const uint8_t> frame) {
        Post(commands_, commandCpu_, firmware_->CommandRing(), frame);
    }
    void PostData(std::span<const uint8_t> chunk) {
        Post(download_, downloadCpu_, sim::fw::kDownloadRing, chunk);
    }

    // Lets the device run, then takes every event it delivered.
    std::vector<Event> TakeEvents() {
        rig_.Device().WaitIdle();
        std::vector<Event> out;
        const uint32_t dma = rig_.Read(simtest::Rig::RingReg(false, sim::fw::kEventRing, 12));
        for (; eventNext_ != dma; eventNext_ = (eventNext_ + 1) % kRingSize) {
            const uint32_t length = simtest::HostRing::Length(events_.Control(eventNext_));
            out.push_back({std::vector<uint8_t>(events_.Buffer(eventNext_),
                                                events_.Buffer(eventNext_) + length),
                           Descriptor()});
            events_.SetOwnBuffer(eventNext_, kEventBuffer, false);
            rig_.Write(simtest::Rig::RingReg(false, sim::fw::kEventRing, 8), eventNext_);
        }
        return out;
    }

    // Sends one command and returns what answered it.
    std::vector<Event> Exchange(std::span<const uint8_t> frame) {
        PostCommand(frame);
        return TakeEvents();
    }

    // Runs a download script; returns the answers of its command steps, in
    // order (an unanswered step gives none). Like a host, it lets the data
    // posted so far leave before the next command: the device keeps no order
    // between its rings.
    std::vector<std::optional<Event>> Run(const Script& script) {
        std::vector<std::optional<Event>> answers;
        for (const Step& step : script) {
            if (step.data) {
                PostData(step.bytes);
                continue;
            }
            rig_.Device().WaitIdle();
            auto events = Exchange(DownloadCommand(step.id, step.bytes, NextSequence()));
            answers.push_back(events.empty() ? std::nullopt : std::optional<Event>(events.front()));
        }
        rig_.Device().WaitIdle();
        return answers;
    }

  private:
    void Post(simtest::HostRing& ring, uint32_t& cpu, uint32_t hw, std::span<const uint8_t> bytes) {
        // Never lap the device: a full ring waits for it first.
        if ((cpu + 1) % kRingSize == rig_.Read(simtest::Rig::RingReg(true, hw, 12))) {
            rig_.Device().WaitIdle();
        }
        std::copy(bytes.begin(), bytes.end(), ring.Buffer(cpu));
        ring.SetOwnBuffer(cpu, static_cast<uint32_t>(bytes.size()));
        cpu = (cpu + 1) % kRingSize;
        rig_.Write(simtest::Rig::RingReg(true, hw, 8), cpu);
    }

    simtest::Rig rig_;
    std::unique_ptr<sim::fw::Firmware> firmware_;
    simtest::HostRing commands_;
    simtest::HostRing download_;
    simtest::HostRing events_;
    uint32_t commandCpu_ = 0;
    uint32_t downloadCpu_ = 0;
    uint32_t eventNext_ = 0;
    uint8_t sequence_ = 0;
};

}  // namespace fwhost
