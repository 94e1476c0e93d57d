// Hosts for tests: the reference host with the module loaded from beside
// the test binary, or with the module linked into the test binary itself
// (for what only the same copy of the C++ run-time can show, such as the
// new-handler, and for the module's insides).
#pragma once

#include <gtest/gtest.h>

#include "frame/entry_points.h"
#include "host/reference_host.h"

namespace quillo::testing {

inline host::ModuleEntryPoints LinkedModuleEntryPoints() {
    host::ModuleEntryPoints entryPoints;
    entryPoints.getClassForm = &::DllGetClassForm;
    entryPoints.getClassInfo = &::DllGetClassInfo;
    entryPoints.getInterface = &::DllGetInterface;
    entryPoints.getClassObject = &::DllGetClassObject;
    entryPoints.canUnloadNow = &::DllCanUnloadNow;
    entryPoints.configure = &::QuilloConfigure;
    entryPoints.configureTransfer = &::QuilloConfigureTransfer;
    entryPoints.setTrace = &::QuilloSetTrace;
    return entryPoints;
}

// Checks after each test that the module gave back everything it took from
// the host.
class HostedTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(host.instancesAlive(), 0);
        EXPECT_EQ(host.allocator().blocksOutstanding(), 0u);
        EXPECT_EQ(host.allocator().bytesOutstanding(), 0u);
        EXPECT_EQ(host.allocator().strayFrees(), 0);
        EXPECT_EQ(host.services().referenceCount(), 1u);
        EXPECT_EQ(host.hostInfo().referenceCount(), 1u);
        EXPECT_EQ(host.notifications().referenceCount(), 1u);
    }
    host::ReferenceHost host;
};

// The module as the host application sees it: loaded by path.
class LoadedModuleTest : public HostedTest {
protected:
    void SetUp() override { ASSERT_TRUE(host.LoadModule()) << host.loadError(); }
};

// The module linked into the test binary. Its allocator reference would
// outlive this test's host, so it is cleared again afterwards.
class LinkedModuleTest : public HostedTest {
protected:
    void SetUp() override { host.UseEntryPoints(LinkedModuleEntryPoints()); }
    void TearDown() override;
};

}  // namespace quillo::testing
