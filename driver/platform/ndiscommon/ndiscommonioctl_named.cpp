// Named settings by private request: a vendor tool sets or reads a
// run-time setting by its name in the adapter's configuration table.
//
// A set value goes through the same range the configuration table gives the
// value at load: a tool cannot put in what the configuration would refuse
// (a channel of 0 or 255, a time that overflows once turned into
// microseconds).
#include "driver/platform/ndiscommon/ndiscommonioctl_named.h"

#include <cstring>
#include <string_view>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit_regtable.h"

namespace {

// One record is a 32-bit value in bytes 0 to 3 and the name in bytes 4 to 55, so 4 + 52 = 56
// bytes. Set reads the value from the front, and get writes its answer to the same place.
constexpr uint32_t kNamedRecord = 56;
constexpr size_t kNameAt = 4;
constexpr size_t kNameLength = 52;
constexpr uint32_t kStbcRxOff = 0x20;

// The kind decides which copies a set writes and how a get builds its answer. The two handlers
// switch on it separately, so a new kind has to be dealt with in both.
enum class Kind : uint8_t {
    Setting,        // the setting alone
    WithCopy,       // the setting and its working copy
    WithPort1,      // the setting, its working copy and port 1's copy
    WfdGoChannel,   // as WithPort1, and the group-owner channel pair of ports 0 and 1
    Accepted,       // taken and dropped
    StbcRx,         // 0 turns receive STBC off
    MccSta,         // the setting; the working copy in microseconds; the station port's copy
    MccGo,          // the same for the group-owner port
    MccGc,          // the same for the Wi-Fi Direct client port
    WorkingOnly,    // the working copy alone
    ReadOnly,       // a run-time value, read only
};

// The name serves twice: Match compares the request with it, and ConfigRow looks up the
// configuration row under the same spelling. The entry's position in kNames is also the index into
// NamedWorking and NamedPort1, so moving an entry moves its slots in both arrays.
struct Named {
    const char* name;
    Kind kind;
    bool settable;
    bool readable;
};

// Both requests' names in matching order: the first known name the
// request's name begins with wins.
constexpr Named kNames[] = {
    {"TxopLimit", Kind::Setting, true, true},
    {"Config_11AC", Kind::Setting, true, true},
    {"AMPDURx", Kind::WithCopy, true, false},
    {"AMPDUTx", Kind::WithCopy, true, false},
    {"AMSDURx", Kind::WithCopy, true, true},
    {"AMSDUTx", Kind::WithCopy, true, true},
    {"Hlk_feature_optional", Kind::Setting, true, true},
    {"MaxTxProcess", Kind::Accepted, true, true},
    {"BlockEAPStart", Kind::Setting, true, true},
    {"fgCertSCV", Kind::Setting, true, true},
    {"fgDoCertsEn", Kind::Setting, true, true},
    {"fgCertMBO", Kind::Setting, true, true},
    {"fgCertAX_5731", Kind::Setting, true, true},
    {"CertReg", Kind::Setting, true, true},
    {"WfdGOOperatingChannel", Kind::WfdGoChannel, true, true},
    {"WfdListenChannel", Kind::WithPort1, true, true},
    {"APSDCapable", Kind::WithPort1, true, true},
    {"APSDAC_BE", Kind::WithPort1, true, true},
    {"APSDAC_BK", Kind::WithPort1, true, true},
    {"APSDAC_VI", Kind::WithPort1, true, true},
    {"APSDAC_VO", Kind::WithPort1, true, true},
    {"STBCRx", Kind::StbcRx, true, true},
    {"MccStaQuotaTimeInUs", Kind::MccSta, true, true},
    {"MccP2pGOQuotaTimeInUs", Kind::MccGo, true, true},
    {"MccStaTimeGOVHTSTALT", Kind::MccSta, true, true},
    {"MccStaTimeGOVHTSTAHT", Kind::MccSta, true, true},
    {"MccStaTimeGOVHTSTAVHT", Kind::MccSta, true, true},
    {"MccStaTimeGOHTSTALT", Kind::MccSta, true, true},
    {"MccStaTimeGOHTSTAHT", Kind::MccSta, true, true},
    {"MccStaTimeGOHTSTAVHT", Kind::MccSta, true, true},
    {"MccStaTimeGOLTSTALT", Kind::MccSta, true, true},
    {"MccStaTimeGOLTSTAHT", Kind::MccSta, true, true},
    {"MccStaTimeGOLTSTAVHT", Kind::MccSta, true, true},
    {"MccStaTimeGCLTSTALT", Kind::MccSta, true, true},
    {"MccStaTimeGCLTSTAHT", Kind::MccSta, true, true},
    {"MccStaTimeGCLTSTAVHT", Kind::MccSta, true, true},
    {"MccStaTimeGCHTSTALT", Kind::MccSta, true, true},
    {"MccStaTimeGCHTSTAHT", Kind::MccSta, true, true},
    {"MccStaTimeGCHTSTAVHT", Kind::MccSta, true, true},
    {"MccStaTimeNoGOclient", Kind::MccSta, true, true},
    {"MccGOTimeGOVHTSTALT", Kind::MccGo, true, true},
    {"MccGOTimeGOVHTSTAHT", Kind::MccGo, true, true},
    {"MccGOTimeGOVHTSTAVHT", Kind::MccGo, true, true},
    {"MccGOTimeGOHTSTALT", Kind::MccGo, true, true},
    {"MccGOTimeGOHTSTAHT", Kind::MccGo, true, true},
    {"MccGOTimeGOHTSTAVHT", Kind::MccGo, true, true},
    {"MccGOTimeGOLTSTALT", Kind::MccGo, true, true},
    {"MccGOTimeGOLTSTAHT", Kind::MccGo, true, true},
    {"MccGCTimeGCLTSTALT", Kind::MccGc, true, true},
    {"MccGCTimeGCLTSTAHT", Kind::MccGc, true, true},
    {"MccGCTimeGCLTSTAVHT", Kind::MccGc, true, true},
    {"MccGCTimeGCHTSTALT", Kind::MccGc, true, true},
    {"MccGCTimeGCHTSTAHT", Kind::MccGc, true, true},
    {"MccGCTimeGCHTSTAVHT", Kind::MccGc, true, true},
    {"MccGOTimeGOLTSTAVHT", Kind::MccGo, true, true},
    {"MccGOTimeNoGOclient", Kind::MccGo, true, true},
    {"MccStaLTputThreshold", Kind::Setting, true, true},
    {"MccStaHTputThreshold", Kind::Setting, true, true},
    {"MccGOLTputThreshold", Kind::Setting, true, true},
    {"MccGOHTputThreshold", Kind::Setting, true, true},
    {"MccGCLTputThreshold", Kind::Setting, true, true},
    {"MccNoGoClientStaTputThreshold", Kind::Setting, true, true},
    {"rtpdstport", Kind::WorkingOnly, true, false},
    {"MccCurrSTAStayTime", Kind::ReadOnly, false, true},
    {"MccCurrGOStayTime", Kind::ReadOnly, false, true},
    {"MccCurrGCStayTime", Kind::ReadOnly, false, true},
    {"MccCurrScenario", Kind::ReadOnly, false, true},
    {"MccCurrMiraMode", Kind::ReadOnly, false, true},
    {"MccCurrStaTputKbps", Kind::ReadOnly, false, true},
    {"MccCurrGOTputKbps", Kind::ReadOnly, false, true},
    {"MccCurrGCTputKbps", Kind::ReadOnly, false, true},
    {"MiracastReorderTimer", Kind::ReadOnly, false, true},
    {"StaConnectChannel", Kind::ReadOnly, false, true},
    {"StaConnectCentraChannel", Kind::ReadOnly, false, true},
    {"StaConnectBandWidth", Kind::ReadOnly, false, true},
    {"StaConnectBand", Kind::ReadOnly, false, true},
    {"BiosSarMode", Kind::ReadOnly, false, true},
};
// NamedWorking and NamedPort1 are sized by this constant and indexed by position in kNames. A name
// added to the table without raising the constant stops the build here instead of indexing past
// both arrays.
static_assert(std::size(kNames) == NAMED_SETTING_COUNT);

constexpr uint32_t kPortTypeStation = 1;
constexpr uint32_t kPortTypeGo = 4;
constexpr uint32_t kPortTypeGc = 5;

// The request's name: at most its 52 bytes, up to a terminator.
std::string_view RequestName(const uint8_t* buffer) {
    // The field needs no terminator: a name that fills all 52 bytes gives a view of length 52. The
    // view points into the request buffer and copies nothing. It stays intact while the answer is
    // written, because that covers only bytes 0 to 3.
    const char* name = reinterpret_cast<const char*>(buffer + kNameAt);
    size_t n = 0;
    while (n < kNameLength && name[n] != '\0') ++n;
    return {name, n};
}

// Returns the position in kNames, or -1. Names the request's direction does not allow are passed
// over as if absent, so a get of AMPDURx or a set of MccCurrScenario finds nothing.
int Match(std::string_view request, bool set) {
    for (size_t i = 0; i < std::size(kNames); ++i) {
        const Named& k = kNames[i];
        if (set ? !k.settable : !k.readable) continue;
        const std::string_view known(k.name);
        // This is a case-sensitive prefix test, so a request for "CertReg1" finds CertReg. Where
        // one known name begins another, the longer must come first in the table:
        // StaConnectBandWidth stands before StaConnectBand, otherwise a request for the width
        // would be answered with the band. An empty request name matches nothing.
        if (request.size() >= known.size() && request.substr(0, known.size()) == known) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Unlike Match, this needs the whole name to be equal. The callers pass the table's spelling and
// not the request's, so extra characters after a matched name do not spoil the lookup. The result
// is null when the configuration table has no such row.
const RegistryParameterEntry* ConfigRow(const char* name) {
    const std::string_view wanted(name);
    for (const RegistryParameterEntry& row : kRegistryParameterTable) {
        size_t n = 0;
        while (row.Name[n] != 0 && n < wanted.size() && row.Name[n] == wanted[n]) ++n;
        if (n == wanted.size() && row.Name[n] == 0) return &row;
    }
    return nullptr;
}

// Target is a byte offset into adapter->Registry and Size the width of the field. Starting from 0
// leaves the upper bytes clear for a narrow field, so a one-byte 5 reads as 5. No more than 4
// bytes are copied, whatever the row's size.
uint32_t ReadSetting(const AdapterContext* adapter, const RegistryParameterEntry& row) {
    const auto* base = reinterpret_cast<const uint8_t*>(&adapter->Registry);
    uint32_t v = 0;
    std::memcpy(&v, base + row.Target, row.Size <= 4 ? row.Size : 4);
    return v;
}

// Stores only as many bytes as the field is wide, so a value too big for the field would lose its
// upper bytes. The range check in FuncSetNamedSetting has to come before this call.
void WriteSetting(AdapterContext* adapter, const RegistryParameterEntry& row, uint32_t value) {
    auto* base = reinterpret_cast<uint8_t*>(&adapter->Registry);
    std::memcpy(base + row.Target, &value, row.Size <= 4 ? row.Size : 4);
}

// Both requests need ports 0 and 1 to exist, whichever name is asked for. On failure this fills in
// the sizes itself, and the caller only returns the status.
bool BothPorts(AdapterContext* adapter, uint32_t* written, uint32_t* needed) {
    if (adapter->Ports[0] != nullptr && adapter->Ports[1] != nullptr) return true;
    *written = 0;
    *needed = kNamedRecord;
    return false;
}

uint32_t ReadOnlyValue(AdapterContext* adapter, std::string_view name) {
    // Port 0 is used without a null check, because FuncGetNamedSetting has already passed
    // BothPorts. The name is the table's own spelling, so plain equality is enough below.
    PortContext* port = adapter->Ports[0];
    if (name == "MccCurrSTAStayTime") return adapter->MccCurrSTAStayTime;
    if (name == "MccCurrGOStayTime") return adapter->MccCurrGOStayTime;
    if (name == "MccCurrGCStayTime") return adapter->MccCurrGCStayTime;
    if (name == "MccCurrMiraMode") return adapter->MiracastMode;
    if (name == "StaConnectChannel") return port->Channel;
    if (name == "StaConnectCentraChannel") return port->PortCentralChannel;
    if (name == "StaConnectBandWidth") return port->OperatingBw;
    if (name == "StaConnectBand") return port->Band;
    if (name == "BiosSarMode") return adapter->SarTables.SarState;
    // The scheduler's scenario, throughput and reorder values: no
    // multi-channel scheduler runs, so each reads 0.
    return 0;
}

}  // namespace

// Checks size and ports, finds the name, deals with the kinds that need no configuration row, then
// checks the range, stores the setting and refreshes its copies. Nothing is stored before the
// range check has passed, so a refused value leaves the setting and its copies as they were.
QVO_PRIVATE_HANDLER(FuncSetNamedSetting) {
    (void)irp;
    if (!PrivateFixedSize(length, kNamedRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (!BothPorts(adapter, written, needed)) return STATUS_INVALID_PARAMETER;
    const std::string_view name = RequestName(buffer);
    const int index = Match(name, true);
    if (index < 0) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "named setting %.*s unknown",
                 static_cast<int>(name.size()), name.data());
        // An unknown name is logged and answered with success, with no setting changed. The status
        // alone does not tell the tool whether the name was known.
        return STATUS_SUCCESS;
    }
    const Named& k = kNames[index];
    uint32_t value = 0;
    std::memcpy(&value, buffer, sizeof(value));
    if (k.kind == Kind::Accepted) return STATUS_SUCCESS;
    if (k.kind == Kind::StbcRx) {
        // Only 0 acts, by raising the override bit. Any other value leaves the bit as it is.
        if (value == 0) adapter->NamedCapOverride |= kStbcRxOff;
        return STATUS_SUCCESS;
    }
    if (k.kind == Kind::WorkingOnly) {
        adapter->NamedWorking[index] = value;
        return STATUS_SUCCESS;
    }
    const RegistryParameterEntry* row = ConfigRow(k.name);
    if (row == nullptr) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "named setting %s has no configuration row", k.name);
        return STATUS_SUCCESS;
    }
    if (value < row->Minimum || value > row->Maximum) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "named setting %s: %u outside %u..%u", k.name, value,
                 row->Minimum, row->Maximum);
        *written = 0;
        return STATUS_INVALID_PARAMETER;
    }
    WriteSetting(adapter, *row, value);
    // The working copy takes the setting as stored (its width).
    const uint32_t stored = ReadSetting(adapter, *row);
    // Kinds with more than the plain setting now bring their run-time copies into line with it.
    // The slots are chosen by the name's index in kNames.
    switch (k.kind) {
        case Kind::WithCopy:
            adapter->NamedWorking[index] = stored;
            break;
        case Kind::WfdGoChannel:
            // Both entries of the pair take the same channel for port 0 and for port 1: a value of
            // 36 makes all four bytes 36. The case then falls through, so the working copy and
            // port 1's copy are written as well.
            adapter->GoOperatingChannelPair[0][0] = adapter->GoOperatingChannelPair[0][1] =
                static_cast<uint8_t>(value);
            adapter->GoOperatingChannelPair[1][0] = adapter->GoOperatingChannelPair[1][1] =
                static_cast<uint8_t>(value);
            [[fallthrough]];
        case Kind::WithPort1:
            adapter->NamedWorking[index] = stored;
            adapter->NamedPort1[index] = stored;
            break;
        case Kind::MccSta:
        case Kind::MccGo:
        case Kind::MccGc: {
            // The copies hold 1000 times the setting, so 20 is kept as 20000. The product is 32
            // bits wide and would wrap from 4294968 upwards; the row's Maximum, checked before the
            // store, is what bounds it.
            adapter->NamedWorking[index] = stored * 1000;
            const uint32_t type = k.kind == Kind::MccSta  ? kPortTypeStation
                                  : k.kind == Kind::MccGo ? kPortTypeGo
                                                          : kPortTypeGc;
            // The port's copy changes only while a port of that role exists. Otherwise the slot
            // keeps its earlier value, while the setting and the working copy are already updated.
            if (GetPortByType(adapter, type) != nullptr) {
                adapter->NamedPort1[index] = stored * 1000;
            } else {
                DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "%s: no port of type %u", k.name, type);
            }
            break;
        }
        // Setting ends here, since the stored value is all it has.
        default:
            break;
    }
    return STATUS_SUCCESS;
}

