/*
 * Fills a span from OpenSSL's generator, treats an empty span as success and zeroes the bytes on
 * failure.
 */
#include "os/crypto/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace os {

bool RandomBytes(std::span<uint8_t> out) {
    if (out.empty()) return true;
    // RAND_bytes takes an int length, so larger spans are refused before the cast.
    if (out.size() > static_cast<size_t>(INT_MAX) ||
        RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::memset(out.data(), 0, out.size());
        return false;
    }
    return true;
}

}  // namespace os
