// Interrupt request levels. Each thread carries its own level; the stand-in
// enforces the rules a kernel verifier would (no waits at DISPATCH_LEVEL).
#pragma once
#include <cstdint>

using KIRQL = uint8_t;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL DEVICE_LEVEL = 5;  // interrupt service routines run here
inline constexpr KIRQL HIGH_LEVEL = 15;

namespace os {

KIRQL CurrentIrql();
// Raises to newIrql and returns the previous level; raising to a lower level is a verifier error.
KIRQL RaiseIrql(KIRQL newIrql);
// Lowers back to oldIrql; lowering to a higher level is a verifier error.
void LowerIrql(KIRQL oldIrql);

// RAII raise for code in os/ and tests.
class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL level) : old_(RaiseIrql(level)) {}
    ~ScopedIrql() { LowerIrql(old_); }
    ScopedIrql(const ScopedIrql&) = delete;
    ScopedIrql& operator=(const ScopedIrql&) = delete;

private:
    KIRQL old_;
};

}  // namespace os

inline KIRQL KeGetCurrentIrql() { return os::CurrentIrql(); }
