// printf-style text for the simulator's findings (errors, fault records).
#pragma once
#include <string>

namespace sim {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
