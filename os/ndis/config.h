// The adapter's NDIS configuration: one in-memory store of named, typed
// values per miniport adapter handle, read and written through the NDIS
// configuration calls. Tests and qvosim fill a store before the adapter
// opens and read back what the driver wrote.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/ndis/ndis.h"

enum NDIS_PARAMETER_TYPE : uint32_t {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
};

// Counted wide string; lengths in bytes.
struct NDIS_STRING {
    uint16_t Length = 0;
    uint16_t MaximumLength = 0;
    const char16_t* Buffer = nullptr;
};

struct NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType = NdisParameterInteger;
    uint32_t IntegerData = 0;
    NDIS_STRING StringData{};
};

inline constexpr uint8_t NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT = 0xA9;
inline constexpr uint8_t NDIS_CONFIGURATION_OBJECT_REVISION_1 = 1;

struct NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header{};
    NDIS_HANDLE NdisHandle = nullptr;
    uint32_t Flags = 0;
};

// Opens the store of object->NdisHandle. The header must carry the
// configuration-object type and revision 1.
NDIS_STATUS NdisOpenConfigurationEx(const NDIS_CONFIGURATION_OBJECT* object,
                                    NDIS_HANDLE* configurationHandle);
// Reads a value as the requested type. An integer read accepts a stored
// integer, or text holding a decimal (integer) or hexadecimal (hex integer)
// number that fits 32 bits; a string read accepts only stored text. Anything
// else fails. A returned string stays valid until the handle is closed.
void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** parameter,
                           NDIS_HANDLE configurationHandle, const char16_t* keyword,
                           NDIS_PARAMETER_TYPE type);
void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE configurationHandle,
                            const char16_t* keyword, const NDIS_CONFIGURATION_PARAMETER* parameter);
void NdisCloseConfiguration(NDIS_HANDLE configurationHandle);

namespace os {

struct ConfigValue {
    enum class Type : uint8_t { Integer, HexInteger, String };
    Type type = Type::Integer;
    uint32_t integer = 0;
    std::u16string text;

    static ConfigValue Int(uint32_t v) { return {Type::Integer, v, {}}; }
    static ConfigValue Hex(uint32_t v) { return {Type::HexInteger, v, {}}; }
    static ConfigValue Str(std::u16string s) { return {Type::String, 0, std::move(s)}; }
    bool operator==(const ConfigValue&) const = default;
};

struct ConfigWrite {
    std::u16string name;
    ConfigValue value;
};

// Names are compared without regard to ASCII case, as in the registry.
class ConfigStore {
public:
    void Set(const std::u16string& name, ConfigValue value);
    void Remove(const std::u16string& name);
    std::optional<ConfigValue> Get(const std::u16string& name) const;
    // Values, recorded writes, faults: everything back to empty.
    void Clear();

    // Every write the driver made, in order.
    std::vector<ConfigWrite> Writes() const;
    void ClearWrites();

    // Fault injection: the next open fails with the status; every write of
    // the name fails with the status until cleared (status 0).
    void FailNextOpen(NTSTATUS status);
    void FailWrite(const std::u16string& name, NTSTATUS status);

    // Handles opened and not yet closed.
    size_t OpenHandles() const;

    // Used by the NDIS calls: an open (failing when a fault is set), a
    // close, and a write that is recorded unless a fault refuses it.
    NTSTATUS OnOpen();
    void OnClose();
    NTSTATUS OnWrite(const std::u16string& name, const ConfigValue& value);

private:
    struct State;
    State* state_ = nullptr;

public:
    ConfigStore();
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;
};

// The store of one adapter, created empty on first use.
ConfigStore& AdapterConfig(NDIS_HANDLE miniportAdapterHandle);

// Parses the whole text as an unsigned 32-bit number (decimal, or
// hexadecimal with an optional 0x); false on anything else.
bool ParseConfigNumber(const std::u16string& text, bool hex, uint32_t* out);

}  // namespace os
