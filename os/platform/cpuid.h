// Processor identification. Leaf 0 answers the vendor text in registers
// b, d, c (four bytes each); a test can set the vendor text the stand-in
// reports instead of the host's.
#pragma once
#include <cstdint>
#include <string_view>

namespace os {

struct CpuIdRegisters {
    uint32_t Eax = 0;
    uint32_t Ebx = 0;
    uint32_t Ecx = 0;
    uint32_t Edx = 0;
};

// Executes the identification instruction for one leaf. Leaf 0 answers the
// vendor set by SetCpuVendor when one is set.
CpuIdRegisters CpuId(uint32_t leaf);

// Sets the vendor text leaf 0 reports (at most 12 characters are kept, the
// rest of the 12 bytes is zero). ClearCpuVendor returns to the host's.
void SetCpuVendor(std::string_view vendor);
void ClearCpuVendor();

// Sets a vendor for one scope.
class ScopedCpuVendor {
public:
    explicit ScopedCpuVendor(std::string_view vendor) { SetCpuVendor(vendor); }
    ~ScopedCpuVendor() { ClearCpuVendor(); }
    ScopedCpuVendor(const ScopedCpuVendor&) = delete;
    ScopedCpuVendor& operator=(const ScopedCpuVendor&) = delete;
};

}  // namespace os
