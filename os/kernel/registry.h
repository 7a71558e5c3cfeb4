// The registry by absolute path: an in-memory tree of keys holding typed
// values, reached through kernel-style key handles. Paths compare without
// regard to ASCII case; "CurrentControlSet" is the same key as
// "ControlSet001". Tests and qvosim fill it, and read back every value the
// driver set.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/status.h"

using HANDLE = void*;

inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;

inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// The head of a partial value query's answer; the data follows it.
struct KEY_VALUE_PARTIAL_INFORMATION {
    uint32_t TitleIndex;
    uint32_t Type;
    uint32_t DataLength;
};
inline constexpr uint32_t kKeyValuePartialHeaderSize = sizeof(KEY_VALUE_PARTIAL_INFORMATION);
static_assert(kKeyValuePartialHeaderSize == 12);

NTSTATUS ZwOpenKey(HANDLE* key, uint32_t desiredAccess, const char16_t* path);
// Opens the key, creating it (and its parents) when absent.
NTSTATUS ZwCreateKey(HANDLE* key, uint32_t desiredAccess, const char16_t* path,
                     uint32_t* disposition);
// Partial information: the head, then the data. A buffer too short for the
// head gives STATUS_BUFFER_TOO_SMALL; one that holds the head but not the
// data gives STATUS_BUFFER_OVERFLOW with the head filled. resultLength is
// the length the whole answer needs.
NTSTATUS ZwQueryValueKey(HANDLE key, const char16_t* valueName, void* buffer, uint32_t length,
                         uint32_t* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, const char16_t* valueName, uint32_t type, const void* data,
                       uint32_t size);
NTSTATUS ZwClose(HANDLE key);

namespace os {

// Lower-cases ASCII letters only, as registry names compare.
std::u16string FoldAsciiCase(std::u16string_view text);

struct RegistryWrite {
    std::u16string path;  // as normalised: lower case, ControlSet001
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

class Registry {
public:
    static void SetDword(const std::u16string& path, const std::u16string& name, uint32_t value);
    static void SetString(const std::u16string& path, const std::u16string& name,
                          const std::u16string& value);
    static void SetRaw(const std::u16string& path, const std::u16string& name, uint32_t type,
                       std::vector<uint8_t> data);
    static std::optional<uint32_t> GetDword(const std::u16string& path, const std::u16string& name);
    static std::optional<std::u16string> GetString(const std::u16string& path,
                                                   const std::u16string& name);
    static bool KeyExists(const std::u16string& path);

    // Every value set through a key handle, in order.
    static std::vector<RegistryWrite> Writes();
    static void ClearWrites();

    // Fault injection: of the queries of the value name from now on, the nth
    // (1 = the next) fails with the status; the next create or open of any key
    // fails with the status.
    static void FailNthQuery(const std::u16string& name, int nth, NTSTATUS status);
    static void FailNextOpen(NTSTATUS status);

    // Key handles open now.
    static size_t OpenKeyCount();

    // Keys, values, writes and faults back to empty.
    static void Reset();

    static std::u16string Normalise(const std::u16string& path);
};

}  // namespace os
