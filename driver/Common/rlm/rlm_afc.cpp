// The AFC power table: the power of each 6 GHz rate group under the
// access point's transmit power envelope.
#include <cstring>

#include "driver/Common/rlm_stubs.h"
#include "driver/platform/ndiscommon/adapter.h"

namespace {

struct AfcRow {
    const char* Name;
    int8_t Offset;
};
// The last row has no name.
constexpr AfcRow kAfcRows[AFC_GROUP_COUNT] = {
    {"ofdm", 0},        {"ofdm40", 3},           {"ofdm80", 6},       {"ofdm160", 9},
    {"ru26", -10},      {"ru52", -7},            {"ru106", -4},       {"ru242", 0},
    {"ru484", 3},       {"ru996", 6},            {"ru996x2", 9},      {"eht26", -10},
    {"eht52", -7},      {"eht106", -4},          {"eht242", 0},       {"eht484", 3},
    {"eht996", 6},      {"eht996x2", 9},         {"eht996x4", 12},    {"eht26_52", -5},
    {"eht26_106", -3},  {"eht484_242", 5},       {"eht996_484", 8},   {"eht_996_484_242", 9},
    {"eht996x2_484", 10}, {"eht996x3", 11},      {"eht996x3_484", 12}, {"", 0},
};

}  // namespace

bool AFCArrayInit(AdapterContext* adapter) {
    if (adapter == nullptr) return false;
    for (uint32_t i = 0; i < AFC_GROUP_COUNT; ++i) {
        AfcPowerGroup& g = adapter->AfcPowerTable[i];
        g = AfcPowerGroup{};
        std::strncpy(g.Name, kAfcRows[i].Name, AFC_GROUP_NAME_SIZE - 1);
        g.Offset = kAfcRows[i].Offset;
    }
    return true;
}

bool SetAllAFCPwrBuffer(AdapterContext* adapter, uint8_t base) {
    if (adapter == nullptr) return false;
    for (AfcPowerGroup& g : adapter->AfcPowerTable) {
        g.Power = static_cast<uint8_t>(base + g.Offset);
    }
    return true;
}
