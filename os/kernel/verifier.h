// Driver-verifier style checks. A failure is loud: by default it prints and
// aborts the process. Tests that prove a check fires install a capture.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "os/kernel/irql.h"

namespace os {

[[gnu::format(printf, 1, 2)]] void VerifierFail(const char* fmt, ...);

// The kernel's IRQL rule of a service: above maxIrql the call is a verifier
// failure ("<what> at IRQL n") and the service must refuse it; returns false
// then.
bool VerifyIrqlAtMost(KIRQL maxIrql, const char* what);

// While alive, verifier failures are recorded instead of aborting.
class VerifierCapture {
public:
    VerifierCapture();
    ~VerifierCapture();
    VerifierCapture(const VerifierCapture&) = delete;
    VerifierCapture& operator=(const VerifierCapture&) = delete;

    std::vector<std::string> Messages() const;
    bool Contains(const std::string& needle) const;

private:
    VerifierCapture* previous_;
};

}  // namespace os
