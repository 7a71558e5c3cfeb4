// WDI registration, the adapter callbacks and OID entry and dispatch.
#include <gtest/gtest.h>

#include "os/kernel/wdf.h"

#include <ostream>

#include <cstring>

#include "driver/platform/wdi/wdidatapath.h"
#include "os/kernel/verifier.h"
#include "tests/support/wdi_fixture.h"

namespace {

// Loads the driver into a simulated WDI host and checks what it registers, how the adapter
// callbacks open, close and shut down, and which status an OID request gets. The registration
// tests build their own host around DriverEntry, while the later ones reach a prepared adapter
// through host_, adapter_ and Send. A task stays pending after its OID returns, until a completion
// or a halt ends it, and several tests depend on that. Counts of outstanding pool blocks per tag
// show whether a failed or finished operation left memory behind.
template <typename F>
void* Fn(F f) {
    // Handlers of different signatures become one pointer type here, so a whole block of them fits
    // in an array and can be compared in a loop.
    return reinterpret_cast<void*>(f);
}

TEST(WdiRegistration, BlocksCarryTheirValuesAndHandlersInSlotOrder) {
    os::ClearPoolFaults();
    // The version belongs to the process and not to the host, so the old value is read first and
    // put back as soon as the load has used the changed one.
    const uint32_t saved = os::wdi::NdisGetVersion();
    // The major version sits in the upper 16 bits and the minor in the lower, so 0x00060052 must
    // come out as major 6 and minor 0x52 in the registered block.
    os::wdi::SetNdisVersion(0x00060052);
    os::wdi::WdiHost host;
    ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
    os::wdi::SetNdisVersion(saved);

    const auto& m = host.Driver().Miniport;
    EXPECT_EQ(m.Header.Type, 0x8A);
    EXPECT_EQ(m.Header.Revision, 2);
    EXPECT_EQ(m.Header.Size, 152);
    EXPECT_EQ(m.MajorNdisVersion, 6);
    EXPECT_EQ(m.MinorNdisVersion, 0x52);  // follows the running version
    EXPECT_EQ(m.MajorDriverVersion, 1);
    EXPECT_EQ(m.MinorDriverVersion, 1);
    EXPECT_EQ(m.Flags, 0x2u);
    // The two arrays pair up by position, so a handler stored in a neighbouring slot fails with
    // its index in the message. A null in the expected list is a requirement too: initialize,
    // halt, pause, restart, the send path and the hang check must stay empty in this block.
    const void* miniportSlots[] = {
        Fn(m.SetOptionsHandler),         Fn(m.InitializeHandlerEx),
        Fn(m.HaltHandlerEx),             Fn(m.UnloadHandler),
        Fn(m.PauseHandler),              Fn(m.RestartHandler),
        Fn(m.OidRequestHandler),         Fn(m.SendNetBufferListsHandler),
        Fn(m.ReturnNetBufferListsHandler), Fn(m.CancelSendHandler),
        Fn(m.CheckForHangHandlerEx),     Fn(m.ResetHandlerEx),
        Fn(m.DevicePnPEventNotifyHandler), Fn(m.ShutdownHandlerEx),
        Fn(m.CancelOidRequestHandler),   Fn(m.DirectOidRequestHandler),
        Fn(m.CancelDirectOidRequestHandler)};
    const void* expectedMiniport[] = {
        Fn(WdiSetOptions),  nullptr,          nullptr,
        Fn(WdiUnload),      nullptr,          nullptr,
        Fn(WdiOidRequest),  nullptr,          nullptr,
        nullptr,            nullptr,          Fn(WdiResetHandler),
        Fn(WdiPnPEventNotify), Fn(WdiShutdownHandler), Fn(MPCancelOidRequest),
        Fn(WdiDirectOidRequest), Fn(MPCancelDirectOidRequest)};
    // The bound comes from the first array alone, so a slot added to one list must be added to the
    // other; both hold 17 entries now.
    for (size_t i = 0; i < std::size(miniportSlots); ++i) {
        EXPECT_EQ(miniportSlots[i], expectedMiniport[i]) << "miniport slot " << i;
    }

    const auto& w = host.Driver().Wdi;
    EXPECT_EQ(w.Header.Type, 0xC0);
    EXPECT_EQ(w.Header.Revision, 1);
    EXPECT_EQ(w.Header.Size, 112);
    EXPECT_EQ(w.WdiVersion, 0x0001010Cu);
    const void* wdiSlots[] = {Fn(w.AllocateAdapter), Fn(w.FreeAdapter),    Fn(w.OpenAdapter),
                              Fn(w.CloseAdapter),    Fn(w.StartOperation), Fn(w.StopOperation),
                              Fn(w.PostPause),       Fn(w.PostRestart),    Fn(w.HangDiagnose),
                              Fn(w.DataPathInitialize), Fn(w.DataPathDeinitialize),
                              Fn(w.Reserved1),       Fn(w.Reserved2)};
    // Pause and restart arrive through this block, as N6Pause and N6Restart, which is why slots 4
    // and 5 of the miniport block are null. The start and stop operation slots and the two
    // reserved ones stay empty.
    const void* expectedWdi[] = {Fn(WdiAllocateAdapter), Fn(WdiFreeAdapter), Fn(WdiOpenAdapter),
                                 Fn(WdiCloseAdapter),    nullptr,            nullptr,
                                 Fn(N6Pause),            Fn(N6Restart),
                                 Fn(WdiResetRecoveryDiagnose), Fn(TalTxRxSetup),
                                 Fn(TalTxRxTeardown),    nullptr,            nullptr};
    for (size_t i = 0; i < std::size(wdiSlots); ++i) {
        EXPECT_EQ(wdiSlots[i], expectedWdi[i]) << "WDI slot " << i;
    }

    ASSERT_EQ(host.AllocateAdapter(), STATUS_SUCCESS);
    auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
    // The mask looks at one milestone bit, so other bits may be set without failing the test.
    EXPECT_EQ(adapter->WdiMilestone & WDI_MILESTONE_ALLOCATED, WDI_MILESTONE_ALLOCATED);
    EXPECT_EQ(adapter->TlvCtx.AllocationContext, nullptr);
    EXPECT_EQ(adapter->TlvCtx.PeerVersion, os::wdi::kOsWdiVersion);
    // The adapter goes before the driver: the free needs the registered callbacks, and the unload
    // must then leave the global handle null.
    EXPECT_TRUE(host.FreeAdapter());
    host.Unload();
    EXPECT_EQ(gMiniportDriverHandle, nullptr);
}

TEST(WdiRegistration, FailureLeavesNoHandleAndTheLoadFails) {
    os::wdi::WdiHost host;
    // The forced status has to come back from the load unchanged, unlike a refusal by the
    // framework, which is turned into STATUS_UNSUCCESSFUL.
    os::wdi::FailNextRegistration(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host.Load(DriverEntry), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(gMiniportDriverHandle, nullptr);
}

// The framework driver object comes first: the framework keeps off the
// dispatch routines, a refusal of any kind fails the load as unsuccessful,
// and an unload lets the next load create it again.
TEST(WdiRegistration, FrameworkDriverObjectIsCreatedFirstAndItsRefusalFailsTheLoad) {
    {
        // The inner scope ends the first host's life before the second host loads the same driver,
        // since both loads work on the same global handle.
        os::wdi::WdiHost host;
        ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
        EXPECT_TRUE(os::wdf::DriverCreated());
        const os::wdf::DriverConfig config = os::wdf::LastDriverConfig();
        EXPECT_EQ(config.Size, sizeof(os::wdf::DriverConfig));
        EXPECT_EQ(config.DriverInitFlags, os::wdf::kDriverInitNoDispatchOverride);
        host.Unload();
        EXPECT_FALSE(os::wdf::DriverCreated());
    }
    os::wdi::WdiHost host;
    // The injected status differs from the expected one, so this also shows that the load replaces
    // the framework's reason with its own status.
    os::wdf::FailNextDriverCreate(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host.Load(DriverEntry), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(gMiniportDriverHandle, nullptr);
    // The fault applied to one creation. The same host loads again, which shows that the failed
    // attempt left nothing in the way of a retry.
    ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
    host.Unload();
}

TEST(WdiRegistration, TlvAllocatorClearsBlocksWhenPoolIsNotZeroed) {
    os::ClearPoolFaults();
    // Put back whatever the pool did before, even when an assertion ends the
    // test early: later tests in this process read fresh blocks' pattern.
    struct RestoreZeroing {
        // The old setting is read when the object is constructed, so the declaration has to stay
        // ahead of the call that switches zeroing off.
        bool was = os::PoolZeroesAllocations();
        ~RestoreZeroing() { os::SetPoolZeroesAllocations(was); }
    } restore;
    // With zeroing off, a fresh block holds a pattern, so the zero bytes checked below can come
    // only from WdiTlvAlloc itself.
    os::SetPoolZeroesAllocations(false);
    os::wdi::WdiHost host;
    ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
    auto* block = static_cast<uint8_t*>(WdiTlvAlloc(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    EXPECT_EQ(os::PoolOutstanding().at(WDI_TLV_POOL_TAG).blocks, 1u);
    WdiTlvFree(block);
    // Freeing null must be accepted and must not disturb the count.
    WdiTlvFree(nullptr);
    // Once its last block is freed, a tag has no entry at all, so absence is tested with count; at
    // would throw for a missing key.
    EXPECT_EQ(os::PoolOutstanding().count(WDI_TLV_POOL_TAG), 0u);
    host.Unload();
}

// ---------------------------------------------------------------- adapter callbacks

class WdiAdapterCallbacks : public WdiFixture {
protected:
    // Leaves the open to each test, which has to count it, make it fail or prepare state before
    // it. GoogleTest runs the constructor ahead of SetUp, so the flag is in place in time.
    WdiAdapterCallbacks() { openAtStart_ = false; }
};

TEST_F(WdiAdapterCallbacks, OpenWithoutBringUpFailsCleanly) {
    // Without a bring-up handler the open cannot start the hardware. It has to fail before it
    // allocates parameter buffers or leave none behind.
    gNdisWdiInitFwHwSwHandler = nullptr;
    EXPECT_EQ(host_.OpenAdapter(), STATUS_NOT_SUPPORTED);
    // A failed open is reported through its return value alone; an open-complete as well would
    // answer the same request twice.
    EXPECT_EQ(host_.OpenCompleteCount(), 0u);
    EXPECT_EQ(os::PoolOutstanding().count(WDI_OID_PARAM_POOL_TAG), 0u);
}

TEST_F(WdiAdapterCallbacks, OpenBuildsOneParameterBufferPerSizedRowAndCompletesOnce) {
    // A close leaves this flag set, so starting from 1 shows that an open clears it and the
    // adapter can be used again.
    adapter_->WdiClosing = 1;
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    // Set by hand because this test leaves the adapter open; the tests that close or halt it
    // themselves do not touch the flag.
    opened_ = true;
    EXPECT_EQ(bringUps, 1);
    EXPECT_EQ(host_.OpenCompleteCount(), 1u);
    EXPECT_EQ(adapter_->WdiClosing.load(), 0);
    // Rows with ParamSize 0 get no buffer. Counting the others from the two tables keeps the
    // expectation right when a row is added.
    size_t sized = 0;
    for (const auto& row : gWdiTaskTable) sized += row.ParamSize != 0 ? 1 : 0;
    for (const auto& row : gWdiPropertyTable) sized += row.ParamSize != 0 ? 1 : 0;
    EXPECT_EQ(os::PoolOutstanding().at(WDI_OID_PARAM_POOL_TAG).blocks, sized);
    // The total alone would miss a buffer stored under the wrong index, so each property slot is
    // matched with its own row.
    for (uint32_t i = 0; i < WDI_PROPERTY_TABLE_SIZE; ++i) {
        EXPECT_EQ(adapter_->PropertyParamBuffer[i] != nullptr, gWdiPropertyTable[i].ParamSize != 0);
    }
}

TEST_F(WdiAdapterCallbacks, OpenFailsAndUndoesBringUpWhenParameterBuffersCannotBeHad) {
    // Makes allocations with this tag fail, which hits the open after bring-up has succeeded.
    os::FailTag(WDI_OID_PARAM_POOL_TAG);
    EXPECT_NE(host_.OpenAdapter(), STATUS_SUCCESS);
    os::ClearPoolFaults();
    EXPECT_EQ(host_.OpenCompleteCount(), 0u);
    // Bring-up was already done when the buffers failed, so exactly one halt has to undo it.
    EXPECT_EQ(halts, 1);
    EXPECT_EQ(os::PoolOutstanding().count(WDI_OID_PARAM_POOL_TAG), 0u);
}

TEST_F(WdiAdapterCallbacks, CloseHaltsAndReportsTheHaltStatus) {
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    // Nothing indicates a completion for this task, so it is still pending when the close begins.
    // The flush runs its queued work first, so the close does not race with it.
    ASSERT_EQ(Send(OID_WDI_TASK_OPEN, 1).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(halts, 1);
    EXPECT_EQ(adapter_->WdiClosing.load(), 1);
    EXPECT_EQ(host_.CloseCompleteCount(), 1u);
    EXPECT_EQ(host_.LastCloseCompleteStatus(), STATUS_SUCCESS);
    // The halt drops the pending task without a completion.
    EXPECT_FALSE(TaskPending());
    // The stored message of the dropped task must be released too.
    EXPECT_EQ(os::PoolOutstanding().count(WDI_TASK_MESSAGE_POOL_TAG), 0u);
}

TEST_F(WdiAdapterCallbacks, ShutdownHaltsOnlyOnPowerOff) {
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    // A bug check must leave the adapter alone: no halt and no shutdown flag. The same adapter
    // then gets the power-off, so the single halt counted afterwards belongs to that call.
    host_.Shutdown(os::wdi::NdisShutdownBugCheck);
    EXPECT_EQ(halts, 0);
    EXPECT_EQ(adapter_->WdiShuttingDown.load(), 0);
    host_.Shutdown(os::wdi::NdisShutdownPowerOff);
    EXPECT_EQ(halts, 1);
    EXPECT_EQ(adapter_->WdiClosing.load(), 1);
    EXPECT_EQ(adapter_->WdiShuttingDown.load(), 1);
    // No CloseAdapter follows the shutdown in this test, so this release is called directly.
    WdiFreeAttrib(adapter_);
}

// ---------------------------------------------------------------- OID dispatch

TEST_F(WdiFixture, BlockedPropertyIsRefusedWhileATaskIsPending) {
    // The scan is accepted but not completed, which keeps a task pending for the two property
    // requests below.
    ASSERT_EQ(Send(OID_WDI_TASK_SCAN, 1).Status, STATUS_SUCCESS);
    EXPECT_EQ(Send(OID_WDI_SET_ADD_CIPHER_KEYS, 2).Status, STATUS_UNSUCCESSFUL);
    // Not blocked: its handler runs (an empty offload request switches the
    // offload off).
    EXPECT_EQ(Send(OID_WDI_SET_NETWORK_LIST_OFFLOAD, 3).Status, STATUS_SUCCESS);
}

TEST_F(WdiFixture, QueryOfAPropertyEchoesTheHeaderOnly) {
    os::wdi::OidOptions query;
    query.RequestType = NdisRequestQueryInformation;
    // Room for 64 bytes is offered, yet only the 16-byte message header comes back, carrying the
    // transaction id 7 of the request.
    query.OutputLength = 64;
    auto result = Send(OID_WDI_GET_STATISTICS, 7, query);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.BytesWritten, 16u);
    EXPECT_EQ(result.BytesRead, 16u);
    EXPECT_EQ(result.Header()->TransactionId, 7u);
}

TEST_F(WdiFixture, TaskOidWithoutTaskRowIsRefused) {
    // The OID has the form of a task, but no row of the task table serves it. The refusal must
    // come before a task is recorded as pending.
    EXPECT_EQ(Send(OID_WDI_TASK_DELETE_PEER_STATE, 1).Status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(TaskPending());
}

TEST_F(WdiFixture, EleventhRequestOverwritesTheOldestHistorySlot) {
    // The history is a ring of ten slots. Requests 0 to 9 fill them with one OID; request 10 sends
    // that OID plus 3 and lands in slot 0. Slot 1 keeps the older OID, and the next index is 11
    // mod 10 = 1.
    for (uint32_t i = 0; i < 11; ++i) Send(OID_WDI_GET_STATISTICS + (i == 10 ? 3 : 0), i);
    EXPECT_EQ(adapter_->OidHistory[0].Oid, OID_WDI_GET_STATISTICS + 3);
    EXPECT_EQ(adapter_->OidHistory[0].Completed, 1);
    EXPECT_EQ(adapter_->OidHistory[1].Oid, OID_WDI_GET_STATISTICS);
    EXPECT_EQ(adapter_->OidHistoryNext, 1u);
}

TEST(WdiCodeNames, KnownAndUnknownCodes) {
    EXPECT_STREQ(WdiCodeToString(OID_WDI_TASK_SCAN), "OID_WDI_TASK_SCAN");
    EXPECT_STREQ(WdiCodeToString(0x4005003C), "NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE");
    EXPECT_STREQ(WdiCodeToString(0x40050076), "NDIS_STATUS_WDI_TCP_RSC_STATISTICS");
    // A valid OID constant can still lack an entry in the name table; the lookup then returns this
    // fixed text and not null, so it can be printed directly.
    EXPECT_STREQ(WdiCodeToString(OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES),
                 "<** UNKNOWN OID/INDICATION **>");
}

TEST(WdiTables, RowsWithAParserHoldItsWholeRecord) {
    for (const auto& row : gWdiTaskTable) {
        // A row without a parser has no parsed record, so neither a free routine nor a size is
        // required of it.
        if (row.Parse == nullptr) continue;
        EXPECT_NE(row.Free, nullptr) << row.Name;
        EXPECT_NE(row.ParamSize, 0u) << row.Name;
    }
    const auto messages = os::wdi::TlvAllMessages();
    for (const auto* m : messages) {
        for (const auto& f : m->Fields) {
            // A plain value takes its own size inside the record, while the other field kinds are
            // stored as a TlvArray, a count with a pointer, whatever the length of their data. The
            // end of each field must lie within the record, or parsing would write past the
            // buffer.
            const size_t width = f.Kind == os::wdi::TlvFieldKind::Value ? f.Size
                                                                        : sizeof(os::wdi::TlvArray);
            EXPECT_LE(f.Offset + width, m->RecordSize) << m->Name;
        }
    }
    // These indexes are fixed, so the checks also pin the order of the rows: moving a row in
    // either table breaks them.
    EXPECT_EQ(gWdiTaskTable[6].ParamSize, os::wdi::kWdiMsgTaskDeletePort.RecordSize);
    EXPECT_EQ(gWdiTaskTable[9].ParamSize, os::wdi::kWdiMsgTaskDot11Reset.RecordSize);
    EXPECT_EQ(gWdiPropertyTable[1].ParamSize, os::wdi::kWdiMsgAbortTask.RecordSize);
}

// ---------------------------------------------------------------- bad requests

struct BadRequest {
    const char* name;
    std::vector<uint8_t> buffer;
    uint32_t oid;
    NDIS_PORT_NUMBER port;
    uint32_t outputLength;  // 0: the input length
    // The request then carries no buffer at all, whatever the buffer field holds, and the check of
    // the header bytes is skipped.
    bool nullBuffer;
    // Sets AF_REMOVED on the adapter for the time of this one request.
    bool removed;
    NDIS_STATUS status;
    // True when the status must also appear in the message header, in bytes 4 to 7. Requests
    // refused before that point must leave those bytes at zero.
    bool headerWritten;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Message(std::vector<uint8_t> tlvs) {
    // A 16-byte header of zeros. The status bytes 4 to 7 therefore start at zero, and a later
    // write of an error status shows.
    std::vector<uint8_t> m(16, 0);
    m[8] = 0x34;  // TransactionId
    for (uint8_t b : tlvs) m.push_back(b);
    return m;
}

// WDI_TLV_CANCEL_PARAMETERS with a value of n bytes.
std::vector<uint8_t> CancelTlv(uint16_t declared, size_t present) {
    // Type and length are two bytes each, low byte first. CancelTlv(10, 6) announces 10 bytes but
    // supplies 6, so the value runs 4 bytes past the end of the message.
    std::vector<uint8_t> t = {os::wdi::WDI_TLV_CANCEL_PARAMETERS, 0, static_cast<uint8_t>(declared),
                              static_cast<uint8_t>(declared >> 8)};
    t.resize(4 + present, 0);
    return t;
}

class WdiBadRequest : public WdiFixture, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(WdiBadRequest, AnswersItsStatusAndChangesNothing) {
    const BadRequest& c = GetParam();
    ASSERT_EQ(Send(OID_WDI_TASK_OPEN, 0x99).Status, STATUS_SUCCESS);  // some state to keep
    os::FlushWorkItems();
    // Taken after the flush, so the baseline includes what the pending open task holds and a
    // difference can come only from the bad request.
    const auto poolBefore = Pool();
    if (c.removed) SetAdapterFlagLocked(adapter_, AF_REMOVED, "test");

    os::wdi::OidOptions options;
    options.PortNumber = c.port;
    options.OutputLength = c.outputLength;
    options.NullBuffer = c.nullBuffer;
    auto result = host_.SendRawOid(c.oid, c.buffer, options);
    EXPECT_EQ(result.Status, c.status);
    // The header can be read back only if the request had a buffer with room for one.
    if (!c.nullBuffer && c.buffer.size() >= 16) {
        uint32_t written = 0;
        std::memcpy(&written, result.Buffer.data() + 4, 4);
        EXPECT_EQ(written, c.headerWritten ? static_cast<uint32_t>(c.status) : 0u);
    }
    // Cleared before the fixture tears down, so the removal does not reach beyond this request.
    if (c.removed) ClearAdapterFlagLocked(adapter_, AF_REMOVED, "test");
    EXPECT_EQ(Pool(), poolBefore);
    EXPECT_TRUE(TaskPending());
    EXPECT_EQ(adapter_->TaskCb.TransactionId, 0x99u);
    // Many of the cases send an abort, so a refused one must not have marked the pending task for
    // abortion.
    EXPECT_EQ(adapter_->TaskCb.AbortRequested, 0);
    EXPECT_TRUE(host_.Indications().empty());
}

// The first six cases fail on length, port or removal and leave the header alone; the other five
// get far enough for the status to be written into it. TruncatedTlvHeader has three bytes where a
// TLV header needs four. MissingMandatoryTlv carries a well-formed entry of another type, and in
// ValueOfWrongSize the 12 announced bytes are all present but do not fit the record.
INSTANTIATE_TEST_SUITE_P(
    Table, WdiBadRequest,
    ::testing::Values(
        BadRequest{"ShorterThanHeader", std::vector<uint8_t>(15, 0), OID_WDI_ABORT_TASK, 0, 0,
                   false, false, NDIS_STATUS_INVALID_LENGTH, false},
        BadRequest{"NoBuffer", std::vector<uint8_t>(32, 0), OID_WDI_ABORT_TASK, 0, 0, true, false,
                   NDIS_STATUS_INVALID_LENGTH, false},
        BadRequest{"OutputShorterThanHeader", Message({}), OID_WDI_ABORT_TASK, 0, 8, false, false,
                   NDIS_STATUS_INVALID_LENGTH, false},
        BadRequest{"PortNumberFive", Message({}), OID_WDI_TASK_SCAN, 5, 0, false, false,
                   NDIS_STATUS_INVALID_DATA, false},
        BadRequest{"PortWithoutRecord", Message({}), OID_WDI_TASK_SCAN, 1, 0, false, false,
                   STATUS_UNSUCCESSFUL, false},
        BadRequest{"AdapterRemoved", Message({}), OID_WDI_ABORT_TASK, 0, 0, false, true,
                   NDIS_STATUS_ADAPTER_REMOVED, false},
        BadRequest{"UnknownOidIsNotRecognised_Departure", Message({}), 0xE44000FE, 0, 0, false,
                   false, NDIS_STATUS_NOT_RECOGNIZED, true},
        BadRequest{"TlvOverrunsBuffer", Message(CancelTlv(10, 6)), OID_WDI_ABORT_TASK, 0, 0,
                   false, false, NDIS_STATUS_INVALID_DATA, true},
        BadRequest{"TruncatedTlvHeader", Message({0x01, 0x00, 0x0A}), OID_WDI_ABORT_TASK, 0, 0,
                   false, false, NDIS_STATUS_INVALID_DATA, true},
        BadRequest{"MissingMandatoryTlv", Message({0x77, 0x77, 0x02, 0x00, 0xAA, 0xBB}),
                   OID_WDI_ABORT_TASK, 0, 0, false, false, NDIS_STATUS_INVALID_DATA, true},
        BadRequest{"ValueOfWrongSize", Message(CancelTlv(12, 12)), OID_WDI_ABORT_TASK, 0, 0,
                   false, false, NDIS_STATUS_INVALID_DATA, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
