/*
 * Reports IRQL changes in the wrong direction; the inline callers then leave the thread's level as
 * it was.
 */
#include "os/kernel/irql.h"

#include "os/kernel/verifier.h"

namespace os::detail {

void IrqlRaiseBelowCurrent(KIRQL newIrql) {
    VerifierFail("IRQL raise to %u below current %u", newIrql, tCurrentIrql);
}

void IrqlLowerAboveCurrent(KIRQL oldIrql) {
    VerifierFail("IRQL lower to %u above current %u", oldIrql, tCurrentIrql);
}

}  // namespace os::detail
