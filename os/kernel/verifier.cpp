/*
 * Reports broken kernel rules: a failure aborts the process unless a capture is active, in which
 * case its text is collected and the caller goes on. Captures are chained through previous_, and
 * one mutex guards both the current capture and the message list.
 */
#include "os/kernel/verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace os {
namespace {
// Never destroyed: detached threads may still report while the process exits.
std::mutex& gVerifierMutex = *new std::mutex;
VerifierCapture* gCapture = nullptr;
std::vector<std::string>& gCaptured = *new std::vector<std::string>;  // innermost capture's messages
}  // namespace

void VerifierFail(const char* fmt, ...) {
    char buf[2048];  // room for a list, such as the timers left armed
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    {
        std::lock_guard lock(gVerifierMutex);
        if (gCapture != nullptr) {
            gCaptured.emplace_back(buf);
            // Control goes back to the caller here, so code after a VerifierFail must cope with
            // the failed condition.
            return;
        }
    }
    fprintf(stderr, "VERIFIER FAILURE: %s\n", buf);
    fflush(stderr);
    abort();
}

bool VerifyIrqlAtMost(KIRQL maxIrql, const char* what) {
    const KIRQL irql = CurrentIrql();
    if (irql <= maxIrql) return true;
    VerifierFail("%s at IRQL %u", what, irql);
    // Reached only under a capture; otherwise VerifierFail has ended the process.
    return false;
}

VerifierCapture::VerifierCapture() {
    std::lock_guard lock(gVerifierMutex);
    // The destructor puts this back, so nested captures must end in the reverse order of their
    // start.
    previous_ = gCapture;
    gCapture = this;
    gCaptured.clear();
}

VerifierCapture::~VerifierCapture() {
    std::lock_guard lock(gVerifierMutex);
    gCapture = previous_;
    gCaptured.clear();
}

std::vector<std::string> VerifierCapture::Messages() const {
    std::lock_guard lock(gVerifierMutex);
    return gCaptured;
}

bool VerifierCapture::Contains(const std::string& needle) const {
    for (const auto& m : Messages()) {
        if (m.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace os
