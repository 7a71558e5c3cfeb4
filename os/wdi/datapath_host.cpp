/*
 * Plays the OS side of the WDI data path: it hands a driver a table of entry points, receives the
 * driver's handlers and records what becomes of the frames. A built frame is put on a port's
 * queue, Notify tells the driver, and the driver pulls frames through OnTxDequeue and reports them
 * through OnTxComplete. Initialize has to come first, since it fetches the handlers Notify needs.
 * mutex_ guards the queues and records and is released before a call into the driver, which may
 * call back.
 */
#include "os/wdi/datapath_host.h"

#include <algorithm>
#include <cstring>

namespace os::wdi {

DataPathHost::DataPathHost(WdiHost& host) : host_(host) {
    api_.Header = {0x80, 1, sizeof(WdiDataApi)};
    api_.TxDequeue = OnTxDequeue;
    api_.TxComplete = OnTxComplete;
    api_.TxSendPause = OnPause;
    api_.TxSendRestart = OnRestart;
    api_.PeerCreate = OnPeerCreate;
    api_.PeerDelete = OnPeerDelete;
    api_.TxInjectFrame = OnInject;
}

DataPathHost::~DataPathHost() { Deinitialize(); }

// The driver gets this object as its handle and the address of api_, so the object must stay in
// place while the data path is up.
NDIS_STATUS DataPathHost::Initialize() {
    const DriverObject& driver = host_.Driver();
    if (driver.Wdi.DataPathInitialize == nullptr) return STATUS_NOT_SUPPORTED;
    const NDIS_STATUS status = driver.Wdi.DataPathInitialize(host_.AdapterContext(), this, &api_,
                                                             &talContext_, &handlers_, &setupValue_);
    if (status != STATUS_SUCCESS) return status;
    // Set before TalTxRxStart so that a failed start is still undone: Deinitialize then runs the
    // stop and deinitialise handlers.
    initialised_ = true;
    if (handlers_.TalTxRxStart != nullptr) {
        uint32_t value = 0;
        return handlers_.TalTxRxStart(talContext_, 0, 0, &value);
    }
    return STATUS_SUCCESS;
}

// The flag is dropped first, so the destructor does nothing after an explicit call. It uses host_,
// which must therefore outlive this object.
void DataPathHost::Deinitialize() {
    if (!initialised_) return;
    initialised_ = false;
    if (handlers_.TalTxRxStop != nullptr) handlers_.TalTxRxStop(talContext_);
    const DriverObject& driver = host_.Driver();
    if (driver.Wdi.DataPathDeinitialize != nullptr) {
        driver.Wdi.DataPathDeinitialize(host_.AdapterContext());
    }
}

// Builds one NET_BUFFER whose bytes are split over MDLs as pieces asks. 100 bytes with pieces 14
// and 20 give MDLs of 14, 20 and 66; pieces of 60, 60 and 60 give 60, 40 and an empty one.
NET_BUFFER_LIST* DataPathHost::BuildFrame(std::span<const uint8_t> bytes, uint8_t tid,
                                          std::vector<uint32_t> pieces, uint32_t offset) {
    auto store = std::make_unique<Store>();
    store->nbs.resize(1);
    store->mdls.resize(1);
    std::vector<uint32_t> sizes;
    uint32_t left = static_cast<uint32_t>(bytes.size());
    for (uint32_t p : pieces) {
        const uint32_t take = std::min(p, left);
        sizes.push_back(take);
        left -= take;
    }
    if (left != 0 || sizes.empty()) sizes.push_back(left);
    std::vector<MDL>& mdls = store->mdls[0];
    // Sized once before any address is taken, as the Next links and the NET_BUFFER point into this
    // vector.
    mdls.resize(sizes.size());
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t head = i == 0 ? offset : 0;
        // Only the first MDL has lead-in bytes, filled with 0xEE, and CurrentMdlOffset skips them.
        // With offset 8 and a 14-byte first piece, its ByteCount is 22, while DataLength counts
        // payload alone.
        std::vector<uint8_t> buffer(head + sizes[i], 0xEE);
        std::memcpy(buffer.data() + head, bytes.data() + at, sizes[i]);
        at += sizes[i];
        store->buffers.push_back(std::move(buffer));
        mdls[i].StartVa = store->buffers.back().data();
        mdls[i].ByteCount = head + sizes[i];
        mdls[i].Next = i + 1 < sizes.size() ? &mdls[i + 1] : nullptr;
    }
    NET_BUFFER& nb = store->nbs[0];
    nb.MdlChain = nb.CurrentMdl = &mdls[0];
    nb.CurrentMdlOffset = offset;
    nb.DataLength = static_cast<uint32_t>(bytes.size());
    store->nbl.FirstNetBuffer = &nb;
    store->nbl.Flags = 1;
    store->nbl.NetBufferListInfo[Ieee8021QNetBufferListInfo] =
        reinterpret_cast<void*>(uintptr_t{tid} << NBL_8021Q_PRIORITY_SHIFT);
    NET_BUFFER_LIST* frame = &store->nbl;
    // The store was private to this call until now, so the lock covers just the hand-over. Moving
    // the unique_ptr leaves the frame's address unchanged.
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(store));
    return frame;
}

