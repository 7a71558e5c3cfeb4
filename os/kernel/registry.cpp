/*
 * Keeps a registry in memory as a map from normalised path to key, and serves it two ways:
 * directly through Registry's static methods, and through Zw calls on handles. Opening turns a
 * path into a heap-allocated OpenKey whose address is the handle. A query or set finds that handle
 * in the open set, checks its access bits and looks the key up again by path. One mutex guards the
 * whole state, and helpers ending in Locked expect the caller to hold it. Sets made through a
 * handle are also logged as writes, while Registry's own setters are not.
 */
#include "os/kernel/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"

namespace os {

std::u16string FoldAsciiCase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        // Characters outside A-Z pass unchanged, so names that differ only in the case of an
        // accented letter stay distinct.
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

namespace {

std::u16string Lower(const std::u16string& s) { return FoldAsciiCase(s); }

struct Value {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Holds no name and no child list: the hierarchy lies only in the paths that index the key map.
struct Key {
    std::map<std::u16string, Value> values;  // by lower-cased name
};

// What a handle points to. It stores the path rather than a pointer to the Key, so clearing the
// key map leaves no handle dangling.
struct OpenKey {
    std::u16string path;
    uint32_t access = 0;
};

struct QueryFault {
    // Counts the queries up to and including the one that fails.
    int remaining = 0;
    NTSTATUS status = STATUS_SUCCESS;
};

struct RegistryState {
    std::mutex mutex;
    std::map<std::u16string, Key> keys;  // by normalised path
    std::vector<RegistryWrite> writes;
    // Holds each OpenKey from its open until ZwClose, and is how a handle is tested before it is
    // dereferenced.
    std::set<OpenKey*> open;
    std::map<std::u16string, QueryFault> queryFaults;
    // STATUS_SUCCESS means that no fault is armed.
    NTSTATUS failNextOpen = STATUS_SUCCESS;
};

RegistryState& R() {
    // Allocated on first use and never deleted, so the state stays usable while other static
    // objects are destroyed at exit.
    static auto* state = new RegistryState;
    return *state;
}

std::vector<uint8_t> WideBytes(const std::u16string& s) {
    // REG_SZ data carries the terminating zero.
    std::vector<uint8_t> out((s.size() + 1) * sizeof(char16_t), 0);
    // For u"AB" the buffer is 6 bytes: 4 are copied here and the last 2 keep their initial zero.
    std::memcpy(out.data(), s.data(), s.size() * sizeof(char16_t));
    return out;
}

void CreatePathLocked(const std::u16string& path) {
    // Parents exist implicitly: a key is known once any key below it is.
    R().keys[path];
}

bool KeyExistsLocked(const std::u16string& path) {
    auto& keys = R().keys;
    if (keys.count(path) != 0) return true;
    // Known through a key below it: look for the child prefix itself, since a
    // sibling such as "name-x" sorts between "name" and "name\\child".
    const std::u16string prefix = path + u'\\';
    // If any key starts with the prefix, the first key not less than the prefix is one of them, so
    // a single comparison decides.
    auto it = keys.lower_bound(prefix);
    return it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Shared body of ZwOpenKey and ZwCreateKey; only create lets an absent key through. The handle is
// nulled early, so every failure after that point leaves the caller with null.
NTSTATUS OpenLocked(HANDLE* key, uint32_t access, const char16_t* path, bool create,
                    uint32_t* disposition) {
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    if (path == nullptr) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        VerifierFail("registry key opened at IRQL %u", KeGetCurrentIrql());
        return STATUS_UNSUCCESSFUL;
    }
    std::u16string normal = Registry::Normalise(path);
    // Tested after folding, so the root matches in any case. The root alone is refused, because
    // Normalise has already stripped its trailing backslash.
    if (normal.rfind(u"\\registry\\", 0) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto& r = R();
    // The fault fires once and is cleared as it is reported. A path refused above does not use it
    // up, but opening an absent key does, since existence is tested later.
    if (r.failNextOpen != STATUS_SUCCESS) {
        NTSTATUS status = r.failNextOpen;
        r.failNextOpen = STATUS_SUCCESS;
        return status;
    }
    bool exists = KeyExistsLocked(normal);
    if (!exists && !create) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!exists) CreatePathLocked(normal);
    if (disposition != nullptr) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    // The requested access is recorded as given; the query and set calls test its bits later.
    auto* open = new OpenKey{normal, access};
    r.open.insert(open);
    *key = open;
    return STATUS_SUCCESS;
}

// Only the address is compared with the open set, so an unknown handle is reported without reading
// the memory it points to.
OpenKey* FindOpenLocked(HANDLE key) {
    auto* open = static_cast<OpenKey*>(key);
    if (R().open.count(open) == 0) {
        VerifierFail("registry: unknown key handle %p", key);
        return nullptr;
    }
    return open;
}

}  // namespace

std::u16string Registry::Normalise(const std::u16string& path) {
    std::u16string p = Lower(path);
    while (!p.empty() && p.back() == u'\\') p.pop_back();
    static const std::u16string kCurrent = u"\\registry\\machine\\system\\currentcontrolset";
    static const std::u16string kSet001 = u"\\registry\\machine\\system\\controlset001";
    // The match must end the path or be followed by a backslash, so a key named currentcontrolset2
    // is not redirected.
    if (p.compare(0, kCurrent.size(), kCurrent) == 0 &&
        (p.size() == kCurrent.size() || p[kCurrent.size()] == u'\\')) {
        p = kSet001 + p.substr(kCurrent.size());
    }
    return p;
}

void Registry::SetRaw(const std::u16string& path, const std::u16string& name, uint32_t type,
                      std::vector<uint8_t> data) {
    std::lock_guard lock(R().mutex);
    // Creates the key when absent and replaces any value of that name, its type included.
    R().keys[Normalise(path)].values[Lower(name)] = Value{type, std::move(data)};
}

// SetRaw takes the mutex, which is not recursive, so it must not be held when calling this or
// SetString.
void Registry::SetDword(const std::u16string& path, const std::u16string& name, uint32_t value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    SetRaw(path, name, REG_DWORD, std::move(data));
}

void Registry::SetString(const std::u16string& path, const std::u16string& name,
                         const std::u16string& value) {
    SetRaw(path, name, REG_SZ, WideBytes(value));
}

std::optional<uint32_t> Registry::GetDword(const std::u16string& path, const std::u16string& name) {
    std::lock_guard lock(R().mutex);
    auto key = R().keys.find(Normalise(path));
    if (key == R().keys.end()) return std::nullopt;
    auto value = key->second.values.find(Lower(name));
    // A value of another type or length reads as absent; nothing is converted.
    if (value == key->second.values.end() || value->second.type != REG_DWORD ||
        value->second.data.size() != 4) {
        return std::nullopt;
    }
    uint32_t v;
    std::memcpy(&v, value->second.data.data(), 4);
    return v;
}

std::optional<std::u16string> Registry::GetString(const std::u16string& path,
                                                  const std::u16string& name) {
    std::lock_guard lock(R().mutex);
    auto key = R().keys.find(Normalise(path));
    if (key == R().keys.end()) return std::nullopt;
    auto value = key->second.values.find(Lower(name));
    if (value == key->second.values.end() || value->second.type != REG_SZ) return std::nullopt;
    const auto& data = value->second.data;
    // The division drops an odd last byte, so 5 bytes give 2 characters. Trailing zeros are then
    // stripped, which removes the stored terminator.
    std::u16string out(data.size() / sizeof(char16_t), u'\0');
    std::memcpy(out.data(), data.data(), out.size() * sizeof(char16_t));
    while (!out.empty() && out.back() == u'\0') out.pop_back();
    return out;
}

bool Registry::KeyExists(const std::u16string& path) {
    std::lock_guard lock(R().mutex);
    // Also true for a parent that is known only through a key below it.
    return KeyExistsLocked(Normalise(path));
}

std::vector<RegistryWrite> Registry::Writes() {
    std::lock_guard lock(R().mutex);
    return R().writes;
}

void Registry::ClearWrites() {
    std::lock_guard lock(R().mutex);
    R().writes.clear();
}

void Registry::FailNthQuery(const std::u16string& name, int nth, NTSTATUS status) {
    std::lock_guard lock(R().mutex);
    // Replaces a fault still pending for the name, and counts queries of that name under any key.
    R().queryFaults[Lower(name)] = QueryFault{nth, status};
}

void Registry::FailNextOpen(NTSTATUS status) {
    std::lock_guard lock(R().mutex);
    R().failNextOpen = status;
}

size_t Registry::OpenKeyCount() {
    std::lock_guard lock(R().mutex);
    return R().open.size();
}

// Open handles are left alone: they can still be closed, and OpenKeyCount still includes them.
void Registry::Reset() {
    std::lock_guard lock(R().mutex);
    auto& r = R();
    r.keys.clear();
    r.writes.clear();
    r.queryFaults.clear();
    r.failNextOpen = STATUS_SUCCESS;
}

}  // namespace os

NTSTATUS ZwOpenKey(HANDLE* key, uint32_t desiredAccess, const char16_t* path) {
    std::lock_guard lock(os::R().mutex);
    return os::OpenLocked(key, desiredAccess, path, false, nullptr);
}

NTSTATUS ZwCreateKey(HANDLE* key, uint32_t desiredAccess, const char16_t* path,
                     uint32_t* disposition) {
    std::lock_guard lock(os::R().mutex);
    return os::OpenLocked(key, desiredAccess, path, true, disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE key, const char16_t* valueName, void* buffer, uint32_t length,
                         uint32_t* resultLength) {
    if (!os::VerifyIrqlAtMost(PASSIVE_LEVEL, "registry value queried")) return STATUS_UNSUCCESSFUL;
    std::lock_guard lock(os::R().mutex);
    auto& r = os::R();
    os::OpenKey* open = os::FindOpenLocked(key);
    if (open == nullptr || valueName == nullptr || resultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((open->access & KEY_QUERY_VALUE) == 0) return STATUS_ACCESS_DENIED;
    std::u16string name = os::Lower(valueName);
    auto fault = r.queryFaults.find(name);
    // Reached only by queries with valid arguments and access, whether or not the value exists.
    // With nth = 2 the first query lowers the count to 1 and goes on; the second lowers it to 0,
    // fails and removes the fault.
    if (fault != r.queryFaults.end() && --fault->second.remaining <= 0) {
        NTSTATUS status = fault->second.status;
        r.queryFaults.erase(fault);
        return status;
    }
    auto k = r.keys.find(open->path);
    // An open handle need not have an entry here: a parent known only through its children has
    // none, and Reset removes entries under open handles.
    if (k == r.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto v = k->second.values.find(name);
    if (v == k->second.values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto& data = v->second.data;
    // A REG_DWORD of 4 bytes needs 12 + 4 = 16. The length is reported before the buffer is
    // checked, so a caller can pass a null buffer to learn the size.
    uint32_t needed = kKeyValuePartialHeaderSize + static_cast<uint32_t>(data.size());
    *resultLength = needed;
    if (buffer == nullptr || length < kKeyValuePartialHeaderSize) return STATUS_BUFFER_TOO_SMALL;
    KEY_VALUE_PARTIAL_INFORMATION head{0, v->second.type, static_cast<uint32_t>(data.size())};
    std::memcpy(buffer, &head, sizeof(head));
    if (length < needed) return STATUS_BUFFER_OVERFLOW;
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!data.empty()) {
        std::memcpy(static_cast<uint8_t*>(buffer) + kKeyValuePartialHeaderSize, data.data(),
                    data.size());
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, const char16_t* valueName, uint32_t type, const void* data,
                       uint32_t size) {
    if (!os::VerifyIrqlAtMost(PASSIVE_LEVEL, "registry value set")) return STATUS_UNSUCCESSFUL;
    std::lock_guard lock(os::R().mutex);
    auto& r = os::R();
    os::OpenKey* open = os::FindOpenLocked(key);
    // Null data is accepted with size 0 and stores an empty value.
    if (open == nullptr || valueName == nullptr || (size != 0 && data == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((open->access & KEY_SET_VALUE) == 0) return STATUS_ACCESS_DENIED;
    std::vector<uint8_t> bytes(size);
    if (size != 0) std::memcpy(bytes.data(), data, size);
    // Indexing creates the entry if the path has none yet. The bytes are copied here because the
    // log entry below takes them by move.
    r.keys[open->path].values[os::Lower(valueName)] = os::Value{type, bytes};
    // The log keeps the name as the caller spelled it, though the key map stores it folded.
    r.writes.push_back({open->path, valueName, type, std::move(bytes)});
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE key) {
    if (!os::VerifyIrqlAtMost(PASSIVE_LEVEL, "registry key closed")) return STATUS_UNSUCCESSFUL;
    std::lock_guard lock(os::R().mutex);
    os::OpenKey* open = os::FindOpenLocked(key);
    if (open == nullptr) return STATUS_INVALID_PARAMETER;
    // Once erased, the handle is unknown to FindOpenLocked, so closing it again is reported,
    // unless a later open has reused the address.
    os::R().open.erase(open);
    delete open;
    return STATUS_SUCCESS;
}
