/*
 * Checks for leaks first, then clears the allocator pointer the linked module kept.
 */
#include "tests/support/module_host.h"

#include "frame/allocation.h"

namespace quillo::testing {

void LinkedModuleTest::TearDown() {
    HostedTest::TearDown();
    moduleAllocator.store(nullptr);
}

}  // namespace quillo::testing
