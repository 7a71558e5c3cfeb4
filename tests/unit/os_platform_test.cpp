// The stand-in OS's platform firmware services: ACPI method evaluation
// through the device below the adapter, and the WMI class of the raw
// SMBIOS table.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "os/kernel/clock.h"
#include "os/platform/acpi.h"
#include "os/platform/fwtable.h"
#include "os/platform/wmi.h"

namespace {

int gDevice = 0;  // any address stands for a device object
void* const kDevice = &gDevice;

// Lays the record out as the signature in bytes 0 to 3, low byte first, and the method name from
// byte 4. The bytes after the name stay zero. The copy has no bound of its own, so a name must fit
// in the length less four.
std::array<uint8_t, os::ACPI_EVAL_INPUT_LENGTH> Input(const char* method,
                                                     uint32_t signature =
                                                         os::ACPI_EVAL_INPUT_SIGNATURE_EX) {
    std::array<uint8_t, os::ACPI_EVAL_INPUT_LENGTH> in{};
    for (int i = 0; i < 4; ++i) in[i] = static_cast<uint8_t>(signature >> (8 * i));
    std::memcpy(in.data() + 4, method, std::strlen(method));
    return in;
}

// Reads four bytes, low byte first, and needs at + 3 to lie inside the vector. Each byte is
// widened before its shift, so a top byte of 0x80 or more does not run into the sign bit of an
// int.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// The value the request returned and the status block stay apart, because for a pending request
// the first remains STATUS_PENDING while the block carries the outcome.
struct Call {
    NTSTATUS returned;
    os::IO_STATUS_BLOCK io;
    std::vector<uint8_t> output;
};

Call Evaluate(const char* method, size_t outputLength = 4096, uint32_t code =
                  os::IOCTL_ACPI_EVAL_METHOD_EX, bool internal = false,
              uint32_t signature = os::ACPI_EVAL_INPUT_SIGNATURE_EX) {
    auto in = Input(method, signature);
    Call c;
    // The 0xEE fill marks bytes that nobody wrote, which lets a test notice a write past the
    // reported length.
    c.output.assign(outputLength, 0xEE);
    KEVENT done;
    // The event starts unsignalled and must be ready before the send, since a pending request may
    // set it from another thread at once.
    KeInitializeEvent(&done, os::EventType::Notification, false);
    c.returned = os::IoCallDriverDeviceControl(kDevice, code, internal, in, c.output, &done, &c.io);
    // A pending request still writes to the output, the status block and the event, which all
    // belong to this call. Returning before the event is set would leave it writing into dead
    // objects.
    if (c.returned == STATUS_PENDING) os::WaitForSingleObject(&done, nullptr);
    return c;
}

class AcpiStandIn : public ::testing::Test {
protected:
    void TearDown() override { os::acpi::ResetAll(); }
};

TEST_F(AcpiStandIn, APackageComesBackAsTheOutputRecord) {
    os::acpi::SetPackage(kDevice, "ZQCC", os::acpi::Integers({0, 1, 2, 3, 1, 'D', 'E'}));
    const Call c = Evaluate("ZQCC");
    ASSERT_EQ(c.returned, STATUS_SUCCESS);
    EXPECT_EQ(c.io.Status, STATUS_SUCCESS);
    // Twelve bytes of head and seven elements of eight bytes make 68. A mismatch stops the test
    // here, because the length is used as an index further down.
    ASSERT_EQ(c.io.Information, 12u + 7u * 8u);
    EXPECT_EQ(U32(c.output, 0), os::ACPI_EVAL_OUTPUT_SIGNATURE);
    EXPECT_EQ(U32(c.output, 4), 12u + 7u * 8u);
    EXPECT_EQ(U32(c.output, 8), 7u);
    // Element 5: type 0, four data bytes, the low byte first.
    const size_t e5 = 12 + 5 * 8;
    // Element 5 starts at 12 + 40 = 52, so its type is at 52, its data length at 54 and the value
    // 'D' at 56.
    EXPECT_EQ(c.output[e5], 0);
    EXPECT_EQ(c.output[e5 + 2], 4);
    EXPECT_EQ(c.output[e5 + 4], 'D');
    EXPECT_EQ(c.output[c.io.Information], 0xEE) << "written past the record";
    EXPECT_EQ(os::acpi::EvaluationCount(kDevice, "ZQCC"), 1u);
}

TEST_F(AcpiStandIn, RefusalsAndFailuresComeBackAsTheirStatus) {
    os::acpi::SetPackage(kDevice, "ZQCL", os::acpi::Integers({1, 2, 3}));
    os::acpi::SetFailure(kDevice, "ZQPL", STATUS_UNSUCCESSFUL);
    struct Case {
        const char* name;
        Call call;
        NTSTATUS expected;
        uint32_t information;
    };
    // The evaluations run while this array is being filled, in row order, so the package and the
    // failure have to be scripted before it. The loop below only compares stored results.
    const Case cases[] = {
        {"absent method", Evaluate("ZQAG"), STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"platform error", Evaluate("ZQPL"), STATUS_UNSUCCESSFUL, 0},
        {"output shorter than the head", Evaluate("ZQCL", 8), STATUS_BUFFER_TOO_SMALL, 0},
        {"output shorter than the package", Evaluate("ZQCL", 20), STATUS_BUFFER_OVERFLOW, 12},
        {"another control code", Evaluate("ZQCL", 4096, 0x32C008), os::STATUS_INVALID_DEVICE_REQUEST,
         0},
        {"a plain record sent for an evaluation with arguments",
         Evaluate("ZQCL", 4096, os::IOCTL_ACPI_EVAL_METHOD), STATUS_INVALID_PARAMETER, 0},
        {"sent as an internal request", Evaluate("ZQCL", 4096, os::IOCTL_ACPI_EVAL_METHOD_EX, true),
         os::STATUS_INVALID_DEVICE_REQUEST, 0},
        {"input signature", Evaluate("ZQCL", 4096, os::IOCTL_ACPI_EVAL_METHOD_EX, false, 0x42696541),
         STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call.returned, c.expected);
        EXPECT_EQ(c.call.io.Status, c.expected);
        EXPECT_EQ(c.call.io.Information, c.information);
    }
    // The head of an overflow names the length the package needs.
    EXPECT_EQ(U32(cases[3].call.output, 4), 12u + 3u * 8u);
}

TEST_F(AcpiStandIn, RawBytesAndLateAnswersReachTheCaller) {
    // A platform that writes what it likes: the bytes as given, clipped.
    os::acpi::SetRawOutput(kDevice, "ZQFG", {'B', 'a', 'd', '!', 1, 2, 3});
    // Seven bytes are scripted and five asked for, so index 4 holds the value 1 and is the last
    // byte delivered.
    Call raw = Evaluate("ZQFG", 5);
    EXPECT_EQ(raw.returned, STATUS_SUCCESS);
    EXPECT_EQ(raw.io.Information, 5u);
    EXPECT_EQ(raw.output[4], 1);

    // Pending: the request comes back pending and completes on another
    // thread, which fills the caller's buffer before setting its event.
    os::acpi::SetPackage(kDevice, "AD3C", os::acpi::Integers({1, 0, 0, 0}));
    // Pending is set for the device, not for one method, which is why the unscripted name below
    // comes back pending as well and fails only in its status block.
    os::acpi::SetPending(kDevice, true);
    Call late = Evaluate("AD3C");
    EXPECT_EQ(late.returned, STATUS_PENDING);
    EXPECT_EQ(late.io.Status, STATUS_SUCCESS);
    EXPECT_EQ(U32(late.output, 8), 4u);
    Call lateAbsent = Evaluate("ZQSS");
    EXPECT_EQ(lateAbsent.returned, STATUS_PENDING);
    EXPECT_EQ(lateAbsent.io.Status, STATUS_OBJECT_NAME_NOT_FOUND);
    // Reset drops both the package and the pending mode: the next evaluation returns its refusal
    // directly instead of STATUS_PENDING.
    os::acpi::Reset(kDevice);
    EXPECT_EQ(Evaluate("AD3C").returned, STATUS_OBJECT_NAME_NOT_FOUND);
}

class WmiStandIn : public ::testing::Test {
protected:
    void TearDown() override { os::wmi::Reset(); }
};

TEST_F(WmiStandIn, TheRawSmbiosClassAnswersItsTableInTwoSteps) {
    // One SMBIOS structure of type 1 with a four-byte formatted part, followed by the string "a"
    // and the double NUL that ends the string set.
    const std::vector<uint8_t> table = {1, 4, 0, 0, 'a', 0, 0};
    os::wmi::SetRawSmbiosData(os::wmi::SmbiosData(table, 3, 2, 1));
    ASSERT_NE(os::MmGetSystemRoutineAddress(u"IoWMIOpenBlock"), nullptr);
    EXPECT_EQ(os::MmGetSystemRoutineAddress(u"IoWMIOpenBlockEx"), nullptr);
    void* block = nullptr;
    ASSERT_EQ(os::IoWMIOpenBlock(os::kSmbiosRawDataGuid, os::WMIGUID_QUERY, &block),
              STATUS_SUCCESS);
    EXPECT_EQ(os::wmi::OpenObjects(), 1u);
    uint32_t size = 0;
    // With no buffer and size 0 the query only reports its need: the offset of the data, eight
    // bytes of SMBIOS head and the seven table bytes.
    ASSERT_EQ(os::IoWMIQueryAllData(block, &size, nullptr), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(size, os::kWmiAllDataOffset + 8 + table.size());
    std::vector<uint8_t> buffer(size - 1);
    // The short query gets its own length variable, so size keeps the full need for the resize
    // that follows.
    uint32_t shortSize = size - 1;
    EXPECT_EQ(os::IoWMIQueryAllData(block, &shortSize, buffer.data()), STATUS_BUFFER_TOO_SMALL);
    buffer.resize(size);
    ASSERT_EQ(os::IoWMIQueryAllData(block, &size, buffer.data()), STATUS_SUCCESS);
    EXPECT_EQ(U32(buffer, os::kWmiAllDataOffsetAt), os::kWmiAllDataOffset);
    EXPECT_EQ(U32(buffer, os::kWmiAllDataLengthAt), 8 + table.size());
    // Taken after the resize, which may move the storage; a pointer from before it could dangle.
    const uint8_t* data = buffer.data() + os::kWmiAllDataOffset;
    EXPECT_EQ(data[1], 3);
    EXPECT_EQ(data[2], 2);
    // This inner length counts the table alone, 7, while the WMI data length above also covers the
    // eight-byte head, 15.
    EXPECT_EQ(U32(buffer, os::kWmiAllDataOffset + 4), table.size());
    EXPECT_EQ(std::vector<uint8_t>(data + 8, data + 8 + table.size()), table);
    os::ObDereferenceObject(block);
    EXPECT_EQ(os::wmi::OpenObjects(), 0u);
}

TEST_F(WmiStandIn, AbsentServiceClassOrAccessIsRefused) {
    // Starts non-null so that the check below proves a refused open clears the pointer.
    void* block = &gDevice;
    EXPECT_EQ(os::IoWMIOpenBlock(os::kSmbiosRawDataGuid, os::WMIGUID_QUERY, &block),
              os::STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(block, nullptr);
    // Even an empty table makes the class present, so the next refusal is about the access mask
    // and not about a missing class.
    os::wmi::SetRawSmbiosData(os::wmi::SmbiosData({}));
    EXPECT_EQ(os::IoWMIOpenBlock(os::kSmbiosRawDataGuid, 0, &block), STATUS_ACCESS_DENIED);
    os::Guid other = os::kSmbiosRawDataGuid;
    // Flipping one bit is enough to make a GUID that is certain to differ.
    other.Data1 ^= 1;
    EXPECT_EQ(os::IoWMIOpenBlock(other, os::WMIGUID_QUERY, &block), os::STATUS_WMI_GUID_NOT_FOUND);
    // The open that follows has a valid GUID and access, so its status can only come from this
    // scripted failure.
    os::wmi::FailNextOpen(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(os::IoWMIOpenBlock(os::kSmbiosRawDataGuid, os::WMIGUID_QUERY, &block),
              STATUS_INSUFFICIENT_RESOURCES);
    os::wmi::SetBlockOpenServiceAvailable(false);
    EXPECT_EQ(os::MmGetSystemRoutineAddress(u"IoWMIOpenBlock"), nullptr);
    EXPECT_EQ(os::wmi::OpenObjects(), 0u);
}

}  // namespace

// The firmware-table access: an absent table is not found, a short buffer
// learns the length it needs and gets nothing, a large enough one the table.
TEST(FirmwareTableStandIn, TablesComeBackWholeOrWithTheLengthTheyNeed) {
    os::fwtable::ScopedTables tables;
    const uint32_t id = os::AcpiTableId("FACP");
    // The first letter is the low byte: 'F' is 0x46 at the bottom and 'P' is 0x50 at the top.
    EXPECT_EQ(id, 0x50434146u);
    std::vector<uint8_t> buffer(300, 0xEE);
    // A start value other than 0 shows that the failed query really writes the length.
    uint32_t length = 99;
    EXPECT_EQ(os::QuerySystemFirmwareTable(os::FIRMWARE_TABLE_PROVIDER_ACPI, id, buffer, &length),
              os::STATUS_NOT_FOUND);
    EXPECT_EQ(length, 0u);
    const std::vector<uint8_t> table = os::fwtable::AcpiFacp(0x200000);
    os::fwtable::SetTable(os::FIRMWARE_TABLE_PROVIDER_ACPI, id, table);
    // Only 200 of the 300 bytes are offered for a table of 276. The length reports 276, and the
    // fill byte at the front shows that no partial table was copied.
    EXPECT_EQ(os::QuerySystemFirmwareTable(os::FIRMWARE_TABLE_PROVIDER_ACPI, id,
                                           std::span<uint8_t>(buffer.data(), 200), &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 276u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(os::QuerySystemFirmwareTable(os::FIRMWARE_TABLE_PROVIDER_ACPI, id, buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 276), table);
    // Same id under another provider: a table is found by provider and id together.
    EXPECT_EQ(os::QuerySystemFirmwareTable(os::FirmwareSignature("RSMB"), id, buffer, &length),
              os::STATUS_NOT_FOUND);
}
