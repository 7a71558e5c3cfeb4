// A loaded driver with one opened adapter whose port records are real
// (locks, send thread, work item), for the WDI tasks and the capability
// reply. What the firmware reports about the adapter (bands, 6 GHz, stream
// counts, addresses) comes from an AdapterProfile applied before open, in
// the fields the bring-up fills from the firmware's capability events; a
// bring-up double makes port 0 and sends the regulatory domain. Against a
// really opened adapter, Open() is the one place to change.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wditask.h"
#include "tests/support/wdi_bringup_double.h"
#include "os/kernel/dpc.h"
#include "os/kernel/pool.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"

struct AdapterProfile {
    uint16_t DeviceId = 0x3A51;
    uint8_t SingleBand = 0;
    uint8_t FwCap6Ghz = 1;
    uint16_t StreamConfig = 0x22;
    uint8_t PermanentAddress[6] = {0x00, 0x0C, 0x43, 0x12, 0x34, 0x56};
    char Country[2] = {'U', 'S'};
    uint32_t NdisVersion = 0x00060057;
};

class WdiAdapterFixture : public ::testing::Test {
protected:
    static inline int networkActivations = 0;
    static inline int networkDeactivations = 0;
    static inline NTSTATUS bringUpStatus = STATUS_SUCCESS;

    // Firmware commands the tasks send: answered at once, their payloads kept.
    struct SentCommand {
        uint8_t CommandId;
        std::vector<uint8_t> Payload;
    };
    static inline std::mutex commandsLock;
    static inline std::vector<SentCommand> commands;
    static NTSTATUS RecordCommand(PortContext*, uint8_t commandId, uint8_t, uint8_t, uint8_t,
                                  uint8_t, const uint8_t* payload, uint16_t length, FwCmdCallback,
                                  void*, uint32_t) {
        std::lock_guard lock(commandsLock);
        commands.push_back({commandId, std::vector<uint8_t>(payload, payload + length)});
        // Network activation (0x11): byte 1 says which way.
        if (commandId == 0x11 && length > 1) {
            (payload[1] != 0 ? networkActivations : networkDeactivations)++;
        }
        return STATUS_SUCCESS;
    }
    // Whether a chip-configuration text line was sent.
    static bool SentLine(const std::string& line) {
        std::lock_guard lock(commandsLock);
        for (const auto& c : commands) {
            const std::string text(c.Payload.begin(), c.Payload.end());
            if (text.find(line) != std::string::npos) return true;
        }
        return false;
    }

    static NTSTATUS BringUp(AdapterContext* adapter) {
        if (bringUpStatus != STATUS_SUCCESS) return bringUpStatus;
        return wdidouble::BringUp(adapter);
    }
    static NTSTATUS Halt(AdapterContext* adapter) { return wdidouble::Halt(adapter); }

    void SetUp() override {
        os::ClearPoolFaults();
        ASSERT_EQ(os::PoolOutstandingBlocks(), 0u);
        networkActivations = networkDeactivations = 0;
        bringUpStatus = STATUS_SUCCESS;
        gNdisWdiInitFwHwSwHandler = BringUp;
        gNdisWdiHaltHandler = Halt;
        commands.clear();
        gZqCmdSendSetQueryRequest = RecordCommand;
        ASSERT_EQ(host_.Load(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(host_.AllocateAdapter(), STATUS_SUCCESS);
        adapter_ = static_cast<AdapterContext*>(host_.AdapterContext());
        // The shipped values of the settings the capability record follows.
        RegistrySettings& r = adapter_->Registry;
        r.Hlk_feature_optional = 0x83F;
        r.Config_6G = 0xA7;
        r.Country6GEn = 1;
        r.Country59GEn = 1;
        r.Win10dis6G = 1;
        r.FastTransition = 1;
        r.NLOEnable = 1;
        adapter_->Radio = RadioStateBytes{1, 1, 1, 0};
    }

    void TearDown() override {
        os::FlushWorkItems();
        if (opened_) host_.CloseAdapter();
        EXPECT_TRUE(host_.FreeAdapter());
        host_.Unload();
        gNdisWdiInitFwHwSwHandler = NdisWdiInitFwHwSwDefault;
        gNdisWdiHaltHandler = NdisWdiHaltAdapterDefault;
        gZqCmdSendSetQueryRequest = nullptr;
    }

    NDIS_STATUS Open(const AdapterProfile& profile = {}) {
        adapter_->PciDeviceId = profile.DeviceId;
        adapter_->SingleBand = profile.SingleBand;
        adapter_->FwCap6Ghz = profile.FwCap6Ghz;
        adapter_->StreamConfig = profile.StreamConfig;
        std::memcpy(adapter_->PermanentAddress, profile.PermanentAddress, 6);
        std::memcpy(adapter_->CurrentAddress, profile.PermanentAddress, 6);
        adapter_->SettingsBlock->NdisVersion = profile.NdisVersion;
        rlmDomainSetCountry(adapter_, profile.Country[0], profile.Country[1]);
        NDIS_STATUS status = host_.OpenAdapter();
        opened_ = status == STATUS_SUCCESS;
        return status;
    }

    static os::wdi::WdiMessageHeader Header(uint32_t transactionId, uint16_t portId = 0) {
        os::wdi::WdiMessageHeader h;
        h.PortId = portId;
        h.TransactionId = transactionId;
        return h;
    }

    // A task message of a parameter record; the task's work item has run
    // when this returns.
    os::wdi::OidResult Task(uint32_t oid, uint32_t transactionId, const os::wdi::TlvMessage* m,
                            const void* record, uint16_t portId = 0) {
        os::wdi::OidOptions options;
        options.PortNumber = portId;
        auto result = m != nullptr
                          ? host_.SendMessage(oid, Header(transactionId, portId), *m, record, options)
                          : host_.SendOid(oid, Header(transactionId, portId), {}, options);
        os::FlushWorkItems();
        return result;
    }

    bool TaskPending() const { return adapter_->TaskCb.Pending == 1; }

    os::wdi::WdiHost host_;
    AdapterContext* adapter_ = nullptr;
    bool opened_ = false;
};
