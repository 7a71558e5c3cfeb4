/*
 * Maps NT paths onto a host directory and carries out file operations there with POSIX calls.
 * Open, delete and the ACL query first pass the path through ResolveSandboxPath, which checks it
 * as text and then again after links are followed; read, write, size and close work on the
 * descriptor kept in a FileObject. The root, the count of open files and the one-shot read limit
 * are process-wide state. A root must be set before a path can resolve, which ScopedFileSandbox
 * does for its own lifetime.
 */
#include "os/kernel/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"

namespace os {

struct FileObject {
    int fd = -1;
};

namespace {

std::mutex gRootMutex;
std::filesystem::path gRoot;
std::atomic<size_t> gOpenFiles{0};
// -1 means no limit. The type is wider than the uint32_t limit so that every limit, 0 included,
// differs from -1.
std::atomic<int64_t> gReadLimit{-1};

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool StartsWithFolded(const std::u16string& s, const std::u16string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Fold(s[i]) != Fold(prefix[i])) return false;
    }
    return true;
}

// One component of a relative path: printable ASCII without separators,
// drive marks or wildcards, and never "." or "..".
bool ComponentOk(const std::u16string& c) {
    if (c.empty() || c == u"." || c == u"..") return false;
    for (char16_t ch : c) {
        if (ch < 0x20 || ch > 0x7E || ch == u'/' || ch == u':' || ch == u'*' || ch == u'?' ||
            ch == u'"' || ch == u'<' || ch == u'>' || ch == u'|') {
            return false;
        }
    }
    return true;
}

// Compares whole components, so /tmp/ab does not count as inside /tmp/a. Equal paths do count as
// inside, which is why ResolveSandboxPath tests for the root itself separately.
bool Inside(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

bool CheckPassive(const char* what) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        VerifierFail("%s at IRQL %u", what, KeGetCurrentIrql());
        return false;
    }
    return true;
}

}  // namespace

void SetFileSandboxRoot(const std::filesystem::path& root) {
    std::lock_guard lock(gRootMutex);
    gRoot = root;
}

std::filesystem::path FileSandboxRoot() {
    std::lock_guard lock(gRootMutex);
    return gRoot;
}

NTSTATUS ResolveSandboxPath(const std::u16string& ntPath, std::filesystem::path* out) {
    std::filesystem::path root = FileSandboxRoot();
    if (root.empty()) return STATUS_ACCESS_DENIED;
    const std::u16string prefix = kDriversDirectory;
    // The prefix must be followed by a backslash and at least one more character. This refuses the
    // directory itself as well as a sibling such as "driversX\a", which shares the prefix as text.
    if (!StartsWithFolded(ntPath, prefix) || ntPath.size() <= prefix.size() + 1 ||
        ntPath[prefix.size()] != u'\\') {
        return STATUS_ACCESS_DENIED;
    }
    std::filesystem::path relative;
    size_t start = prefix.size() + 1;
    // The bound includes ntPath.size() so that a trailing backslash gives one last, empty
    // component, which ComponentOk refuses. For "a\b" the loop takes "a", then "b", and ends with
    // start one past the size.
    while (start <= ntPath.size()) {
        size_t end = ntPath.find(u'\\', start);
        if (end == std::u16string::npos) end = ntPath.size();
        std::u16string component = ntPath.substr(start, end - start);
        if (!ComponentOk(component)) return STATUS_ACCESS_DENIED;
        // Narrowing loses nothing, because ComponentOk let through only 0x20 to 0x7E. It also
        // refused '/', so the append cannot replace the path with an absolute one.
        relative /= std::string(component.begin(), component.end());
        start = end + 1;
    }
    std::error_code ec;
    // The root must exist. It is resolved too, because Inside compares component by component and
    // a link in the root's own path would make the two differ.
    std::filesystem::path realRoot = std::filesystem::canonical(root, ec);
    if (ec) return STATUS_ACCESS_DENIED;
    // Links are followed as far as they exist; what does not exist yet is
    // appended as written (it contains no "..").
    std::filesystem::path resolved = std::filesystem::weakly_canonical(realRoot / relative, ec);
    // A link that leads back to the root is inside it but names no file, so it is refused as well.
    if (ec || !Inside(realRoot, resolved) || resolved == realRoot) return STATUS_ACCESS_DENIED;
    *out = resolved;
    return STATUS_SUCCESS;
}

NTSTATUS FileOpen(const std::u16string& ntPath, FileAccess access, FileObject** file,
                  FileAcl acl) {
    if (file == nullptr) return STATUS_INVALID_PARAMETER;
    *file = nullptr;
    if (!CheckPassive("FileOpen")) return STATUS_UNSUCCESSFUL;
    std::filesystem::path path;
    NTSTATUS status = ResolveSandboxPath(ntPath, &path);
    if (status != STATUS_SUCCESS) return status;
    // If the last component is a symbolic link, open fails with an error other than ENOENT, and
    // the caller gets STATUS_ACCESS_DENIED.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (access) {
        case FileAccess::Read:
            flags |= O_RDONLY;
            break;
        case FileAccess::Overwrite:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case FileAccess::OpenIf:
            flags |= O_WRONLY | O_CREAT;
            break;
    }
    const mode_t mode = acl == FileAcl::AdminsOnly ? 0600 : 0644;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED;
    }
    // The mode given to open applies only to a file it creates. An existing file keeps its old
    // mode, so it is narrowed here before the caller gets the handle; a read-only open leaves the
    // mode alone.
    if (acl == FileAcl::AdminsOnly && access != FileAccess::Read && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return STATUS_ACCESS_DENIED;
    }
    *file = new FileObject{fd};
    gOpenFiles.fetch_add(1);
    return STATUS_SUCCESS;
}

