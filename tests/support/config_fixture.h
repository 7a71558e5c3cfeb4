// The adapter fixture with an empty configuration store and registry.
#pragma once
#include "os/kernel/registry.h"
#include "os/ndis/config.h"
#include "tests/support/adapter_fixture.h"

class ConfigFixture : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        Config().Clear();
        os::Registry::Reset();
    }
    os::ConfigStore& Config() { return os::AdapterConfig(adapter_->MiniportAdapterHandle); }
};
