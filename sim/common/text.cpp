/*
 * Formats printf-style text in a 256-byte stack buffer, cutting longer results to 255 characters.
 */
#include "sim/common/text.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

}  // namespace sim
