// Bounded formatted print for the texts the driver hands to tools: a line is
// formatted into a buffer of fixed size and never runs past it. What does
// not fit is cut, and the text always ends with a NUL inside the buffer.
#pragma once
#include <cstdarg>
#include <cstddef>

// Formats into `buffer` of `size` bytes. Returns the length of the text as
// it stands in the buffer (at most size - 1, up to its first NUL); 0 with an
// empty text when the format fails, and 0 with nothing written when there is
// no room at all.
size_t SafeBufferPrintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
size_t SafeBufferVPrintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
