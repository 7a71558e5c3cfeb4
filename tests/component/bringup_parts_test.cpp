// Pieces of bring-up and the control thread on their own: the dispatcher's
// guards and the D3cold decision.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/ndiswdi_d3cold.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Builds the buffer pools and port 0 on top of the bare adapter, in that order after the base
// set-up, so that each request below reaches the dispatcher with a live port unless a test passes
// null.
class ControlDispatch : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        BuildPools();
        CreatePort0();
    }
};

TEST_F(ControlDispatch, GuardsAndPayloadChecks) {
    // Half of the four bytes a recovery request needs. The same buffer is sent again while
    // halting, so the two results can be compared.
    uint8_t two[2] = {};
    // A recovery request must carry exactly a 4-byte type.
    EXPECT_EQ(NdisCommonControlDispatch(port0_, INTERNAL_CMD_ERROR_RECOVERY, two, 2),
              STATUS_INVALID_PARAMETER);
    // Unknown ids are refused; known ids without work yet are accepted.
    EXPECT_EQ(NdisCommonControlDispatch(port0_, 0x10000FFF, nullptr, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(NdisCommonControlDispatch(port0_, 0x10000029, nullptr, 0), STATUS_SUCCESS);
    // No port: refused.
    EXPECT_EQ(NdisCommonControlDispatch(nullptr, 0x10000029, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // While halting everything is dropped silently, even a malformed request.
    adapter_->AdapterFlags.fetch_or(AF_HALTING);
    // This call returned STATUS_INVALID_PARAMETER above. Success now shows that the halting check
    // comes before the payload check.
    EXPECT_EQ(NdisCommonControlDispatch(port0_, INTERNAL_CMD_ERROR_RECOVERY, two, 2),
              STATUS_SUCCESS);
    // With the flag still set, the scan abort below would also return success, but for being
    // dropped rather than handled.
    adapter_->AdapterFlags.fetch_and(~AF_HALTING);
    // The scan abort does nothing while no scan runs.
    EXPECT_EQ(NdisCommonControlDispatch(port0_, 0x10000301, nullptr, 0), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- D3cold

struct BusAnswers {
    // The callbacks below are lambdas without captures and ignore their context argument, so the
    // answers they give and the counts they keep live in statics. Statics outlast a test, which is
    // why the fixture resets the counters.
    static inline uint8_t capable = 0;
    static inline int sets = 0;
    static inline uint8_t lastSet = 0xFF;
    static inline int derefs = 0;
};

// Plays the bus driver. It answers just one query, the D3cold GUID with a 72-byte record of
// version 1, and leaves the record untouched for any other.
NTSTATUS Provide(void*, const os::Guid& type, uint16_t size, uint16_t version, void* record) {
    if (!(type == GUID_D3COLD_SUPPORT_INTERFACE) || size != 72 || version != 1) {
        return STATUS_NOT_SUPPORTED;
    }
    auto* i = static_cast<D3ColdSupportInterface*>(record);
    // Six callbacks are filled in. The last test of this file shows that a record with just one of
    // them is turned down.
    i->InterfaceDereference = [](void*) { BusAnswers::derefs++; };
    i->SetD3ColdSupport = [](void*, uint8_t enable) {
        BusAnswers::sets++;
        BusAnswers::lastSet = enable;
    };
    i->GetIdleWakeInfo = [](void*, uint32_t*) { return STATUS_SUCCESS; };
    i->GetD3ColdCapability = [](void*, uint8_t* c) {
        *c = BusAnswers::capable;
        return STATUS_SUCCESS;
    };
    // Fixed at 1, so the capability answer above is the one bus input that differs between the
    // cases.
    i->GetBusDriverD3ColdSupport = [](void*, uint8_t* c) {
        *c = 1;
        return STATUS_SUCCESS;
    };
    i->GetLastTransitionStatus = [](void*, uint32_t*) { return STATUS_SUCCESS; };
    return STATUS_SUCCESS;
}

class D3Cold : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        os::SetInterfaceProvider(Provide);
        // The decision test expects an exact number of releases, so a count left by an earlier
        // test would break it.
        BusAnswers::sets = BusAnswers::derefs = 0;
    }
    void TearDown() override {
        os::SetInterfaceProvider(nullptr);
        AdapterFixture::TearDown();
    }
};

TEST_F(D3Cold, DecisionFromBusDriverAndPlatformSwitches) {
    struct Case {
        const char* name;
        uint8_t capable;
        uint8_t ad3c;
        std::vector<uint8_t> zqfg;
        bool enable;
        // Expected PlatformD3Cfg. In the table 0x1 goes with a capable bus and 0x2 with one that
        // is not, 0x4 appears where a platform switch enables and 0x8 where one disables.
        uint32_t bits;
    };
    // In the third case code 6 stands before 5 and wins, so a bus that is not capable still ends
    // enabled with 0x2 | 0x4 = 0x6. In the fifth, AD3C and code 5 cancel out: neither 0x4 nor 0x8
    // is set and the bus answer stands.
    const Case cases[] = {
        {"bus only, capable", 1, 0, {}, true, 0x1},
        {"bus only, not capable", 0, 0, {}, false, 0x2},
        {"6 before 5 enables against the bus", 0, 0, {1, 6, 5}, true, 0x2 | 0x4},
        {"5 disables", 1, 0, {5}, false, 0x1 | 0x8},
        {"AD3C with 5: the bus decides", 1, 1, {5}, true, 0x1},
        {"AD3C alone enables", 0, 1, {}, true, 0x2 | 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->PlatformD3Cfg = 0;
        BusAnswers::capable = c.capable;
        // The platform's switches as bring-up read them from AD3C and ZQFG.
        SarPlatformTables& t = adapter_->SarTables;
        // Without the reset, codes of a longer list would stay behind a shorter one: after {1, 6,
        // 5}, the case {5} would leave 6 and 5 in the bytes after it.
        t = SarPlatformTables{};
        t.Ad3c[0] = c.ad3c;
        t.Ad3cCount = 1;
        t.Zqfg[ZQFG_COUNT_AT] = static_cast<uint8_t>(c.zqfg.size());
        std::copy(c.zqfg.begin(), c.zqfg.end(), t.Zqfg + ZQFG_CODES_AT);
        // This length counts the bytes before the codes too, unlike the count byte inside the
        // table: {1, 6, 5} gives ZQFG_CODES_AT + 3 here and 3 there.
        t.ZqfgCount = static_cast<uint16_t>(ZQFG_CODES_AT + c.zqfg.size());
        ASSERT_EQ(D3ColdInterfaceInit(adapter_, adapter_->MiniportAdapterHandle), STATUS_SUCCESS);
        EXPECT_EQ(GetD3ColdSupport(adapter_), c.enable);
        EXPECT_EQ(adapter_->PlatformD3Cfg, c.bits);
        uint32_t cfg = 0;
        GetPlatformD3Cfg(adapter_, &cfg);
        EXPECT_EQ(cfg, c.bits);
        D3ColdInterfaceDeinit(adapter_);
    }
    // One release for each of the six cases: every successful init is paired with a deinit that
    // gives the interface back.
    EXPECT_EQ(BusAnswers::derefs, 6);
}

TEST_F(D3Cold, NothingWithoutADeviceObjectOrACompleteInterface) {
    // The provider would answer, but without a device object the init ends with no interface.
    EXPECT_EQ(D3ColdInterfaceInit(adapter_, nullptr), STATUS_D3COLD_NO_INTERFACE);
    // Reports success for any query yet sets a single callback, so the status alone must not be
    // enough for the init to accept the interface.
    os::SetInterfaceProvider([](void*, const os::Guid&, uint16_t, uint16_t, void* record) {
        static_cast<D3ColdSupportInterface*>(record)->SetD3ColdSupport = [](void*, uint8_t) {};
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(D3ColdInterfaceInit(adapter_, adapter_->MiniportAdapterHandle),
              STATUS_D3COLD_NO_INTERFACE);
    EXPECT_FALSE(GetD3ColdSupport(adapter_));
    SetD3ColdSupport(adapter_, 1);
    // A marker value: with no interface the getter must leave the caller's variable as it was, not
    // write 0.
    uint32_t cfg = 0xABCD;
    GetPlatformD3Cfg(adapter_, &cfg);
    EXPECT_EQ(cfg, 0xABCDu);
}

}  // namespace
