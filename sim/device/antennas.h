// The adapter's two receive antennas. Each hears a sender with its own
// offset to the level the air gives (a test makes one antenna better than
// the other), and each is a receive chain of its own: chain 0 is antenna 0,
// chain 1 antenna 1. Which antenna the radio decodes with is the firmware's
// choice, set by the host through two antenna-control registers the
// firmware owns (an index register and a value register): with control 3
// set the chip keeps its default, antenna 0; with control 3 clear, controls
// 6 and 2 both set select antenna 1, anything else antenna 0.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

namespace sim {

inline constexpr uint32_t kAntennaControlIndex = 0xDB000006;
inline constexpr uint32_t kAntennaControlValue = 0xDB000007;

class Antennas {
public:
    enum class Selection : uint8_t { Default, Antenna0, Antenna1 };

    // The antenna's offset (dB) to what the air gives; antenna 0 or 1.
    void SetOffset(uint32_t antenna, int8_t db);
    int8_t Offset(uint32_t antenna) const;
    // A register write the firmware carries out: true when it was one of
    // the antenna controls.
    bool Write(uint32_t address, uint32_t value);
    Selection Selected() const;
    // The offset of the antenna the radio decodes with.
    int8_t GainDb() const;
    // How often the selection changed (each register write that moved it).
    uint32_t Changes() const;

private:
    Selection SelectedLocked() const;
    mutable std::mutex mutex_;
    int8_t offset_[2] = {0, 0};
    uint32_t index_ = 0;
    std::map<uint32_t, uint32_t> control_;
    uint32_t changes_ = 0;
};

}  // namespace sim
