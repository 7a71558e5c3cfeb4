/*
 * Backs the NDIS configuration calls with one mutex-guarded store per adapter handle. An open
 * finds the store, passes its fault check and gets a handle that counts as open until closed;
 * reads convert a stored value to the requested type and park the result in that handle, and
 * writes go through the store's fault check before they change a value and are logged. Test code
 * works on the same stores directly, and its own changes are not logged as driver writes. Handles
 * have no lock of their own, while the stores can be used from several threads.
 */
#include "os/ndis/config.h"

#include <map>
#include <memory>
#include <mutex>

#include "os/kernel/irql.h"
#include "os/kernel/registry.h"
#include "os/kernel/verifier.h"

namespace os {

namespace {

std::u16string Fold(const std::u16string& name) { return FoldAsciiCase(name); }

}  // namespace

struct ConfigStore::State {
    mutable std::mutex mutex;
    // Keyed by the case-folded name; the pair keeps the spelling of the latest write beside the
    // value, so "Speed" and "SPEED" share one entry.
    std::map<std::u16string, std::pair<std::u16string, ConfigValue>> values;
    std::vector<ConfigWrite> writes;
    NTSTATUS failNextOpen = STATUS_SUCCESS;
    std::map<std::u16string, NTSTATUS> failWrite;
    size_t openHandles = 0;
};

ConfigStore::ConfigStore() : state_(new State) {}
ConfigStore::~ConfigStore() { delete state_; }

void ConfigStore::Set(const std::u16string& name, ConfigValue value) {
    std::lock_guard lock(state_->mutex);
    state_->values[Fold(name)] = {name, std::move(value)};
}

void ConfigStore::Remove(const std::u16string& name) {
    std::lock_guard lock(state_->mutex);
    state_->values.erase(Fold(name));
}

std::optional<ConfigValue> ConfigStore::Get(const std::u16string& name) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->values.find(Fold(name));
    if (it == state_->values.end()) return std::nullopt;
    return it->second.second;
}

void ConfigStore::Clear() {
    std::lock_guard lock(state_->mutex);
    // The count of open handles is left alone: handles opened before the clear are still out
    // there, and resetting it would make their closes look like one close too many.
    state_->values.clear();
    state_->writes.clear();
    state_->failNextOpen = STATUS_SUCCESS;
    state_->failWrite.clear();
}

std::vector<ConfigWrite> ConfigStore::Writes() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes;
}

void ConfigStore::ClearWrites() {
    std::lock_guard lock(state_->mutex);
    state_->writes.clear();
}

void ConfigStore::FailNextOpen(NTSTATUS status) {
    std::lock_guard lock(state_->mutex);
    state_->failNextOpen = status;
}

void ConfigStore::FailWrite(const std::u16string& name, NTSTATUS status) {
    std::lock_guard lock(state_->mutex);
    // Success stands for "no fault", so it removes the entry; stored as a status it would make
    // OnWrite report success without writing.
    if (status == STATUS_SUCCESS) {
        state_->failWrite.erase(Fold(name));
    } else {
        state_->failWrite[Fold(name)] = status;
    }
}

size_t ConfigStore::OpenHandles() const {
    std::lock_guard lock(state_->mutex);
    return state_->openHandles;
}

NTSTATUS ConfigStore::OnOpen() {
    std::lock_guard lock(state_->mutex);
    // A one-shot fault: it is reset as it is reported, and the refused open is not counted because
    // the caller gets no handle to close.
    if (state_->failNextOpen != STATUS_SUCCESS) {
        NTSTATUS status = state_->failNextOpen;
        state_->failNextOpen = STATUS_SUCCESS;
        return status;
    }
    state_->openHandles++;
    return STATUS_SUCCESS;
}

void ConfigStore::OnClose() {
    std::lock_guard lock(state_->mutex);
    // Checked before the decrement, since the unsigned count would wrap from 0 to its largest
    // value.
    if (state_->openHandles == 0) {
        VerifierFail("configuration closed more often than opened");
        return;
    }
    state_->openHandles--;
}

NTSTATUS ConfigStore::OnWrite(const std::u16string& name, const ConfigValue& value) {
    std::lock_guard lock(state_->mutex);
    auto fault = state_->failWrite.find(Fold(name));
    // A refused write changes neither the value nor the log, and the fault stays set for the next
    // write of this name.
    if (fault != state_->failWrite.end()) return fault->second;
    state_->values[Fold(name)] = {name, value};
    state_->writes.push_back({name, value});
    return STATUS_SUCCESS;
}

ConfigStore& AdapterConfig(NDIS_HANDLE miniportAdapterHandle) {
    static std::mutex mutex;
    // The map is allocated once and not freed, and entries are not erased, so a returned reference
    // stays valid after the mutex is released, even while other adapters add stores or static
    // objects are destroyed.
    static auto* stores = new std::map<NDIS_HANDLE, std::unique_ptr<ConfigStore>>;
    std::lock_guard lock(mutex);
    auto& slot = (*stores)[miniportAdapterHandle];
    if (!slot) slot = std::make_unique<ConfigStore>();
    return *slot;
}