// Finds the name as the set request does, but among the readable names, and writes the answer over
// the record's first four bytes. For an unknown name the buffer goes back as it came, still
// holding whatever value the tool put there.
QVO_PRIVATE_HANDLER(FuncGetNamedSetting) {
    (void)irp;
    if (!PrivateFixedSize(length, kNamedRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (!BothPorts(adapter, written, needed)) return STATUS_INVALID_PARAMETER;
    const std::string_view name = RequestName(buffer);
    const int index = Match(name, false);
    if (index < 0) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "named setting %.*s unknown",
                 static_cast<int>(name.size()), name.data());
        return STATUS_SUCCESS;
    }
    const Named& k = kNames[index];
    uint32_t answer = 0;
    switch (k.kind) {
        case Kind::Accepted:
            return STATUS_SUCCESS;
        case Kind::StbcRx:
            // The answer reports the off bit itself, so it reads 1 after a set of 0.
            answer = (adapter->NamedCapOverride & kStbcRxOff) != 0 ? 1 : 0;
            break;
        case Kind::ReadOnly:
            answer = ReadOnlyValue(adapter, k.name);
            break;
        default: {
            const RegistryParameterEntry* row = ConfigRow(k.name);
            // A name without a configuration row reads as 0 and is not refused.
            const uint32_t setting = row != nullptr ? ReadSetting(adapter, *row) : 0;
            if (k.kind == Kind::WithCopy) {
                // Packs two values into one word, the setting in the low byte and the working copy
                // above it: 1 and 1 read as 257. The parts separate cleanly only while the setting
                // is below 256.
                answer = adapter->NamedWorking[index] * 256 + setting;
            } else if (k.kind == Kind::WithPort1 &&
                       std::string_view(k.name) != "WfdListenChannel") {
                // Three values share the word: port 1's copy from bit 16, the working copy from
                // bit 8 and the setting below. With all three at 1 the answer is 65793, or
                // 0x10101.
                answer = adapter->NamedPort1[index] * 65536 + adapter->NamedWorking[index] * 256 +
                         setting;
            } else if (k.kind == Kind::WithPort1 || k.kind == Kind::WfdGoChannel) {
                // The two channel names leave the setting out and put the working copy in the low
                // half. Channel 36 in both copies reads as 36 * 65536 + 36 = 2359332.
                answer = adapter->NamedPort1[index] * 65536 + adapter->NamedWorking[index];
            } else {
                // The multi-channel times also end here and give the setting as configured, not
                // the copy multiplied by 1000: a time set as 20 reads back as 20.
                answer = setting;
            }
            break;
        }
    }
    std::memcpy(buffer, &answer, sizeof(answer));
    return STATUS_SUCCESS;
}
