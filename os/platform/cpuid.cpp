/*
 * Answers processor identification from the host's instruction, except that leaf 0 takes its
 * vendor text from a process-wide override while one is set. One mutex guards the override's text
 * and flag, so a reader sees both change together.
 */
#include "os/platform/cpuid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace os {
namespace {

std::mutex gVendorLock;
bool gVendorSet = false;
std::array<char, 12> gVendor{};

uint32_t Word(const std::array<char, 12>& text, size_t index) {
    uint32_t value = 0;
    std::memcpy(&value, text.data() + index * 4, sizeof(value));
    return value;
}

}  // namespace

CpuIdRegisters CpuId(uint32_t leaf) {
    CpuIdRegisters regs;
    if (leaf == 0) {
        std::lock_guard<std::mutex> guard(gVendorLock);
        if (gVendorSet) {
#if defined(__x86_64__) || defined(__i386__)
            // Eax still carries the host's highest basic leaf, so a caller that checks leaf limits
            // keeps working under a replaced vendor.
            regs.Eax = __get_cpuid_max(0, nullptr);
#endif
            regs.Ebx = Word(gVendor, 0);
            regs.Edx = Word(gVendor, 1);
            regs.Ecx = Word(gVendor, 2);
            return regs;
        }
    }
#if defined(__x86_64__) || defined(__i386__)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // Subleaf 0 is asked for; an unsupported leaf leaves all four registers zero.
    if (__get_cpuid_count(leaf, 0, &a, &b, &c, &d) != 0) {
        regs.Eax = a;
        regs.Ebx = b;
        regs.Ecx = c;
        regs.Edx = d;
    }
#endif
    return regs;
}

void SetCpuVendor(std::string_view vendor) {
    std::lock_guard<std::mutex> guard(gVendorLock);
    // Zeroing first keeps a shorter text from retaining the tail of the previous one.
    gVendor.fill(0);
    std::memcpy(gVendor.data(), vendor.data(), std::min(vendor.size(), gVendor.size()));
    gVendorSet = true;
}

void ClearCpuVendor() {
    std::lock_guard<std::mutex> guard(gVendorLock);
    gVendor.fill(0);
    gVendorSet = false;
}

}  // namespace os
