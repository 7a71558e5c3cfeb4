#include "os/kernel/irql.h"

#include "os/kernel/verifier.h"

namespace os {
namespace {
thread_local KIRQL tCurrentIrql = PASSIVE_LEVEL;
}

KIRQL CurrentIrql() { return tCurrentIrql; }

KIRQL RaiseIrql(KIRQL newIrql) {
    KIRQL old = tCurrentIrql;
    if (newIrql < old) {
        VerifierFail("IRQL raise to %u below current %u", newIrql, old);
        return old;
    }
    tCurrentIrql = newIrql;
    return old;
}

void LowerIrql(KIRQL oldIrql) {
    if (oldIrql > tCurrentIrql) {
        VerifierFail("IRQL lower to %u above current %u", oldIrql, tCurrentIrql);
        return;
    }
    tCurrentIrql = oldIrql;
}

}  // namespace os