// Gives each MSDU its own NET_BUFFER with a single MDL; an empty list yields a frame with no
// NET_BUFFER.
NET_BUFFER_LIST* DataPathHost::BuildMultiFrame(const std::vector<std::vector<uint8_t>>& msdus,
                                               uint8_t tid) {
    auto store = std::make_unique<Store>();
    store->nbs.resize(msdus.size());
    store->mdls.resize(msdus.size());
    for (size_t i = 0; i < msdus.size(); ++i) {
        store->buffers.push_back(msdus[i]);
        store->mdls[i].resize(1);
        MDL& mdl = store->mdls[i][0];
        mdl.StartVa = store->buffers.back().data();
        mdl.ByteCount = static_cast<uint32_t>(msdus[i].size());
        NET_BUFFER& nb = store->nbs[i];
        nb.MdlChain = nb.CurrentMdl = &mdl;
        nb.DataLength = mdl.ByteCount;
        nb.Next = i + 1 < msdus.size() ? &store->nbs[i + 1] : nullptr;
    }
    store->nbl.FirstNetBuffer = store->nbs.empty() ? nullptr : &store->nbs[0];
    store->nbl.Flags = 1;
    store->nbl.NetBufferListInfo[Ieee8021QNetBufferListInfo] =
        reinterpret_cast<void*>(uintptr_t{tid} << NBL_8021Q_PRIORITY_SHIFT);
    NET_BUFFER_LIST* frame = &store->nbl;
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(store));
    return frame;
}

std::vector<uint8_t> DataPathHost::FrameBytes(const NET_BUFFER* nb) {
    std::vector<uint8_t> out;
    uint32_t left = nb->DataLength;
    uint32_t offset = nb->CurrentMdlOffset;
    for (const MDL* m = nb->CurrentMdl; m != nullptr && left != 0; m = m->Next) {
        // The offset counts only in the first MDL and is zeroed after it. A 100-byte frame built
        // with offset 8 and pieces 14 and 20 yields 22 - 8 = 14, then 20, then 66 bytes.
        const uint32_t take = std::min(m->ByteCount - std::min(offset, m->ByteCount), left);
        out.insert(out.end(), m->StartVa + offset, m->StartVa + offset + take);
        left -= take;
        offset = 0;
    }
    return out;
}

void DataPathHost::Queue(uint16_t port, NET_BUFFER_LIST* frame) {
    std::lock_guard lock(mutex_);
    queues_[port].push_back(frame);
}

bool DataPathHost::Notify(uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        if (paused_ || queues_[port].empty() || handlers_.TxDataSend == nullptr) return false;
    }
    // Held across the whole driver call so that another thread's Notify cannot change sendingPort_
    // while OnTxDequeue relies on it; the dequeue call itself carries no port.
    std::lock_guard send(sendMutex_);
    {
        std::lock_guard lock(mutex_);
        sendingPort_ = port;
    }
    handlers_.TxDataSend(talContext_, port);
    return true;
}

size_t DataPathHost::Queued(uint16_t port) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(port);
    return it == queues_.end() ? 0 : it->second.size();
}

void DataPathHost::OnTxDequeue(NDIS_HANDLE handle, uint32_t, uint8_t maxFrames, uint16_t credit,
                               NET_BUFFER_LIST** frames) {
    DataPathHost* self = Of(handle);
    *frames = nullptr;
    std::lock_guard lock(self->mutex_);
    self->lastMaxFrames_ = maxFrames;
    self->lastCredit_ = credit;
    std::deque<NET_BUFFER_LIST*>& q = self->queues_[self->sendingPort_];
    NET_BUFFER_LIST* tail = nullptr;
    uint32_t taken = 0;
    // The smaller limit wins: five queued frames with maxFrames 4 and credit 2 give a chain of two
    // and leave three queued.
    while (!q.empty() && taken < maxFrames && taken < credit) {
        NET_BUFFER_LIST* f = q.front();
        q.pop_front();
        f->Next = nullptr;
        if (tail == nullptr) {
            *frames = f;
        } else {
            tail->Next = f;
        }
        tail = f;
        ++taken;
    }
}

