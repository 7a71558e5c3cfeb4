#include "os/kernel/wake_word.h"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os {

// The sleeper count and the word pair up like the two flags of Dekker's
// lock (all sequentially consistent): a waker that reads no sleeper moved the
// word before the sleeper counted itself, so the sleeper's futex wait, which
// compares the word in the kernel, returns at once.
void WakeWord::Ring() {
    sequence_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

void WakeWord::Sleep(uint32_t seen) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (sequence_.load(std::memory_order_seq_cst) == seen) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAIT_PRIVATE, seen,
                nullptr, nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace os
