#include "driver/Common/safe_print.h"

#include <cstdio>
#include <cstring>

size_t SafeBufferVPrintf(char* buffer, size_t size, const char* format, va_list args) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (format == nullptr) return 0;
    const int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // The text as it stands in the buffer: cut at its end, and at a NUL
    // that a value put into it.
    return std::strlen(buffer);
}

size_t SafeBufferPrintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t n = SafeBufferVPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}