NTSTATUS FileQueryAcl(const std::u16string& ntPath, FileAcl* acl) {
    if (acl == nullptr) return STATUS_INVALID_PARAMETER;
    std::filesystem::path path;
    NTSTATUS status = ResolveSandboxPath(ntPath, &path);
    if (status != STATUS_SUCCESS) return status;
    struct stat st {};
    // Looks at the entry itself, without following a link. One group or other permission bit is
    // enough for Default: 0600 gives AdminsOnly, 0640 gives Default.
    if (::lstat(path.c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    *acl = (st.st_mode & 077) == 0 ? FileAcl::AdminsOnly : FileAcl::Default;
    return STATUS_SUCCESS;
}

NTSTATUS FileQuerySize(FileObject* file, uint64_t* size) {
    if (file == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
    if (!CheckPassive("FileQuerySize")) return STATUS_UNSUCCESSFUL;
    off_t end = ::lseek(file->fd, 0, SEEK_END);
    if (end < 0) return STATUS_UNSUCCESSFUL;
    *size = static_cast<uint64_t>(end);
    return STATUS_SUCCESS;
}

NTSTATUS FileRead(FileObject* file, uint64_t offset, void* buffer, uint32_t length,
                  uint32_t* bytesRead) {
    if (file == nullptr || bytesRead == nullptr || (length != 0 && buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    *bytesRead = 0;
    if (!CheckPassive("FileRead")) return STATUS_UNSUCCESSFUL;
    // Reading the limit also clears it, so it affects one read, whichever file that read is for.
    int64_t limit = gReadLimit.exchange(-1);
    if (limit >= 0 && length > limit) length = static_cast<uint32_t>(limit);
    uint32_t done = 0;
    // pread may return less than asked, so the loop goes on until the length is reached or the
    // file ends. With a 10-byte file, 4 bytes from offset 8 give 2 and success; from offset 10
    // they give STATUS_END_OF_FILE.
    while (done < length) {
        ssize_t n = ::pread(file->fd, static_cast<uint8_t*>(buffer) + done, length - done,
                            static_cast<off_t>(offset + done));
        if (n < 0) return STATUS_UNSUCCESSFUL;
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    *bytesRead = done;
    return done == 0 && length != 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

NTSTATUS FileWrite(FileObject* file, const void* buffer, uint32_t length) {
    if (file == nullptr || (length != 0 && buffer == nullptr)) return STATUS_INVALID_PARAMETER;
    if (!CheckPassive("FileWrite")) return STATUS_UNSUCCESSFUL;
    uint32_t done = 0;
    // write may take only part of the data, so the rest is offered again. On failure, what was
    // already written stays in the file.
    while (done < length) {
        ssize_t n = ::write(file->fd, static_cast<const uint8_t*>(buffer) + done, length - done);
        if (n <= 0) return STATUS_UNSUCCESSFUL;
        done += static_cast<uint32_t>(n);
    }
    return STATUS_SUCCESS;
}

void FileClose(FileObject* file) {
    if (file == nullptr) return;
    if (!CheckPassive("FileClose")) return;
    ::close(file->fd);
    delete file;
    gOpenFiles.fetch_sub(1);
}

NTSTATUS FileDelete(const std::u16string& ntPath) {
    if (!CheckPassive("FileDelete")) return STATUS_UNSUCCESSFUL;
    std::filesystem::path path;
    NTSTATUS status = ResolveSandboxPath(ntPath, &path);
    if (status != STATUS_SUCCESS) return status;
    if (::unlink(path.c_str()) != 0) {
        return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

size_t OpenFileCount() { return gOpenFiles.load(); }

void LimitNextFileRead(uint32_t maxBytes) { gReadLimit.store(maxBytes); }

// Remembers the current root so that sandboxes can nest; they must end in reverse order. mkdtemp
// fills in the pattern in place. If it fails, root_ stays empty and the earlier root remains set.
ScopedFileSandbox::ScopedFileSandbox() {
    previous_ = FileSandboxRoot();
    std::string pattern = (std::filesystem::temp_directory_path() / "qvo-drivers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        VerifierFail("ScopedFileSandbox: cannot create %s", pattern.c_str());
        return;
    }
    root_ = pattern;
    SetFileSandboxRoot(root_);
}

ScopedFileSandbox::~ScopedFileSandbox() {
    // The earlier root comes back before the directory is deleted, so new paths no longer resolve
    // into it. The error_code form keeps remove_all from reporting a failure by throwing out of
    // the destructor.
    SetFileSandboxRoot(previous_);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

void ScopedFileSandbox::Put(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace os