bool ParseConfigNumber(const std::u16string& text, bool hex, uint32_t* out) {
    size_t i = 0;
    // The prefix is skipped only if something follows it: "0x1F" starts at the 1 and gives 1 * 16
    // + 15 = 31, while a bare "0x" starts at index 0 and fails on the x. Signs and blanks fail as
    // well.
    if (hex && text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) i = 2;
    if (i >= text.size()) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char16_t c = text[i];
        uint32_t digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (hex && c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (hex && c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            return false;
        }
        value = value * (hex ? 16 : 10) + digit;
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot overflow however long the text is. "4294967296" fails on its
        // last digit, leading zeros do no harm.
        if (value > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace os

namespace {

// What an open configuration handle holds: its store and the results handed
// out by reads, kept until the close.
struct ConfigHandle {
    os::ConfigStore* store = nullptr;
    std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> results;
    // Each text has an allocation of its own because results point into its characters: a short
    // string may keep them inside the string object, and growth of the vector would then move
    // them.
    std::vector<std::unique_ptr<std::u16string>> texts;
};

// When failures are captured rather than fatal, execution goes on after the report, so the false
// return is what makes the caller refuse the service.
bool CheckPassive(const char* what) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        os::VerifierFail("%s at IRQL %u", what, KeGetCurrentIrql());
        return false;
    }
    return true;
}

}  // namespace

NDIS_STATUS NdisOpenConfigurationEx(const NDIS_CONFIGURATION_OBJECT* object,
                                    NDIS_HANDLE* configurationHandle) {
    if (configurationHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *configurationHandle = nullptr;
    if (!CheckPassive("NdisOpenConfigurationEx")) return STATUS_UNSUCCESSFUL;
    if (object == nullptr || object->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
        object->Header.Revision != NDIS_CONFIGURATION_OBJECT_REVISION_1) {
        return STATUS_INVALID_PARAMETER;
    }
    os::ConfigStore& store = os::AdapterConfig(object->NdisHandle);
    // The store accepts and counts the open before a handle is allocated, so a refusal leaves
    // nothing to free or to count back.
    NTSTATUS status = store.OnOpen();
    if (status != STATUS_SUCCESS) return status;
    auto* handle = new ConfigHandle;
    handle->store = &store;
    *configurationHandle = handle;
    return STATUS_SUCCESS;
}

void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** parameter,
                           NDIS_HANDLE configurationHandle, const char16_t* keyword,
                           NDIS_PARAMETER_TYPE type) {
    *status = STATUS_UNSUCCESSFUL;
    *parameter = nullptr;
    auto* handle = static_cast<ConfigHandle*>(configurationHandle);
    if (handle == nullptr || keyword == nullptr || !CheckPassive("NdisReadConfiguration")) return;
    std::optional<os::ConfigValue> value = handle->store->Get(keyword);
    if (!value) return;

    // Built locally and moved into the handle only on success: each early return below frees it
    // and leaves the failure status and null parameter set at the top.
    auto result = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
    // The requested type is reported, not the stored one, so a stored hexadecimal integer read as
    // NdisParameterInteger comes back as an integer.
    result->ParameterType = type;
    bool stringValue = value->type == os::ConfigValue::Type::String;
    if (type == NdisParameterString) {
        if (!stringValue) return;
        // A counted string's byte length must fit its 16-bit field.
        if (value->text.size() > 0x7FFF) return;
        auto text = std::make_unique<std::u16string>(value->text);
        // The limit above is 0x7FFF characters, or 65534 bytes; one more would be 65536 and wrap
        // to 0. The terminator behind the buffer is not counted in either length.
        result->StringData.Length = static_cast<uint16_t>(text->size() * sizeof(char16_t));
        result->StringData.MaximumLength = result->StringData.Length;
        result->StringData.Buffer = text->c_str();
        handle->texts.push_back(std::move(text));
    } else if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
        if (stringValue) {
            // The requested type picks the base for text: "10" reads as 10 for an integer and as
            // 16 for a hexadecimal integer. Numbers stored as such are returned unchanged.
            if (!os::ParseConfigNumber(value->text, type == NdisParameterHexInteger,
                                       &result->IntegerData)) {
                return;
            }
        } else {
            result->IntegerData = value->integer;
        }
    } else {
        return;
    }
    *parameter = result.get();
    handle->results.push_back(std::move(result));
    *status = STATUS_SUCCESS;
}

void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE configurationHandle,
                            const char16_t* keyword,
                            const NDIS_CONFIGURATION_PARAMETER* parameter) {
    *status = STATUS_UNSUCCESSFUL;
    auto* handle = static_cast<ConfigHandle*>(configurationHandle);
    if (handle == nullptr || keyword == nullptr || parameter == nullptr ||
        !CheckPassive("NdisWriteConfiguration")) {
        return;
    }
    os::ConfigValue value;
    switch (parameter->ParameterType) {
        case NdisParameterInteger:
            value = os::ConfigValue::Int(parameter->IntegerData);
            break;
        case NdisParameterHexInteger:
            value = os::ConfigValue::Hex(parameter->IntegerData);
            break;
        case NdisParameterString: {
            const NDIS_STRING& s = parameter->StringData;
            // Length is in bytes, so an odd one would cut a character in half. A null buffer is
            // accepted only with length 0.
            if (s.Length % sizeof(char16_t) != 0 || (s.Length != 0 && s.Buffer == nullptr)) {
                *status = STATUS_INVALID_PARAMETER;
                return;
            }
            // Copied by count, without looking for a terminator: a Length of 6 gives 3 characters.
            value = os::ConfigValue::Str(std::u16string(s.Buffer, s.Length / sizeof(char16_t)));
            break;
        }
        default:
            *status = STATUS_INVALID_PARAMETER;
            return;
    }
    *status = handle->store->OnWrite(keyword, value);
}

void NdisCloseConfiguration(NDIS_HANDLE configurationHandle) {
    auto* handle = static_cast<ConfigHandle*>(configurationHandle);
    if (handle == nullptr) return;
    // The store belongs to the adapter and outlives the handle; deleting the handle frees the
    // parameters and texts its reads returned, so the caller must be done with them.
    handle->store->OnClose();
    delete handle;
}
