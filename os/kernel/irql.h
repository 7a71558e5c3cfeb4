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

namespace detail {
// The calling thread's level. Read and written on every lock and unlock of
// the data path, so it is a plain thread-local the compiler reaches
// directly; the verifier's reports stay out of line.
inline constinit thread_local KIRQL tCurrentIrql = PASSIVE_LEVEL;
void IrqlRaiseBelowCurrent(KIRQL newIrql);
void IrqlLowerAboveCurrent(KIRQL oldIrql);
}  // namespace detail

inline KIRQL CurrentIrql() { return detail::tCurrentIrql; }
// Raises to newIrql and returns the previous level; raising to a lower level is a verifier error.
inline KIRQL RaiseIrql(KIRQL newIrql) {
    const KIRQL old = detail::tCurrentIrql;
    if (newIrql < old) [[unlikely]] {
        detail::IrqlRaiseBelowCurrent(newIrql);
        return old;
    }
    detail::tCurrentIrql = newIrql;
    return old;
}
// Lowers back to oldIrql; lowering to a higher level is a verifier error.
inline void LowerIrql(KIRQL oldIrql) {
    if (oldIrql > detail::tCurrentIrql) [[unlikely]] {
        detail::IrqlLowerAboveCurrent(oldIrql);
        return;
    }
    detail::tCurrentIrql = oldIrql;
}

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
