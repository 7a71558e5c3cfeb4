// The configuration load: the table walk against the table's data file,
// edge values, derived operating values and the absolute-path reads.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "os/kernel/registry.h"
#include "os/kernel/trace.h"
#include "os/ndis/config.h"
#include "tests/support/config_fixture.h"
#include "qvo_paths.h"

namespace {

// One line of the data file. The numeric limits stay 0 for rows of type 2, which hold strings.
struct TsvRow {
    int index;
    std::string name;
    uint32_t type;
    uint32_t width;
    uint32_t def, min, max;
};

// A file that cannot be opened gives an empty list, which the caller's row count check then
// reports. A malformed number makes the conversion throw, which fails the test.
std::vector<TsvRow> LoadTsv() {
    std::ifstream in(std::string(QVO_TEST_DATA_DIR) + "/registry_defaults.tsv");
    std::vector<TsvRow> rows;
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        // Splitting on tabs yields no cell for an empty last column, so short rows are padded to
        // make the indexes up to 6 valid.
        f.resize(7);
        TsvRow r{std::stoi(f[0]), f[1], static_cast<uint32_t>(std::stoul(f[2])),
                 static_cast<uint32_t>(std::stoul(f[3])), 0, 0, 0};
        // String rows carry no numeric default or range, and converting an empty cell would throw.
        if (r.type != 2) {
            r.def = static_cast<uint32_t>(std::stoul(f[4]));
            r.min = static_cast<uint32_t>(std::stoul(f[5]));
            r.max = static_cast<uint32_t>(std::stoul(f[6]));
        }
        rows.push_back(r);
    }
    return rows;
}

