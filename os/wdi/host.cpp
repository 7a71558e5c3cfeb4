/*
 * Plays the OS towards a WDI driver: it runs the driver's entry point, then calls the handlers
 * registered in the driver object to allocate, open, pause, restart, close and free one adapter.
 * Requests go down as OIDs, each a message header followed by TLVs, and the driver's answer is
 * read back from the same buffer. What the driver indicates comes up through a static callback, is
 * recorded under a mutex and wakes the threads waiting for it. A non-null adapter context marks an
 * allocated adapter, and calls that need one are refused or skipped without it.
 */
#include "os/wdi/host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/kernel/verifier.h"
#include "os/ndis/config.h"

namespace os::wdi {

WdiHost::WdiHost() {
    // The static callbacks get back to this host through Context, so the host must stay at one
    // address while a driver holds the handle.
    block_.IndicateStatus = OnStatus;
    block_.Context = this;
    // The configuration is keyed by the adapter handle, which a later host
    // may get at the same address: a new adapter starts with none of what an
    // earlier one set or wrote.
    os::AdapterConfig(MiniportAdapterHandle()).Clear();
}

// The adapter goes first, because freeing it still calls through the driver's handlers. The result
// of the leak checks is dropped here; call FreeAdapter directly to see it.
WdiHost::~WdiHost() {
    if (adapterContext_ != nullptr) FreeAdapter();
    if (driver_.Registered) Unload();
}

NTSTATUS WdiHost::Load(DriverEntryFn driverEntry) {
    // Starting from an empty driver object keeps handlers of an earlier load from surviving.
    // HostContext has to be set before the entry point runs, since registration happens in there.
    driver_ = DriverObject{};
    driver_.HostContext = this;
    return driverEntry(&driver_, kDriverRegistryPath);
}

void WdiHost::Unload() {
    if (driver_.Miniport.UnloadHandler != nullptr) driver_.Miniport.UnloadHandler(&driver_);
}

NDIS_STATUS WdiHost::AllocateAdapter() {
    if (!driver_.Registered || adapterContext_ != nullptr) return STATUS_UNSUCCESSFUL;
    // Both structures are members, not locals, so the addresses given to the driver stay valid
    // after the call. They are reset so that a second allocation sees nothing of the first.
    initParameters_ = WdiInitParameters{};
    initParameters_.WdiVersion = kOsWdiVersion;
    initParameters_.OpenAdapterComplete = OnOpenComplete;
    initParameters_.CloseAdapterComplete = OnCloseComplete;
    attributes_ = MiniportAdapterRegistrationAttributes{};
    NDIS_STATUS status = driver_.Wdi.AllocateAdapter(MiniportAdapterHandle(), nullptr, nullptr,
                                                     &initParameters_, &attributes_);
    // After a failure the context stays null, so the other calls keep refusing and a new attempt
    // is allowed.
    if (status == STATUS_SUCCESS) adapterContext_ = attributes_.MiniportAdapterContext;
    return status;
}

bool WdiHost::FreeAdapter() {
    if (adapterContext_ == nullptr) return true;
    // Work already queued may still use the adapter context, so it has to finish before the driver
    // frees it.
    FlushWorkItems();
    driver_.Wdi.FreeAdapter(adapterContext_);
    adapterContext_ = nullptr;
    // DPCs are drained before work items because a DPC may queue a work item; in the reverse order
    // that one would be left over for the checks below.
    FlushQueuedDpcs();
    FlushWorkItems();
    bool clean = PoolCheckNoLeaks("adapter free");
    // The call stands left of the && so that handles are checked even when the pool check has
    // already failed.
    clean = ndis::CheckNoLeakedHandles(MiniportAdapterHandle(), "adapter free") && clean;
    // Only the driver's own timers: the device may still be busy (a scan it
    // was told to run goes on after the halt) and its clock is not the
    // driver's to stop.
    if (std::vector<std::string> armed = DescribeArmedTimers(TimerScope::Driver); !armed.empty()) {
        std::string list;
        for (const auto& line : armed) list += "\n  " + line;
        VerifierFail("adapter free: %zu timers still armed:%s", armed.size(), list.c_str());
        clean = false;
    }
    if (LiveSystemThreadCount() != 0) {
        VerifierFail("adapter free: %zu driver threads still running", LiveSystemThreadCount());
        clean = false;
    }
    return clean;
}

// The returned status is that of the call alone; completion is counted separately in
// OnOpenComplete.
NDIS_STATUS WdiHost::OpenAdapter() {
    if (adapterContext_ == nullptr) return STATUS_UNSUCCESSFUL;
    return driver_.Wdi.OpenAdapter(adapterContext_, nullptr);
}

NDIS_STATUS WdiHost::Pause() {
    if (adapterContext_ == nullptr || driver_.Wdi.PostPause == nullptr) return STATUS_UNSUCCESSFUL;
    FlushWorkItems();
    return driver_.Wdi.PostPause(adapterContext_);
}

NDIS_STATUS WdiHost::Restart() {
    if (adapterContext_ == nullptr || driver_.Wdi.PostRestart == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return driver_.Wdi.PostRestart(adapterContext_);
}

NDIS_STATUS WdiHost::CloseAdapter() {
    if (adapterContext_ == nullptr) return STATUS_UNSUCCESSFUL;
    FlushWorkItems();
    return driver_.Wdi.CloseAdapter(adapterContext_);
}

void WdiHost::OnOpenComplete(NDIS_HANDLE handle, NDIS_STATUS, void*, uint32_t) {
    auto* block = static_cast<ndis::MiniportBlock*>(handle);
    static_cast<WdiHost*>(block->Context)->openCompletes_++;
}

void WdiHost::OnCloseComplete(NDIS_HANDLE handle, NDIS_STATUS status, void*, uint32_t) {
    auto* host = static_cast<WdiHost*>(static_cast<ndis::MiniportBlock*>(handle)->Context);
    host->closeCompletes_++;
    host->lastCloseStatus_ = status;
}

OidResult WdiHost::SendRawOid(NDIS_OID oid, std::span<const uint8_t> buffer,
                              const OidOptions& options) {
    OidResult result;
    const uint32_t input = static_cast<uint32_t>(buffer.size());
    const uint32_t output = options.OutputLength != 0 ? options.OutputLength : input;
    // One buffer serves both directions, sized for the larger. With 16 input bytes and
    // OutputLength 64 it holds the 16 bytes and 48 zeroes, and the lengths passed are 16 and 64.
    // An OutputLength of 0 means as long as the input.
    result.Buffer.assign(std::max(input, output), 0);
    std::copy(buffer.begin(), buffer.end(), result.Buffer.begin());

    NDIS_OID_REQUEST request;
    request.RequestType = options.RequestType;
    request.PortNumber = options.PortNumber;
    request.RequestId = reinterpret_cast<void*>(nextRequestId_++);
    request.Method.Oid = oid;
    // NullBuffer withholds only the pointer: the lengths below still claim the full sizes.
    request.Method.InformationBuffer =
        options.NullBuffer || result.Buffer.empty() ? nullptr : result.Buffer.data();
    request.Method.InputBufferLength = input;
    request.Method.OutputBufferLength = output;
    result.RequestId = request.RequestId;

    MiniportOidRequestHandler handler = options.Direct ? driver_.Miniport.DirectOidRequestHandler
                                                       : driver_.Miniport.OidRequestHandler;
    result.Status = handler != nullptr && adapterContext_ != nullptr
                        ? handler(adapterContext_, &request)
                        : STATUS_UNSUCCESSFUL;
    result.BytesWritten = request.Method.BytesWritten;
    result.BytesRead = request.Method.BytesRead;
    result.BytesNeeded = request.Method.BytesNeeded;
    // The driver never saw this buffer, so its copy of the input must not pass for output.
    if (options.NullBuffer) result.Buffer.clear();
    return result;
}

namespace {

// With QVO_OID_SEED_DIR set, every message the stand-in OS sends is also
// written there (OID, port, the TLVs): the seeds of the fuzz target of the
// OS's messages come from the tests' own well-formed messages.
void KeepSeed(NDIS_OID oid, uint16_t port, std::span<const uint8_t> tlvs) {
    // The variable is read once, at the first message; later changes to it have no effect.
    static const char* dir = std::getenv("QVO_OID_SEED_DIR");
    if (dir == nullptr) return;
    // The process-wide counter keeps names apart across hosts and threads. OID 0x1234 on port 1 as
    // the first message gives "/00001234-1-0.bin".
    static std::atomic<uint32_t> serial{0};
    char name[64];
    std::snprintf(name, sizeof name, "/%08x-%u-%u.bin", static_cast<uint32_t>(oid), port,
                  serial.fetch_add(1));
    if (FILE* f = std::fopen((std::string(dir) + name).c_str(), "wb"); f != nullptr) {
        if (!tlvs.empty()) std::fwrite(tlvs.data(), 1, tlvs.size(), f);
        std::fclose(f);
    }
}

}  // namespace

OidResult WdiHost::SendOid(NDIS_OID oid, const WdiMessageHeader& header,
                           std::span<const uint8_t> tlvs, const OidOptions& options) {
    KeepSeed(oid, header.PortId, tlvs);
    std::vector<uint8_t> message(kWdiMessageHeaderSize + tlvs.size());
    WriteMessageHeader(message, header);
    std::copy(tlvs.begin(), tlvs.end(), message.begin() + kWdiMessageHeaderSize);
    return SendRawOid(oid, message, options);
}

OidResult WdiHost::SendMessage(NDIS_OID oid, const WdiMessageHeader& header,
                               const TlvMessage& message, const void* record,
                               const OidOptions& options) {
    uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    NTSTATUS status = TlvGenerate(message, record, nullptr, &tlvs, &length);
    // If generation fails, the driver is never called and the caller finds the generator's status
    // in the result.
    if (status != STATUS_SUCCESS) {
        OidResult failed;
        failed.Status = status;
        return failed;
    }
    OidResult result = SendOid(oid, header, std::span<const uint8_t>(tlvs, length), options);
    // SendOid has copied the TLVs into its own message, so the generated block can go now.
    TlvFreeGenerated(tlvs);
    return result;
}

void WdiHost::SurpriseRemove() {
    if (adapterContext_ == nullptr || driver_.Miniport.DevicePnPEventNotifyHandler == nullptr) {
        return;
    }
    NET_DEVICE_PNP_EVENT event;
    event.DevicePnPEvent = NdisDevicePnPEventSurpriseRemoved;
    driver_.Miniport.DevicePnPEventNotifyHandler(adapterContext_, &event);
}

void WdiHost::Shutdown(uint32_t action) {
    if (adapterContext_ == nullptr || driver_.Miniport.ShutdownHandlerEx == nullptr) return;
    driver_.Miniport.ShutdownHandlerEx(adapterContext_, action);
}

NDIS_STATUS WdiHost::Reset(BOOLEAN* addressingReset) {
    if (adapterContext_ == nullptr || driver_.Miniport.ResetHandlerEx == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return driver_.Miniport.ResetHandlerEx(adapterContext_, addressingReset);
}

void WdiHost::OnStatus(void* context, const NDIS_STATUS_INDICATION* indication) {
    auto* host = static_cast<WdiHost*>(context);
    RecordedIndication recorded;
    recorded.Code = indication->StatusCode;
    recorded.RequestId = indication->RequestId;
    recorded.SourceHandle = indication->SourceHandle;
    // A null buffer counts as empty whatever size is stated, so it ends in the header failure
    // below: reported, not recorded, and no waiter woken.
    std::span<const uint8_t> buffer(static_cast<const uint8_t*>(indication->StatusBuffer),
                                    indication->StatusBuffer == nullptr
                                        ? 0
                                        : indication->StatusBufferSize);
    ByteReader r(buffer);
    if (!ReadMessageHeader(r, &recorded.Header)) {
        VerifierFail("WDI indication 0x%08x without a message header",
                     static_cast<uint32_t>(indication->StatusCode));
        return;
    }
    std::span<const uint8_t> payload;
    r.Span(r.Remaining(), &payload);
    // The payload is copied, as the indication's buffer belongs to the driver.
    recorded.Payload.assign(payload.begin(), payload.end());
    {
        // indications_ and taken_ are parallel vectors, so both grow under one lock.
        std::lock_guard lock(host->mutex_);
        recorded.Sequence = ++host->sequence_;
        host->indications_.push_back(std::move(recorded));
        host->taken_.push_back(false);
    }
    host->arrived_.NotifyAll();
}

std::vector<RecordedIndication> WdiHost::Indications() const {
    std::lock_guard lock(mutex_);
    return indications_;
}

size_t WdiHost::IndicationCount(NDIS_STATUS code) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& i : indications_) n += i.Code == code ? 1 : 0;
    return n;
}

// The caller must hold mutex_. The oldest match is marked taken but stays in the record, so
// Indications and IndicationCount still include it. With codes A, B, A, three calls for A give the
// first, the third, then nothing.
std::optional<RecordedIndication> WdiHost::TakeLocked(NDIS_STATUS code) {
    for (size_t i = 0; i < indications_.size(); ++i) {
        if (!taken_[i] && indications_[i].Code == code) {
            taken_[i] = true;
            return indications_[i];
        }
    }
    return std::nullopt;
}

std::optional<RecordedIndication> WdiHost::WaitForIndication(NDIS_STATUS code, int64_t timeoutMs) {
    // Every waiter looks for its own kind after each arrival, so an
    // indication one waiter does not want never uses up another's wake-up.
    const int64_t deadline = Clock::SystemTime() + timeoutMs * Clock::kTicksPerMs;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Looking before checking the deadline lets a timeout of 0 act as a poll, and still finds
        // an indication that arrived just as time ran out. The deadline is absolute, so wake-ups
        // for other codes don't extend the wait.
        if (auto found = TakeLocked(code)) return found;
        if (Clock::SystemTime() >= deadline) return std::nullopt;
        arrived_.Wait(lock, &deadline);
    }
}

void WdiHost::ClearIndications() {
    std::lock_guard lock(mutex_);
    // Both vectors are emptied together to keep their indexes matched. The sequence number runs
    // on, so later records still sort after earlier copies.
    indications_.clear();
    taken_.clear();
}

}  // namespace os::wdi
