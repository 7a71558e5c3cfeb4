// Arbitrary private requests through the device path: any code (one of the
// tables' or a raw one), any input length around the code's four bytes, any
// output length, and any parameter bytes. Requests that park are cancelled
// after each input, as a closing tool would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "fuzz/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver* driver = [] {
        auto* d = new FuzzDriver;
        d->adapter->Signature = ADAPTER_SIGNATURE;
        NdisCommonRegisterDevice(d->adapter);
        return d;
    }();
    static std::vector<uint32_t> codes = [] {
        std::vector<uint32_t> all;
        for (auto table : {PrivateOidTableA(), PrivateOidTableB(), PrivateOidTableC(),
                           PrivateOidTableD()}) {
            for (const PrivateOidEntry& row : table) all.push_back(row.Code);
        }
        return all;
    }();
    if (size < 8) return 0;
    uint32_t code = 0;
    std::memcpy(&code, data + 1, 4);
    if ((data[0] & 0x80) == 0) code = codes[code % codes.size()];
    const uint32_t inputLength = data[0] & 0x07;  // 0 to 7 bytes around the code's four
    const uint32_t outputLength = (uint32_t{data[5]} | uint32_t{data[6]} << 8) % 1200;
    std::vector<uint8_t> input(inputLength, 0);
    if (inputLength != 0) std::memcpy(input.data(), &code, std::min<uint32_t>(inputLength, 4));
    const std::span<const uint8_t> parameters(data + 7, size - 7);

    std::unique_ptr<os::io::Handle> tool;
    if (os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool) !=
        STATUS_SUCCESS) {
        __builtin_trap();
    }
    std::unique_ptr<os::io::Request> request =
        tool->Submit(IOCTL_QVO_PRIVATE, input, parameters, outputLength);
    if (request->Done()) {
        const os::io::Result result = request->Wait();
        // A success never claims more than the buffer holds.
        if (result.Status == STATUS_SUCCESS && result.Information > outputLength) __builtin_trap();
    }
    tool.reset();  // cancels what parked
    if (!request->Done() || driver->adapter->PendingIrpCount.load() != 0) __builtin_trap();
    return 0;
}
