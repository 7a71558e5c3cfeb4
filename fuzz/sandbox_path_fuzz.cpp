// Resolves arbitrary NT paths against the file sandbox: a path that is
// accepted must resolve to a place strictly inside the root.
#include <cstdint>
#include <filesystem>
#include <string>

#include "os/kernel/files.h"

// Input bytes pair up as little-endian UTF-16 units appended to the drivers directory, and an odd
// last byte becomes a unit of its own: 2E 00 2E appends "..". Refused paths end the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static os::ScopedFileSandbox* sandbox = [] {
        auto* s = new os::ScopedFileSandbox;
        s->Put("fw/image.bin", "x");
        // A link that leads out of the root, so that an escape through a symlink can be reached as
        // well as one through "..".
        std::filesystem::create_directory_symlink("/tmp", s->Root() / "out");
        return s;
    }();
    static const std::filesystem::path root = std::filesystem::canonical(sandbox->Root());
    std::u16string path = os::kDriversDirectory;
    for (size_t i = 0; i + 1 < size; i += 2) path.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    if (size % 2 == 1) path.push_back(static_cast<char16_t>(data[size - 1]));
    std::filesystem::path resolved;
    if (os::ResolveSandboxPath(path, &resolved) == STATUS_SUCCESS) {
        // This comparison is purely textual, which is why root was made canonical first; "." would
        // be the root itself, not a place inside it.
        auto rel = resolved.lexically_relative(root);
        if (rel.empty() || *rel.begin() == ".." || rel == ".") __builtin_trap();
        auto real = std::filesystem::weakly_canonical(resolved);
        if (real.lexically_relative(root).empty() || *real.lexically_relative(root).begin() == "..") {
            __builtin_trap();
        }
    }
    return 0;
}
