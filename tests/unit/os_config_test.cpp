// The configuration store, the absolute-path registry and the file sandbox
// of the stand-in OS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "os/kernel/files.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"

namespace {

// Checks three host-side services through the calls a driver makes: NDIS configuration parameters,
// Zw registry keys and files below the drivers directory. The tests plant state or faults through
// the os:: side, call the driver-facing function, then compare its status and data with what the
// os:: side recorded. The store and the registry outlive a single test, so their tests begin with
// Clear or Reset. ConfigHandleScope ties an NDIS configuration handle to a block, which lets the
// handle counts be checked once the block ends.
struct ConfigHandleScope {
    // The member initializers run before this body, so a failed open leaves the handle null and
    // the destructor has nothing to close.
    explicit ConfigHandleScope(NDIS_HANDLE adapter) {
        NDIS_CONFIGURATION_OBJECT object{};
        object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, sizeof(object)};
        object.NdisHandle = adapter;
        status = NdisOpenConfigurationEx(&object, &handle);
    }
    ~ConfigHandleScope() {
        if (handle != nullptr) NdisCloseConfiguration(handle);
    }
    NDIS_HANDLE handle = nullptr;
    NDIS_STATUS status = STATUS_UNSUCCESSFUL;
};

// The tests use only its address, as the adapter handle that selects the store. Both ConfigStore
// tests pass the same one and therefore share a store.
uint8_t gAdapterToken;

TEST(ConfigStore, ReadsByRequestedTypeAndRefusesWhatDoesNotConvert) {
    os::ConfigStore& store = os::AdapterConfig(&gAdapterToken);
    store.Clear();
    store.Set(u"Dword", os::ConfigValue::Int(0xFFFFFFFF));
    // The largest value 32 bits can hold, 2^32 - 1. The next entry is one higher and must be
    // refused rather than wrapped to 0.
    store.Set(u"Decimal", os::ConfigValue::Str(u"4294967295"));
    store.Set(u"TooBig", os::ConfigValue::Str(u"4294967296"));
    // Readable only as hexadecimal: the cases below ask for it both ways, and the decimal read
    // fails on the leading B.
    store.Set(u"HexText", os::ConfigValue::Str(u"B834040"));
    // Leading digits are not enough: the read must fail and not return 12.
    store.Set(u"Words", os::ConfigValue::Str(u"12ab"));
    store.Set(u"Empty", os::ConfigValue::Str(u""));
    store.Set(u"Text", os::ConfigValue::Str(u"hello"));

    struct Case {
        const char16_t* name;
        NDIS_PARAMETER_TYPE type;
        bool ok;
        // Compared only when ok is true; the refused cases carry 0 as a filler.
        uint32_t integer;
    };
    const Case cases[] = {
        {u"dword", NdisParameterInteger, true, 0xFFFFFFFF},  // names ignore case
        {u"Decimal", NdisParameterInteger, true, 0xFFFFFFFF},
        {u"TooBig", NdisParameterInteger, false, 0},
        {u"HexText", NdisParameterHexInteger, true, 0xB834040},
        {u"HexText", NdisParameterInteger, false, 0},
        {u"Words", NdisParameterInteger, false, 0},
        {u"Empty", NdisParameterInteger, false, 0},
        {u"Dword", NdisParameterString, false, 0},
        {u"Missing", NdisParameterInteger, false, 0},
    };
    ConfigHandleScope config(&gAdapterToken);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    for (const Case& c : cases) {
        NDIS_STATUS status;
        NDIS_CONFIGURATION_PARAMETER* p = nullptr;
        NdisReadConfiguration(&status, &p, config.handle, c.name, c.type);
        // The failure label is just the first three characters of the name, narrowed to char.
        EXPECT_EQ(status == STATUS_SUCCESS, c.ok) << std::string(c.name, c.name + 3);
        if (c.ok) {
            EXPECT_EQ(p->IntegerData, c.integer);
        }
    }
    NDIS_STATUS status;
    NDIS_CONFIGURATION_PARAMETER* p = nullptr;
    NdisReadConfiguration(&status, &p, config.handle, u"Text", NdisParameterString);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Length counts bytes, not characters: hello is 10 bytes, and 10 / 2 gives the 5 UTF-16 units.
    EXPECT_EQ(std::u16string(p->StringData.Buffer, p->StringData.Length / 2), u"hello");
}

