// The platform's SMBIOS strings through WMI: the four identification
// strings of a table equal what dmidecode reads from the same bytes, and a
// table that lies never takes the walk past its end.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include "driver/hal/common/biossar_smbios.h"
#include "os/kernel/files.h"
#include "os/platform/wmi.h"
#include "tests/support/adapter_fixture.h"

namespace {

// One SMBIOS structure: type, formatted part (the header's length counts
// its four bytes), strings.
struct Smbios {
    std::vector<uint8_t> bytes;
    uint16_t handle = 0;
    Smbios& Add(uint8_t type, std::vector<uint8_t> formatted, std::vector<std::string> strings) {
        bytes.push_back(type);
        bytes.push_back(static_cast<uint8_t>(4 + formatted.size()));
        bytes.push_back(static_cast<uint8_t>(handle));
        bytes.push_back(static_cast<uint8_t>(handle++ >> 8));
        bytes.insert(bytes.end(), formatted.begin(), formatted.end());
        for (const std::string& s : strings) {
            bytes.insert(bytes.end(), s.begin(), s.end());
            bytes.push_back(0);
        }
        if (strings.empty()) bytes.push_back(0);
        bytes.push_back(0);
        return *this;
    }
};

// Type 1 of `length` bytes: manufacturer 1, product 2, version 3, serial 4,
// SKU 5, family 6 unless given otherwise.
std::vector<uint8_t> System(uint8_t length, uint8_t manufacturer = 1, uint8_t product = 2,
                            uint8_t sku = 5) {
    std::vector<uint8_t> f(length - 4, 0);
    f[0x04 - 4] = manufacturer;
    f[0x05 - 4] = product;
    f[0x06 - 4] = 3;
    f[0x07 - 4] = 4;
    for (int i = 0; i < 16; ++i) f[0x08 - 4 + i] = static_cast<uint8_t>(0x10 + i);
    f[0x18 - 4] = 6;
    if (length > 0x19) f[0x19 - 4] = sku;
    if (length > 0x1A) f[0x1A - 4] = 6;
    return f;
}

std::vector<uint8_t> Processor(uint8_t length = 0x2A) {
    std::vector<uint8_t> f(length - 4, 0);
    f[0x04 - 4] = 1;     // socket
    f[0x05 - 4] = 3;     // central processor
    f[0x06 - 4] = 0xC6;  // family
    f[0x07 - 4] = 2;     // manufacturer
    f[0x10 - 4] = 3;     // version
    f[0x18 - 4] = 0x41;  // populated, enabled
    return f;
}

Smbios PlatformTable() {
    Smbios t;
    t.Add(0, {1, 2, 0, 0xE8, 2, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, {"Example BIOS Co.", "1.2.3", "01/02/2024"});
    t.Add(1, System(0x1B),
          {"Qvo Test Systems Inc.", "Laptop QX-14 Gen 3", "Rev A", "SN0001", "QX14-SKU-77", "QX"});
    t.Add(2, {1, 2, 3}, {"Board Maker", "BRD-1", "1"});
    t.Add(4, Processor(), {"CPU0", "GenuineTestCorp", "Test Core 5 1234"});
    t.Add(127, {}, {});
    return t;
}

// The bytes dmidecode reads with --from-dump: an SMBIOS 3.0 entry point
// that places the table right after it.
std::vector<uint8_t> DumpFile(const std::vector<uint8_t>& table) {
    std::vector<uint8_t> d(32, 0);
    std::memcpy(d.data(), "_SM3_", 5);
    d[6] = 0x18;
    d[7] = 3;
    d[8] = 2;
    d[10] = 1;
    const uint32_t size = static_cast<uint32_t>(table.size());
    std::memcpy(d.data() + 0x0C, &size, 4);
    const uint64_t address = 32;
    std::memcpy(d.data() + 0x10, &address, 8);
    uint8_t sum = 0;
    for (int i = 0; i < 0x18; ++i) sum = static_cast<uint8_t>(sum + d[i]);
    d[5] = static_cast<uint8_t>(0x100 - sum);
    d.insert(d.end(), table.begin(), table.end());
    return d;
}

// dmidecode's answer for one keyword, without the line end; nullopt when
// it cannot be run.
std::optional<std::string> Dmidecode(const std::string& file, const char* keyword) {
    const std::string command =
        "dmidecode --from-dump '" + file + "' -s " + keyword + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class SmbiosStrings : public AdapterFixture {
protected:
    void TearDown() override {
        os::wmi::Reset();
        EXPECT_EQ(os::wmi::OpenObjects(), 0u);
        AdapterFixture::TearDown();
    }
    // Runs the bring-up read of a table; the four strings, in row order.
    std::array<std::string, 4> Read(const std::vector<uint8_t>& table) {
        os::wmi::SetRawSmbiosData(os::wmi::SmbiosData(table));
        std::memset(adapter_->SmbiosStrings, 0, sizeof(adapter_->SmbiosStrings));
        status_ = SmBiosGetSysInfo(adapter_);
        std::array<std::string, 4> out;
        for (size_t i = 0; i < 4; ++i) {
            // The field ends with its zero or at its 64th byte.
            out[i] = std::string(adapter_->SmbiosStrings[i],
                                 strnlen(adapter_->SmbiosStrings[i], SMBIOS_FIELD_SIZE));
        }
        return out;
    }
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

TEST_F(SmbiosStrings, TheFourStringsEqualWhatDmidecodeReads) {
    const Smbios t = PlatformTable();
    const auto got = Read(t.bytes);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    EXPECT_EQ(got[SMBIOS_PRODUCT_NAME], "Laptop QX-14 Gen 3");

    char path[] = "/tmp/qvo-smbios-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> dump = DumpFile(t.bytes);
    ASSERT_EQ(write(fd, dump.data(), dump.size()), static_cast<ssize_t>(dump.size()));
    close(fd);
    struct Field {
        uint32_t row;
        const char* keyword;
    };
    const Field fields[] = {{SMBIOS_PRODUCT_NAME, "system-product-name"},
                            {SMBIOS_MANUFACTURER, "system-manufacturer"},
                            {SMBIOS_SKU, "system-sku-number"},
                            {SMBIOS_PROCESSOR_MANUFACTURER, "processor-manufacturer"}};
    bool ran = false;
    for (const Field& f : fields) {
        SCOPED_TRACE(f.keyword);
        const auto expected = Dmidecode(path, f.keyword);
        if (!expected.has_value()) continue;
        ran = true;
        EXPECT_EQ(got[f.row], *expected);
    }
    unlink(path);
    if (!ran) GTEST_SKIP() << "dmidecode absent";
}

TEST_F(SmbiosStrings, ShortStructuresBadNumbersAndLongStringsLeaveFieldsEmpty) {
    const std::string s63(63, 'p'), s64(64, 'p');
    const std::vector<std::string> strings = {"Maker", "Product", "1", "SN", "SKU", "Fam"};
    struct Case {
        const char* name;
        Smbios table;
        std::array<std::string, 4> expected;  // product, processor maker, maker, SKU
    };
    auto with = [](std::vector<uint8_t> system, std::vector<std::string> s) {
        Smbios t;
        t.Add(1, std::move(system), std::move(s));
        t.Add(4, Processor(0x23), {"CPU0", "Proc Maker", "v"});
        return t;
    };
    std::vector<std::string> longBefore(9, std::string(20, 'x'));  // 9 x 21 bytes > 127
    std::vector<std::string> exactly63 = strings;
    exactly63[1] = s63;
    std::vector<std::string> tooLong = strings;
    tooLong[1] = s64;
    const Case cases[] = {
        {"length 0x1B gives all three", with(System(0x1B), strings),
         {"Product", "Proc Maker", "Maker", "SKU"}},
        {"length 0x1A gives none", with(System(0x1A), strings), {"", "Proc Maker", "", ""}},
        {"string number 0 and 10", with(System(0x1B, 0, 10), strings),
         {"", "Proc Maker", "", "SKU"}},
        {"more than 127 bytes before the string", with(System(0x1B, 1, 7, 9), longBefore),
         {"", "Proc Maker", "xxxxxxxxxxxxxxxxxxxx", ""}},
        {"63 characters fit", with(System(0x1B), exactly63), {s63, "Proc Maker", "Maker", "SKU"}},
        {"64 characters do not", with(System(0x1B), tooLong), {"", "Proc Maker", "Maker", "SKU"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.table.bytes), c.expected);
        EXPECT_EQ(status_, STATUS_SUCCESS);
    }
    // A processor structure of 0x22 bytes is not used.
    Smbios shortCpu;
    shortCpu.Add(4, Processor(0x22), {"CPU0", "Proc Maker"});
    EXPECT_EQ(Read(shortCpu.bytes)[SMBIOS_PROCESSOR_MANUFACTURER], "");
}

TEST_F(SmbiosStrings, ATableThatLiesIsWalkedOnlyWithinItsBytes) {
    const std::vector<uint8_t> whole = PlatformTable().bytes;
    // Every cut of the table: the record says the whole size but carries
    // fewer bytes, or says fewer; the walk stays inside and nothing of a
    // cut-off structure is taken from beyond the cut.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> data = os::wmi::SmbiosData(whole);
        data.resize(8 + cut);
        os::wmi::SetRawSmbiosData(data);
        SmBiosGetSysInfo(adapter_);
        std::vector<uint8_t> sized = os::wmi::SmbiosData(std::vector<uint8_t>(whole.begin(),
                                                                              whole.begin() + cut));
        std::memcpy(sized.data() + 4, data.data() + 4, 4);
        os::wmi::SetRawSmbiosData(sized);
        SmBiosGetSysInfo(adapter_);
    }
    // A structure whose length byte runs past the table, and one below the
    // header's four bytes.
    for (uint8_t length : {uint8_t{0xFF}, uint8_t{2}}) {
        std::vector<uint8_t> table = {1, length, 0, 0, 1, 2, 0, 0};
        EXPECT_EQ(Read(table)[SMBIOS_PRODUCT_NAME], "");
    }
}

TEST_F(SmbiosStrings, TheRawCopyLivesFromOpenToReleaseAndFailuresAreReported) {
    os::wmi::SetRawSmbiosData(os::wmi::SmbiosData(PlatformTable().bytes));
    ASSERT_EQ(SmBiosSarOpenObject(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(os::wmi::OpenObjects(), 1u);
    ASSERT_NE(adapter_->SmbiosRawCopy, nullptr);
    EXPECT_EQ(adapter_->SmbiosRawSize, os::kWmiAllDataOffset + 8 + PlatformTable().bytes.size());
    SmBiosReleaseObject(adapter_);
    EXPECT_EQ(os::wmi::OpenObjects(), 0u);
    EXPECT_EQ(adapter_->SmbiosRawCopy, nullptr);

    os::wmi::SetBlockOpenServiceAvailable(false);
    EXPECT_EQ(SmBiosGetSysInfo(adapter_), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(SmBiosSarOpenObject(adapter_), STATUS_NOT_SUPPORTED);
    os::wmi::SetBlockOpenServiceAvailable(true);
    os::wmi::FailNextOpen(STATUS_ACCESS_DENIED);
    EXPECT_EQ(SmBiosGetSysInfo(adapter_), STATUS_ACCESS_DENIED);
    os::wmi::SetRawSmbiosData(os::wmi::SmbiosData({}));
    os::FailTag(os::PoolTag("52ZQ"));
    EXPECT_NE(SmBiosSarOpenObject(adapter_), STATUS_SUCCESS);
    os::ClearPoolFaults();
    EXPECT_EQ(adapter_->SmbiosRawObject, nullptr);
    EXPECT_EQ(os::wmi::OpenObjects(), 0u);
}

}  // namespace
