// A readable test-case name for a PCI device id: "Id3A41".
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

inline std::string ChipIdName(uint32_t deviceId) {
    char name[16];
    std::snprintf(name, sizeof(name), "Id%04X", deviceId);
    return name;
}