// Keeps the low byte of each character, which is enough for the plain ASCII names in the table.
std::string Narrow(const char16_t* s) {
    std::string out;
    for (; *s != 0; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

// Returns the first row with that name. Value and the tests dereference the result directly, so a
// name passed here has to exist in the table.
const RegistryParameterEntry* Row(const std::string& name) {
    for (const auto& e : kRegistryParameterTable) {
        if (Narrow(e.Name) == name) return &e;
    }
    return nullptr;
}

// Target is a byte offset into the Registry structure and Size the field's width. Copying into a
// zeroed 32-bit value widens one- and two-byte fields on a little-endian machine. Rows of type 2
// must not be passed, since their values are kept in RegistryStrings.
uint32_t Field(const AdapterContext* adapter, const RegistryParameterEntry& e) {
    const auto* base = reinterpret_cast<const uint8_t*>(&adapter->Registry);
    uint32_t v = 0;
    std::memcpy(&v, base + e.Target, e.Size);
    return v;
}

class ConfigLoad : public ConfigFixture {
protected:
    void Set(const std::u16string& name, os::ConfigValue v) { Config().Set(name, std::move(v)); }
    // Checks after every load, failed ones included, that no configuration handle or registry key
    // is left open. The status is returned unsigned so that callers can compare it with 0u.
    uint32_t Load() {
        NTSTATUS status = NdisCommonInitNICReadRegParameters(adapter_);
        EXPECT_EQ(Config().OpenHandles(), 0u);
        EXPECT_EQ(os::Registry::OpenKeyCount(), 0u);
        return static_cast<uint32_t>(status);
    }
    uint32_t Value(const std::string& name) { return Field(adapter_, *Row(name)); }
};

// Acceptance: an empty configuration yields the default of every row as the
// table's data file gives it, and the derived values.
TEST_F(ConfigLoad, EmptyConfigurationYieldsEveryDefaultOfTheTableFile) {
    std::vector<TsvRow> tsv = LoadTsv();
    // The loop below uses one index for both lists, so different lengths must end the test here.
    ASSERT_EQ(tsv.size(), kRegistryParameterCount);
    ASSERT_EQ(Load(), 0u);

    // The value a field ends with is the default of the last row naming it.
    std::map<uint32_t, uint32_t> expected;
    for (size_t i = 0; i < tsv.size(); ++i) {
        const RegistryParameterEntry& e = kRegistryParameterTable[i];
        // Rows are matched by position, not looked up by name, because order matters: a later row
        // that shares a field overrides an earlier one.
        ASSERT_EQ(Narrow(e.Name), tsv[i].name) << "row " << tsv[i].index;
        ASSERT_EQ(e.ParameterType, tsv[i].type) << tsv[i].name;
        if (tsv[i].type == 2) continue;
        ASSERT_EQ(e.Size, tsv[i].width) << tsv[i].name;
        ASSERT_EQ(e.Minimum, tsv[i].min) << tsv[i].name;
        ASSERT_EQ(e.Maximum, tsv[i].max) << tsv[i].name;
        // Cuts the default to the field's width, for example to 0xFF for one byte. Four bytes are
        // treated apart because shifting a 32-bit value by 32 is undefined. Using the offset as
        // key lets the last row for a field win.
        expected[e.Target] = tsv[i].def & (e.Size == 4 ? 0xFFFFFFFFu : (1u << (8 * e.Size)) - 1);
    }
    // Two raw values the copy step rewrites: the wireless mode follows
    // CurrPhyMode (0 gives 13), and a fixed group-owner channel turns the
    // automatic Wi-Fi Direct band off.
    expected[Row("WirelessMode")->Target] = 13;
    expected[Row("AutoWfdBandEnable")->Target] = 0;
    for (const auto& e : kRegistryParameterTable) {
        if (e.ParameterType == 2) continue;
        // Rows sharing a field are all compared with the default of the last one, since that is
        // what the field holds after the load.
        EXPECT_EQ(Field(adapter_, e), expected[e.Target]) << Narrow(e.Name);
    }
    for (const RegistryString& s : adapter_->RegistryStrings) EXPECT_EQ(s.Length, 0u);

    EXPECT_EQ(adapter_->Registry.Radio, 7u);
    EXPECT_EQ(adapter_->Radio.Software, 1);
    EXPECT_EQ(adapter_->Radio.Hardware, 1);
    EXPECT_EQ(adapter_->Radio.Combined, 1);
    EXPECT_EQ(adapter_->ConfiguredCountryCode, 0x5553);
    EXPECT_EQ(adapter_->Defaults.CountryCode, 0x5553);
    EXPECT_EQ(adapter_->ConfiguredCustomerCode, '0');
    // The built-in text has 27 characters, so this length counts the terminator. A configured
    // description is counted without it, as the 64-character case in the edge value test shows.
    EXPECT_EQ(adapter_->VendorDescLength, 28);
    EXPECT_STREQ(adapter_->VendorDesc, "IEEE 802.11n Wireless Card.");
    // Thirteen characters and the terminator.
    EXPECT_EQ(adapter_->WpsDeviceNameLength, 14);
    EXPECT_STREQ(adapter_->WpsDeviceName, "Tarvin Client");
    EXPECT_EQ(adapter_->MacOverride, 0);
    EXPECT_EQ(std::u16string(adapter_->BtServiceName), kDefaultBtServiceName);
    // FWBin defaults to 1; without a readable image path the firmware stays
    // in the drivers directory.
    EXPECT_EQ(std::u16string(adapter_->FwDirectory), kDefaultFwDirectory);
    EXPECT_EQ(adapter_->Defaults.MultipleIRPCount, 5);
    EXPECT_EQ(adapter_->Defaults.MccQuotaUs[0], 120000u);
    // In units of 100 ns, 30,000,000 makes three seconds.
    EXPECT_EQ(adapter_->Defaults.StaBcnLostTime100ns, 30'000'000ull);
    EXPECT_EQ(adapter_->Defaults.TherAdm[0], 0xA0);
    EXPECT_EQ(adapter_->Defaults.TherAdm[1], 0x70);
    EXPECT_EQ(adapter_->Defaults.TherAdm[2], 0x60);
    EXPECT_EQ(adapter_->Defaults.WfdPhyMode, 2u);
    // The load writes the Bluetooth L0.5 trigger back as 0.
    EXPECT_EQ(os::Registry::GetDword(kBtL0p4Key, u"BTL0P4Trig"), 0u);
}

// Acceptance: each edge value falls back to the row's default.
TEST_F(ConfigLoad, EdgeValuesFallBackToTheDefault) {
    // The value is stored under name, and the field of row is then expected to hold stored.
    struct Case {
        std::u16string name;
        os::ConfigValue value;
        std::string row;
        uint32_t stored;
    };
    // Text may be decimal or hexadecimal: "200" gives 200 and "ABCD" gives 0xABCD. The last case
    // passes the range test as 300, which is 0x12C, and its one-byte field keeps 0x2C, which is
    // 44.
    const Case cases[] = {
        {u"SaeTO", os::ConfigValue::Int(19), "SaeTO", 200},                     // below minimum
        {u"TxopLimit", os::ConfigValue::Int(256), "TxopLimit", 254},            // above maximum
        {u"FragThresh", os::ConfigValue::Str(u"fast"), "FragThresh", 2346},     // wrong type
        {u"RoamScanPeriod", os::ConfigValue::Str(u"99999999999"), "RoamScanPeriod", 10},  // overlong
        {u"BACapability", os::ConfigValue::Str(u"0x1"), "BACapability", 0xB834040},  // hex below min
        {u"PsEnable", os::ConfigValue::Int(0), "PsEnable", 0},
        // In range: stored as read, from a number or from its text.
        {u"TxCnt", os::ConfigValue::Str(u"200"), "TxCnt", 200},
        {u"TransmitSetting", os::ConfigValue::Hex(0x1234), "TransmitSetting", 0x1234},
        {u"SoftAPForceMulticastRate", os::ConfigValue::Str(u"ABCD"), "SoftAPForceMulticastRate", 0xABCD},
        {u"PsEnable", os::ConfigValue::Int(100), "PsEnable", 100},
        // The range test sees 32 bits; the field keeps the low byte.
        {u"LastChannel", os::ConfigValue::Int(300), "LastChannel", 44},
    };
    for (const Case& c : cases) {
        // Removes the previous case's value, so that a fallback is really the default and not
        // something left over.
        Config().Clear();
        Set(c.name, c.value);
        ASSERT_EQ(Load(), 0u);
        EXPECT_EQ(Value(c.row), c.stored) << c.row;
    }

    // Strings: a value of the wrong type or longer than its slot is refused
    // whole, and what derives from it keeps its default.
    Config().Clear();
    // One character more than the 64 that the slot takes.
    Set(u"VendorDesc", os::ConfigValue::Str(std::u16string(65, u'v')));
    // The first 17 characters alone would be a valid address. The trailing dashes bring the text
    // to 33 characters, so the refusal comes from its length.
    Set(u"NetworkAddress", os::ConfigValue::Str(u"00-11-22-33-44-55" + std::u16string(16, u'-')));
    Set(u"WPSDevName", os::ConfigValue::Int(5));
    ASSERT_EQ(Load(), 0u);
    EXPECT_STREQ(adapter_->VendorDesc, "IEEE 802.11n Wireless Card.");
    EXPECT_EQ(adapter_->MacOverride, 0);
    EXPECT_STREQ(adapter_->WpsDeviceName, "Tarvin Client");
    // Length 0 shows that the long text was dropped as a whole, not cut to 64 characters.
    EXPECT_EQ(adapter_->RegistryStrings[RegStr_VendorDesc].Length, 0u);

    Config().Clear();
    // The longest description that still fits is taken over completely.
    Set(u"VendorDesc", os::ConfigValue::Str(std::u16string(64, u'v')));
    ASSERT_EQ(Load(), 0u);
    EXPECT_EQ(adapter_->VendorDescLength, 64);
}

TEST_F(ConfigLoad, LaterRowSharingAFieldWinsAndPhyModeFollowsCurrPhyMode) {
    // BssidRepositTime and ScanAgeOutTime fill the same field. Both are set, and the later row's
    // 500 replaces the 100.
    Set(u"BssidRepositTime", os::ConfigValue::Int(100));
    Set(u"ScanAgeOutTime", os::ConfigValue::Int(500));
    Set(u"CurrPhyMode", os::ConfigValue::Int(2));
    Set(u"WirelessMode", os::ConfigValue::Int(9));
    ASSERT_EQ(Load(), 0u);
    EXPECT_EQ(adapter_->Registry.BssidRepositTime, 500u);
    EXPECT_EQ(adapter_->Defaults.BssRepositAgeOutTime, 500u);
    // CurrPhyMode 2 gives wireless mode 6, and the directly configured 9 is overwritten.
    EXPECT_EQ(adapter_->Registry.WirelessMode, 6);
}

TEST_F(ConfigLoad, CountryCustomerCodeAndNetworkAddress) {
    struct Country {
        std::u16string text;
        uint16_t code;
    };
    // Letters are raised to upper case and the first one goes into the low byte, so "jp" becomes
    // 0x504A. A digit in second place or a missing second letter leaves the default 0x5553.
    for (const Country& c : {Country{u"jp", 'J' | 'P' << 8}, Country{u"J1", 0x5553},
                             Country{u"D", 0x5553}}) {
        Config().Clear();
        Set(u"CountryRegionString", os::ConfigValue::Str(c.text));
        Set(u"CSSCode", os::ConfigValue::Str(u"b7"));
        ASSERT_EQ(Load(), 0u);
        EXPECT_EQ(adapter_->Defaults.CountryCode, c.code);
        // The customer code is the first character of the text in upper case, so "b7" gives 'B'.
        EXPECT_EQ(adapter_->Defaults.CustomerCode, 'B');
    }

    struct Address {
        std::u16string text;
        bool taken;
        uint8_t bytes[6];
    };
    // Dashes are skipped and hexadecimal digits counted. Twelve digits make an address and a
    // thirteenth is ignored, while ten or fourteen are refused. The lowest bit of the first byte
    // marks a group address, which a station cannot use as its own.
    const Address addresses[] = {
        {u"00-11-22-33-44-55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {u"0011223344556", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},  // 13 digits
        {u"00112233445566", false, {}},                                  // 14 digits
        {u"00-11-22-33-44", false, {}},                                  // 10 digits
        {u"01-11-22-33-44-55", false, {}},                               // group address
        {u"000000000000", false, {}},                                    // zero address
    };
    for (const Address& a : addresses) {
        Config().Clear();
        // The adapter is shared by all cases, so the override and the address are cleared to keep
        // an accepted address from showing up in the next case.
        adapter_->MacOverride = 0;
        std::memset(adapter_->CurrentAddress, 0, 6);
        Set(u"NetworkAddress", os::ConfigValue::Str(a.text));
        ASSERT_EQ(Load(), 0u);
        EXPECT_EQ(adapter_->MacOverride, a.taken ? 1 : 0);
        // Refused addresses have no expected bytes, so the flag is the whole check for them.
        if (a.taken) {
            EXPECT_EQ(std::memcmp(adapter_->CurrentAddress, a.bytes, 6), 0);
        }
    }
}

TEST_F(ConfigLoad, BluetoothServiceNameMustBeAPlainKeyName) {
    struct Case {
        std::u16string name;
        std::u16string kept;
    };
    // A backslash separates keys in a registry path, so a name containing one does not denote a
    // single key. Spaces are refused as well. The last two entries mark the length limit: 65
    // characters fall back to the default and 64 are kept.
    const Case cases[] = {
        {u"OtherBt_Filter2", u"OtherBt_Filter2"},
        {u"..\\..\\Control\\Lsa", kDefaultBtServiceName},
        {u"Bt\\Parameters", kDefaultBtServiceName},
        {u"has space", kDefaultBtServiceName},
        {std::u16string(65, u'a'), kDefaultBtServiceName},
        {std::u16string(64, u'a'), std::u16string(64, u'a')},
    };
    for (const Case& c : cases) {
        Config().Clear();
        Set(u"BT_ServiceName", os::ConfigValue::Str(c.name));
        ASSERT_EQ(Load(), 0u);
        EXPECT_EQ(std::u16string(adapter_->BtServiceName), c.kept);
    }
}

TEST_F(ConfigLoad, WepKeysAreNeverTraced) {
    // The capture has to exist before the load so that it sees the lines written while the values
    // are read.
    os::TraceCapture capture;
    Set(u"WEPKey1", os::ConfigValue::Str(u"SecretKeyOne"));
    Set(u"WEPKey4", os::ConfigValue::Str(u"SecretKeyFour"));
    Set(u"VendorDesc", os::ConfigValue::Str(u"VisibleVendor"));
    ASSERT_EQ(Load(), 0u);
    // Shows that the 12-character key was really read and stored. Without this, a refused value
    // would also leave the trace free of it.
    EXPECT_EQ(adapter_->RegistryStrings[RegStr_WEPKey1].Length, 12u);
    // Proves that string values do reach the trace, so the missing keys are left out on purpose.
    // "SecretKey" is the common start of both key texts, so one search covers both.
    EXPECT_TRUE(capture.Contains("VisibleVendor"));
    EXPECT_FALSE(capture.Contains("SecretKey"));
}

TEST_F(ConfigLoad, AbsolutePathValuesAndTheFirmwareDirectory) {
    const std::u16string service = os::wdi::kDriverRegistryPath;
    os::Registry::SetDword(kFwLogAutologgerKey, u"FWToHost", 1);
    os::Registry::SetDword(kBtL0p4Key, u"BTL0P4Trig", 5);
    // The suffix makes the stored text longer than the constant, so the match has to work on the
    // beginning of the BIOS version.
    os::Registry::SetString(kBiosKey, u"BIOSVersion", std::u16string(kBatteryQuirkBiosPrefix) + u"-1.2");
    // Set in the service's own Parameters key, not in the configuration object that Set fills.
    os::Registry::SetDword(service + u"\\Parameters", u"FWBin", 0);
    ASSERT_EQ(Load(), 0u);
    EXPECT_EQ(adapter_->FwLogToHostSwitch, 1u);
    EXPECT_EQ(adapter_->BtL0p4Trigger, 5u);
    // The trigger is consumed by the load: the adapter holds the 5 that was read, while the stored
    // value is back at 0.
    EXPECT_EQ(os::Registry::GetDword(kBtL0p4Key, u"BTL0P4Trig"), 0u);
    EXPECT_EQ(adapter_->Registry.BatteryLifeImprove, 0);
    EXPECT_EQ(adapter_->Registry.FWBin, 0u);
    EXPECT_EQ(std::u16string(adapter_->FwDirectory), kDefaultFwDirectory);

    // With FWBin 1 the directory comes from the service's image path, but
    // only when that lies in the drivers directory.
    struct Case {
        std::u16string imagePath;
        std::u16string directory;
    };
    // The directory is the image path up to its last backslash. The drivers directory is
    // recognised in any letter case, and the result keeps the case of the path. A path with ".."
    // is refused even though it begins in the right place, and a bare file name has no directory
    // to take.
    const Case cases[] = {
        {u"\\SystemRoot\\System32\\drivers\\qvowlex.sys", kDefaultFwDirectory},
        {u"\\SystemRoot\\System32\\DRIVERS\\qvo\\qvowlex.sys", u"\\SystemRoot\\System32\\DRIVERS\\qvo"},
        {u"\\??\\C:\\Users\\Public\\qvowlex.sys", kDefaultFwDirectory},
        {u"\\SystemRoot\\System32\\drivers\\..\\..\\Temp\\qvowlex.sys", kDefaultFwDirectory},
        {u"qvowlex.sys", kDefaultFwDirectory},
    };
    for (const Case& c : cases) {
        // The reset also removes the FWBin value of 0 set above, so its default of 1 applies and
        // the image path is used.
        os::Registry::Reset();
        // Emptied so that an expected default must have been written by this load and not by the
        // one before.
        adapter_->FwDirectory[0] = 0;
        os::Registry::SetString(service, u"ImagePath", c.imagePath);
        // Cutting the service path at its last backslash and appending another name gives a
        // sibling service key. The Bluetooth firmware directory comes from there and must be the
        // same whatever the first image path holds.
        os::Registry::SetString(service.substr(0, service.rfind(u'\\')) + u"\\QVOBTFilterx64",
                                u"ImagePath", u"\\SystemRoot\\System32\\drivers\\bt\\filter.sys");
        ASSERT_EQ(Load(), 0u);
        EXPECT_EQ(std::u16string(adapter_->FwDirectory), c.directory);
        EXPECT_EQ(std::u16string(adapter_->BtFwDirectory), u"\\SystemRoot\\System32\\drivers\\bt");
    }
}

TEST_F(ConfigLoad, FailedConfigurationOpenReturnsItsStatusAndReadsNothing) {
    // A readable value is provided, so that the 0 found in TxCnt afterwards shows that the table
    // walk did not run.
    Set(u"TxCnt", os::ConfigValue::Int(5));
    Config().FailNextOpen(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Load(), static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(adapter_->Registry.TxCnt, 0);
    // Even the write that puts the Bluetooth trigger back to 0 is left out when the open fails.
    EXPECT_TRUE(os::Registry::Writes().empty());
}

TEST_F(ConfigLoad, RegistryReadWhoseSecondQueryFailsReturnsTheFailure) {
    const std::u16string key = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\t";
    os::Registry::SetDword(key, u"Value", 0x1234);
    // A marker value: if it is still there after a failed read, the output was not touched.
    uint32_t out = 0xAAAA;
    os::Registry::FailNthQuery(u"Value", 2, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(GetHostRegistryValue(key.c_str(), u"Value", &out, 4), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(out, 0xAAAAu);
    // Starts at a value other than 0 to show that a failed read resets the length.
    uint32_t length = 99;
    os::Registry::FailNthQuery(u"Value", 2, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(GetRegistryValueCommon(u"Value", &length, &out, 4, key.c_str()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(length, 0u);
    // The first query's failure, a missing key and a missing output also fail.
    os::Registry::FailNthQuery(u"Value", 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(GetHostRegistryValue(key.c_str(), u"Value", &out, 4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(GetHostRegistryValue(u"\\Registry\\Machine\\None", u"Value", &out, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(GetRegistryValueCommon(u"Value", nullptr, &out, 4, key.c_str()), STATUS_UNSUCCESSFUL);
    // The same read succeeds once the injected failures are used up, which shows that the key and
    // value were good all along.
    EXPECT_EQ(GetHostRegistryValue(key.c_str(), u"Value", &out, 4), STATUS_SUCCESS);
    EXPECT_EQ(out, 0x1234u);
    // The failed reads above must have closed their keys as well.
    EXPECT_EQ(os::Registry::OpenKeyCount(), 0u);
}

// The hardware layer's read: a value longer than the caller's buffer is cut
// at the buffer's end, never written past it, and its whole length is
// reported; a failed data read is a failure, not a success with nothing.
TEST_F(ConfigLoad, HalRegistryReadCutsALongValueAndFailsAFailedDataRead_Departure) {
    const std::u16string key = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\h";
    os::Registry::SetString(key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\x.sys");
    // Nine characters, of which the call is told about eight. The last one keeps its '#' and
    // reveals a write beyond the given size.
    char16_t out[9];
    std::fill(std::begin(out), std::end(out), u'#');
    uint32_t length = 0;
    ASSERT_EQ(HalReadRegistryValue(u"ImagePath", &length, out, 8 * sizeof(char16_t), key.c_str()),
              STATUS_SUCCESS);
    // Lengths are in bytes: the buffer offers 16, and the reported length is that of the whole
    // stored value.
    EXPECT_GT(length, 8 * sizeof(char16_t));
    // The cut text fills all eight characters, so no terminator follows it and the comparison
    // needs an explicit length.
    EXPECT_EQ(std::u16string(out, 8), u"\\SystemR");
    EXPECT_EQ(out[8], u'#');

    os::Registry::FailNthQuery(u"ImagePath", 2, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(HalReadRegistryValue(u"ImagePath", &length, out, sizeof out, key.c_str()),
              STATUS_INSUFFICIENT_RESOURCES);
    // The length left by the successful read above must not survive the failure.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(os::Registry::OpenKeyCount(), 0u);
}

// The time picks an entry by its remainder, so fixed times make the choice predictable. The last
// argument, 9, is the configured channel and the answer when the list offers nothing suitable.
TEST(ApChannelChoice, PicksFromTheListAndNeverDividesByZero) {
    std::vector<uint8_t> full;
    for (uint8_t c = 1; c <= 13; ++c) full.push_back(c);
    for (uint8_t c : {36, 40, 44, 48, 149, 153, 157, 161, 165}) full.push_back(c);
    const std::vector<uint8_t> only24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<uint8_t> short24 = {3, 4, 5};
    const std::vector<uint8_t> only5 = {36, 40, 44};
    struct Case {
        const std::vector<uint8_t>* list;
        uint8_t mode;
        uint64_t time;
        uint8_t expected;
    };
    const std::vector<uint8_t> empty;
    // In mode 0 the full list offers 1, 6 and 11, so time 5 leaves remainder 2 and gives 11. In
    // mode 2 its nine 5 GHz channels are used: time 10 gives the second, 40, and time 9 starts
    // again at 36. A list with none of 1, 6 and 11 is used as it is, so time 4 on 3, 4, 5 gives 4.
    const Case cases[] = {
        {&full, 0, 0, 1},   {&full, 0, 1, 6},       {&full, 0, 2, 11}, {&full, 0, 5, 11},
        {&full, 2, 0, 36},  {&full, 2, 10, 40}, {&full, 2, 9, 36}, {&short24, 0, 4, 4},
        {&only5, 0, 7, 36}, {&only24, 2, 7, 9},   // no 5 GHz entry: the configured channel
        {&empty, 0, 3, 9},  {&empty, 2, 3, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NdisCommonInitChooseApChannel(*c.list, c.mode, c.time, 9), c.expected)
            << "mode " << int(c.mode) << " time " << c.time;
    }
}

TEST_F(ConfigLoad, MacAddressesOfPortsAndTheFallbackAddress) {
    const uint8_t base[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(adapter_->CurrentAddress, base, 6);
    uint8_t out[6];
    Ndis6CommonGetNewMacAddress(adapter_, 3, 2, out);
    // Compared with the base, the first byte gains 0x02, the bit for a locally administered
    // address, and the last two bytes each grow by 0x20. Port 0 keeps the base address unchanged.
    const uint8_t port2[6] = {0x02, 0x11, 0x22, 0x33, 0x64, 0x75};
    EXPECT_EQ(std::memcmp(out, port2, 6), 0);
    Ndis6CommonGetNewMacAddress(adapter_, 3, 0, out);
    EXPECT_EQ(std::memcmp(out, base, 6), 0);

    // With no override and an all-zero permanent address, the check has to make up an address. The
    // test fixes its first three bytes and leaves the others open.
    adapter_->MacOverride = 0;
    std::memset(adapter_->PermanentAddress, 0, 6);
    EXPECT_EQ(NdisCommonInitCheckMacAddress(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(adapter_->PermanentAddress, kFallbackOui, 3), 0);
    // The current address still held the base from above, so it must have been replaced together
    // with the permanent one.
    EXPECT_EQ(std::memcmp(adapter_->CurrentAddress, adapter_->PermanentAddress, 6), 0);
}

TEST_F(ConfigLoad, SupportedPhyTypesAreCopiedUpToTheCapacity) {
    // The first element is the number of entries and the entries start at index 2, so this list
    // holds 5, 4 and 6.
    uint32_t* list = adapter_->SupportedPhyTypeList;
    list[0] = 3;
    list[2] = 5;
    list[3] = 4;
    list[4] = 6;
    uint32_t out[5] = {};
    // With room for two of three entries the call copies what fits. The output then starts with
    // the number copied, 2, and the total, 3, so a caller can see how much room it needs.
    EXPECT_EQ(Ndis6CommonQuerySupportedPhyTypes(adapter_, 2, out), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 3u);
    EXPECT_EQ(out[3], 4u);
    // Room for exactly three entries is enough, and the third lands at index 4.
    EXPECT_EQ(Ndis6CommonQuerySupportedPhyTypes(adapter_, 3, out), STATUS_SUCCESS);
    EXPECT_EQ(out[4], 6u);
    EXPECT_EQ(Ndis6CommonQuerySupportedPhyTypes(adapter_, 4, out), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