void DataPathHost::OnTxComplete(NDIS_HANDLE handle, uint32_t, NET_BUFFER_LIST* frames,
                                NDIS_STATUS status) {
    DataPathHost* self = Of(handle);
    std::lock_guard lock(self->mutex_);
    ++self->completionCalls_;
    for (NET_BUFFER_LIST* f = frames; f != nullptr;) {
        NET_BUFFER_LIST* next = f->Next;
        auto& [count, st] = self->completed_[f];
        // A frame's first completion finds a count of 0; every further one adds to doubles_, and
        // its status replaces the earlier one.
        if (count != 0) ++self->doubles_;
        ++count;
        st = status;
        f->Next = nullptr;
        f = next;
    }
}

// Port, peer and TID mask are ignored, so one pause stops Notify for all ports. Pauses do not
// nest: a single restart lifts any number of them.
void DataPathHost::OnPause(NDIS_HANDLE handle, WdiPortId, WdiPeerId, uint8_t, uint32_t) {
    DataPathHost* self = Of(handle);
    std::lock_guard lock(self->mutex_);
    self->paused_ = true;
    ++self->pauses_;
}

// Lifts the pause but does not call the driver; queued frames wait for the next Notify.
void DataPathHost::OnRestart(NDIS_HANDLE handle, WdiPortId, WdiPeerId, uint8_t, uint32_t) {
    DataPathHost* self = Of(handle);
    std::lock_guard lock(self->mutex_);
    self->paused_ = false;
    ++self->restarts_;
}

void DataPathHost::OnPeerCreate(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer,
                                const uint8_t* address) {
    DataPathHost* self = Of(handle);
    Peer p{port, peer, {}};
    std::memcpy(p.address, address, 6);
    std::lock_guard lock(self->mutex_);
    self->peers_.push_back(p);
}

// Keeps the length of the first NET_BUFFER, not the bytes; a null frame is recorded with length 0
// and nothing is handed back.
void DataPathHost::OnInject(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer, uint32_t kind,
                            NET_BUFFER_LIST* frame, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    DataPathHost* self = Of(handle);
    const uint32_t length =
        frame != nullptr && frame->FirstNetBuffer != nullptr ? frame->FirstNetBuffer->DataLength : 0;
    {
        std::lock_guard lock(self->mutex_);
        self->injections_.push_back({port, peer, kind, length, {a, b, c, d}});
    }
    // The frame goes back to the driver once the OS is done with it.
    if (frame != nullptr && self->handlers_.TxTalSendComplete != nullptr) {
        self->handlers_.TxTalSendComplete(self->talContext_, frame);
    }
}

std::vector<DataPathHost::Injection> DataPathHost::Injections() const {
    std::lock_guard lock(mutex_);
    return injections_;
}

void DataPathHost::OnPeerDelete(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer, void*) {
    DataPathHost* self = Of(handle);
    std::lock_guard lock(self->mutex_);
    // Removes every matching entry, since OnPeerCreate appends without looking for duplicates.
    std::erase_if(self->peers_, [&](const Peer& p) { return p.port == port && p.peer == peer; });
}

uint32_t DataPathHost::Completions(const NET_BUFFER_LIST* frame) const {
    std::lock_guard lock(mutex_);
    auto it = completed_.find(frame);
    return it == completed_.end() ? 0 : it->second.first;
}

NDIS_STATUS DataPathHost::CompletionStatus(const NET_BUFFER_LIST* frame) const {
    std::lock_guard lock(mutex_);
    auto it = completed_.find(frame);
    return it == completed_.end() ? STATUS_PENDING : it->second.second;
}

// Counts distinct frames: one call that completes a chain of three new frames adds three here and
// one to CompletionCalls.
size_t DataPathHost::CompletedFrames() const {
    std::lock_guard lock(mutex_);
    return completed_.size();
}
size_t DataPathHost::CompletionCalls() const {
    std::lock_guard lock(mutex_);
    return completionCalls_;
}
size_t DataPathHost::DoubleCompletions() const {
    std::lock_guard lock(mutex_);
    return doubles_;
}
// Judges each frame by its latest status, and any value but STATUS_SUCCESS counts.
size_t DataPathHost::FailedFrames() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [f, c] : completed_) n += c.second != STATUS_SUCCESS;
    return n;
}
bool DataPathHost::Paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}
uint32_t DataPathHost::PauseCount() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}
uint32_t DataPathHost::RestartCount() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}
// Updated by every dequeue, even one that finds the queue empty.
uint8_t DataPathHost::LastDequeueMaxFrames() const {
    std::lock_guard lock(mutex_);
    return lastMaxFrames_;
}
uint16_t DataPathHost::LastDequeueCredit() const {
    std::lock_guard lock(mutex_);
    return lastCredit_;
}
std::vector<DataPathHost::Peer> DataPathHost::Peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
}

}  // namespace os::wdi