TEST(ConfigStore, RecordsWritesRefusesFaultsAndCountsHandles) {
    os::ConfigStore& store = os::AdapterConfig(&gAdapterToken);
    store.Clear();
    // The fault is used up by one open: the scope just below gets it, and the next one opens
    // normally.
    store.FailNextOpen(STATUS_INSUFFICIENT_RESOURCES);
    {
        ConfigHandleScope failed(&gAdapterToken);
        EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(failed.handle, nullptr);
    }
    // This fault is tied to a value name, so the write to Radio through the same handle still
    // succeeds.
    store.FailWrite(u"Locked", STATUS_ACCESS_DENIED);
    {
        ConfigHandleScope config(&gAdapterToken);
        EXPECT_EQ(store.OpenHandles(), 1u);
        NDIS_CONFIGURATION_PARAMETER p{};
        p.ParameterType = NdisParameterInteger;
        p.IntegerData = 7;
        NDIS_STATUS status;
        NdisWriteConfiguration(&status, config.handle, u"Radio", &p);
        EXPECT_EQ(status, STATUS_SUCCESS);
        NdisWriteConfiguration(&status, config.handle, u"Locked", &p);
        EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(store.OpenHandles(), 0u);
    auto writes = store.Writes();
    // Only the write that succeeded is recorded. The assertion also guards the indexing of
    // writes[0] below.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, u"Radio");
    EXPECT_EQ(writes[0].value, os::ConfigValue::Int(7));
    EXPECT_EQ(store.Get(u"RADIO"), os::ConfigValue::Int(7));
    EXPECT_FALSE(store.Get(u"Locked").has_value());
}

TEST(Registry, PartialQueryAnswersSizeThenDataAndAliasesTheCurrentControlSet) {
    os::Registry::Reset();
    os::Registry::SetDword(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\x", u"Value",
                           0x11223344);
    HANDLE key = nullptr;
    // The path differs from the planted one in letter case and names CurrentControlSet where the
    // value was stored under ControlSet001; both must lead to the same key.
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ,
                        u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\X"),
              STATUS_SUCCESS);
    uint32_t needed = 0;
    EXPECT_EQ(ZwQueryValueKey(key, u"value", nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    // 12 bytes of header before the data plus 4 bytes of DWORD.
    EXPECT_EQ(needed, 16u);
    uint8_t buffer[16] = {};
    // Twelve bytes hold the header but none of the data, which gives an overflow status; with no
    // room at all the answer above was too small.
    EXPECT_EQ(ZwQueryValueKey(key, u"value", buffer, 12, &needed), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(ZwQueryValueKey(key, u"value", buffer, sizeof(buffer), &needed), STATUS_SUCCESS);
    KEY_VALUE_PARTIAL_INFORMATION head;
    std::memcpy(&head, buffer, sizeof(head));
    EXPECT_EQ(head.Type, REG_DWORD);
    EXPECT_EQ(head.DataLength, 4u);
    // The data starts at offset 12 in little-endian order, so the low byte of 0x11223344 comes
    // first.
    EXPECT_EQ(buffer[12], 0x44);
    EXPECT_EQ(ZwQueryValueKey(key, u"Absent", buffer, sizeof(buffer), &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A key opened for reading cannot be written through.
    uint32_t v = 1;
    EXPECT_EQ(ZwSetValueKey(key, u"value", REG_DWORD, &v, 4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(os::Registry::OpenKeyCount(), 0u);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, u"\\Registry\\Machine\\Nowhere"),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Registry, CreateKeyRecordsWritesAndQueryFaultsHitTheNthQuery) {
    os::Registry::Reset();
    const std::u16string path = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\y\\New";
    HANDLE key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(ZwCreateKey(&key, KEY_SET_VALUE, path.c_str(), &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    uint32_t v = 3;
    ASSERT_EQ(ZwSetValueKey(key, u"PowerState", REG_DWORD, &v, 4), STATUS_SUCCESS);
    uint32_t needed;
    // The handle was opened with KEY_SET_VALUE alone, so even a size query is refused.
    EXPECT_EQ(ZwQueryValueKey(key, u"PowerState", nullptr, 0, &needed), STATUS_ACCESS_DENIED);
    ZwClose(key);
    EXPECT_EQ(os::Registry::GetDword(path, u"powerstate"), 3u);
    auto writes = os::Registry::Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].type, REG_DWORD);

    // Counting from here, query 1 answers the size, query 2 gets the fault and query 3 succeeds,
    // so the fault does not persist.
    os::Registry::FailNthQuery(u"PowerState", 2, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, path.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key, u"PowerState", nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    uint8_t buffer[16];
    EXPECT_EQ(ZwQueryValueKey(key, u"PowerState", buffer, 16, &needed),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwQueryValueKey(key, u"PowerState", buffer, 16, &needed), STATUS_SUCCESS);
    ZwClose(key);
}

TEST(Registry, KeyKnownOnlyThroughASubkeyIsFoundBesideLongerSiblings) {
    os::Registry::Reset();
    const std::u16string base = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\";
    // "-" and "." sort before the separator, so these siblings fall between
    // "Wlan" and "Wlan\\Params".
    os::Registry::SetDword(base + u"Wlan-Backup", u"V", 1);
    // Wlan.Old has no value of its own and exists only through Deep, which the last check relies
    // on.
    os::Registry::SetDword(base + u"Wlan.Old\\Deep", u"V", 1);
    os::Registry::SetDword(base + u"Wlan\\Params", u"V", 2);
    EXPECT_TRUE(os::Registry::KeyExists(base + u"Wlan"));
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, (base + u"WLAN").c_str()), STATUS_SUCCESS);
    ZwClose(key);
    // A name that is only a prefix of a sibling is no key.
    EXPECT_FALSE(os::Registry::KeyExists(base + u"Wla"));
    EXPECT_FALSE(os::Registry::KeyExists(base + u"Wlan-"));
    EXPECT_TRUE(os::Registry::KeyExists(base + u"Wlan.Old"));
}

TEST(FileSandbox, RefusesEveryPathThatLeavesTheDriversDirectory) {
    os::ScopedFileSandbox sandbox;
    sandbox.Put("fw/image.bin", "abc");
    // A sibling of the root whose name begins with the root's name, so comparing the paths as
    // plain text prefixes would wrongly place it inside.
    std::filesystem::path outside = sandbox.Root().parent_path() /
                                    (sandbox.Root().filename().string() + "-outside");
    std::filesystem::create_directories(outside);
    {
        std::ofstream(outside / "secret.bin") << "secret";
    }
    // The links sit inside the root and their paths look ordinary; only resolving them shows that
    // they lead outside.
    std::filesystem::create_directory_symlink(outside, sandbox.Root() / "linkdir");
    std::filesystem::create_symlink(outside / "secret.bin", sandbox.Root() / "link.bin");

    // Some entries would not leave the directory at all: the forms with a single dot or a doubled
    // separator name the existing image.bin, yet are refused for their spelling. driversX shares
    // only a text prefix with the directory.
    const char16_t* refused[] = {
        u"\\SystemRoot\\System32\\drivers\\..\\config\\SAM",
        u"\\SystemRoot\\System32\\drivers\\fw\\..\\..\\x",
        u"\\SystemRoot\\System32\\drivers\\.\\fw\\image.bin",
        u"\\SystemRoot\\System32\\drivers\\fw\\\\image.bin",
        u"\\SystemRoot\\System32\\drivers",
        u"\\SystemRoot\\System32\\driversX\\image.bin",
        u"\\??\\C:\\Windows\\System32\\drivers\\fw\\image.bin",
        u"/etc/passwd",
        u"\\SystemRoot\\System32\\drivers\\C:\\x",
        u"\\SystemRoot\\System32\\drivers\\linkdir\\secret.bin",
        u"\\SystemRoot\\System32\\drivers\\link.bin",
    };
    for (const char16_t* path : refused) {
        os::FileObject* file = nullptr;
        EXPECT_EQ(os::FileOpen(path, os::FileAccess::Read, &file), STATUS_ACCESS_DENIED)
            << std::string(path, path + std::char_traits<char16_t>::length(path));
        EXPECT_EQ(file, nullptr);
    }
    os::FileObject* file = nullptr;
    // The same file under a plain path opens, with the fixed directory part in a different letter
    // case.
    ASSERT_EQ(os::FileOpen(u"\\SYSTEMROOT\\system32\\DRIVERS\\fw\\image.bin", os::FileAccess::Read,
                           &file),
              STATUS_SUCCESS);
    char text[8] = {};
    uint32_t got = 0;
    // Asking for 8 bytes of a 3-byte file is a success, and the count tells how much arrived.
    EXPECT_EQ(os::FileRead(file, 0, text, sizeof(text), &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 3u);
    os::FileClose(file);
    EXPECT_EQ(os::OpenFileCount(), 0u);
    // A path inside the directory passes the sandbox check, so a missing file reports not found
    // instead of access denied.
    EXPECT_EQ(os::FileDelete(u"\\SystemRoot\\System32\\drivers\\fw\\missing.bin"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // This directory lies beside the sandbox root, not under it, so the test removes it itself.
    std::filesystem::remove_all(outside);
}

}  // namespace
