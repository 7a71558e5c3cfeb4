// Kernel file services over one sandbox directory that stands for the
// drivers directory ("\SystemRoot\System32\drivers"). A path is accepted only
// when it names something inside that directory: a path that climbs out with
// "..", names another place, or reaches out through a link is refused with
// STATUS_ACCESS_DENIED before anything is opened.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "os/status.h"

inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = MakeStatus(0xC000003B);
inline constexpr NTSTATUS STATUS_END_OF_FILE = MakeStatus(0xC0000011);

namespace os {

// The NT form of the sandbox root, as the driver names it.
inline constexpr char16_t kDriversDirectory[] = u"\\SystemRoot\\System32\\drivers";

struct FileObject;

enum class FileAccess : uint8_t {
    Read,       // existing file, shared for reading
    Overwrite,  // created or truncated, for writing
    OpenIf,     // created or opened as it is, for writing from its start on
};

// Who may read a file the driver creates: anyone (the directory's default),
// or the system and administrators only. Opening an existing file with
// AdminsOnly takes every other reader's access away.
enum class FileAcl : uint8_t {
    Default,
    AdminsOnly,
};

// Maps an NT path to the file it names inside the sandbox. Refused:
// anything outside the drivers directory, empty, "." or ".." components,
// and a path whose resolved location (links followed) leaves the root.
NTSTATUS ResolveSandboxPath(const std::u16string& ntPath, std::filesystem::path* out);

NTSTATUS FileOpen(const std::u16string& ntPath, FileAccess access, FileObject** file,
                  FileAcl acl = FileAcl::Default);
// The protection a file in the sandbox carries now.
NTSTATUS FileQueryAcl(const std::u16string& ntPath, FileAcl* acl);
NTSTATUS FileQuerySize(FileObject* file, uint64_t* size);
// Reads up to length bytes from offset; bytesRead tells how many came.
NTSTATUS FileRead(FileObject* file, uint64_t offset, void* buffer, uint32_t length,
                  uint32_t* bytesRead);
NTSTATUS FileWrite(FileObject* file, const void* buffer, uint32_t length);
void FileClose(FileObject* file);
NTSTATUS FileDelete(const std::u16string& ntPath);

// Files opened and not yet closed.
size_t OpenFileCount();

// Fault injection: the next read returns at most maxBytes (a file that
// shrank between the size query and the read).
void LimitNextFileRead(uint32_t maxBytes);

// Sets the sandbox root. Without one every path is refused.
void SetFileSandboxRoot(const std::filesystem::path& root);
std::filesystem::path FileSandboxRoot();

// A fresh temporary root for the scope of a test or a scenario run.
class ScopedFileSandbox {
public:
    ScopedFileSandbox();
    ~ScopedFileSandbox();
    ScopedFileSandbox(const ScopedFileSandbox&) = delete;
    ScopedFileSandbox& operator=(const ScopedFileSandbox&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    // Writes a file below the root (relative path, '/' separated).
    void Put(const std::string& relative, const std::string& bytes) const;

private:
    std::filesystem::path root_;
    std::filesystem::path previous_;
};

}  // namespace os
