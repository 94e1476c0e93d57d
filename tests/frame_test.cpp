// The component frame through the reference host: entry points, the class
// table, interface objects and their counts, allocation and registration.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "frame/allocation.h"
#include "frame/interface_object.h"
#include "tests/support/module_host.h"

using namespace quillo;
using namespace quillo::testing;
using quillo::host::InstanceOf;
using quillo::host::InterfaceCount;
using quillo::host::OuterCount;

namespace {


// Drives the plug-in module through its exported entry points from a reference host that counts
// allocations, live instances and references. A typical test makes an instance, asks the module
// for an interface on it, and follows the counts up and back down, ending with the module ready to
// unload. Failing allocations are switched on between these steps, so the order of calls decides
// which allocation fails. FrameTest works on a loaded module; FrameInsideTest links the module in,
// so that its tests can also read liveObjects and moduleAllocator and install a new-handler.
const CreateHookFn UntouchedCreate = reinterpret_cast<CreateHookFn>(std::uintptr_t{0x1234});
const DestroyHookFn UntouchedDestroy = reinterpret_cast<DestroyHookFn>(std::uintptr_t{0x5678});
// One digit away from the A7BC0117 class in the class-info table, so a look-up that compared less
// than the whole id could take it for a known class.
constexpr ZebId UnknownClass = ParseZebId("{A7BC0118-0B36-11D0-B8ED-0020AF233A70}");

// The outs start with marker values, so a test can tell an out that was written from one left
// alone. The status has no preset: ClassFormOf fills it.
struct Form {
    StatusCode status;
    std::uint32_t size = 0xFEEDu;
    CreateHookFn createHook = UntouchedCreate;
    DestroyHookFn destroyHook = UntouchedDestroy;
};

// A null clsid goes through to the module unchanged, since asking for no class is one of the cases
// under test.
Form ClassFormOf(const host::ModuleEntryPoints& module, const ZebId* clsid) {
    Form form;
    form.status = module.getClassForm(clsid, &form.size, &form.createHook, &form.destroyHook);
    return form;
}

class FrameTest : public LoadedModuleTest {
protected:
    // An instance of the registration class: the head alone, so every
    // reference on it is the frame's.
    void* MakeRegisterInstance() {
        // The new instance carries one reference, which the caller gives back with
        // OuterObjectOf(record)->Release(). A failed creation is noted but does not stop the test
        // here.
        void* record = nullptr;
        EXPECT_EQ(host.MakeInstance(CLSID_CZebQuilloRegister, &record), StatusOk);
        return record;
    }
};

TEST_F(FrameTest, ClassFormReportsTheFirstClassWhenAskedForNone) {
    Form none = ClassFormOf(host.module(), nullptr);
    Form transfer = ClassFormOf(host.module(), &CLSID_CZebQuillo);
    Form factory = ClassFormOf(host.module(), &CLSID_CInetFactory);
    Form registration = ClassFormOf(host.module(), &CLSID_CZebQuilloRegister);
    for (const Form* form : {&none, &transfer, &factory, &registration}) {
        EXPECT_EQ(form->status, StatusOk);
        EXPECT_NE(form->createHook, UntouchedCreate);
        EXPECT_NE(form->destroyHook, UntouchedDestroy);
    }
    // Size and both hooks must match: asked for no class, the module answers with the form of
    // CLSID_CZebQuillo.
    EXPECT_EQ(none.size, transfer.size);
    EXPECT_EQ(none.createHook, transfer.createHook);
    EXPECT_EQ(none.destroyHook, transfer.destroyHook);
    EXPECT_GT(transfer.size, sizeof(InstanceHead));
    EXPECT_GT(factory.size, sizeof(InstanceHead));
    EXPECT_NE(factory.createHook, transfer.createHook);
    EXPECT_NE(factory.destroyHook, transfer.destroyHook);
    // The registration class adds nothing to InstanceHead, while the two classes above must be
    // larger than it.
    EXPECT_EQ(registration.size, sizeof(InstanceHead));
}

TEST_F(FrameTest, ClassFormOfAnUnknownClassLeavesTheOutsAlone) {
    Form form = ClassFormOf(host.module(), &UnknownClass);
    EXPECT_EQ(form.status, ErrNoClass);
    EXPECT_EQ(form.size, 0xFEEDu);
    EXPECT_EQ(form.createHook, UntouchedCreate);
    EXPECT_EQ(form.destroyHook, UntouchedDestroy);
}

TEST_F(FrameTest, ClassObjectIsNeverGiven) {
    // The variable's own address serves as the marker: it is neither null nor an interface, so a
    // module that cleared the out would be caught as well as one that filled it.
    void* out = &out;
    EXPECT_EQ(host.module().getClassObject(&CLSID_CZebQuillo, &IID_IZebQuillo, &out), ErrNoClass);
    EXPECT_EQ(out, &out);
}

TEST_F(FrameTest, InterfaceLookUpIsLimitedToTheGivenClass) {
    // The class id narrows the search: IID_IZebRegister is found under its own class or with a
    // null class id, but not under another class. A null class id still does not make an unlisted
    // interface such as IID_IClassFactory available.
    struct Case {
        const char* name;
        const ZebId* clsid;
        const ZebId* iid;
        StatusCode expected;
    } cases[] = {
        {"register of the transfer class", &CLSID_CZebQuillo, &IID_IZebRegister, ErrNoInterface},
        {"register of the factory", &CLSID_CInetFactory, &IID_IZebRegister, ErrNoInterface},
        {"register of no class", nullptr, &IID_IZebRegister, StatusOk},
        {"register of its own class", &CLSID_CZebQuilloRegister, &IID_IZebRegister, StatusOk},
        {"transfer interface of the registration class", &CLSID_CZebQuilloRegister, &IID_IZebQuillo,
         ErrNoInterface},
        {"ftp interface of the factory", &CLSID_CInetFactory, &IID_IZebInetFtp, ErrNoInterface},
        {"the class-factory interface", nullptr, &IID_IClassFactory, ErrNoInterface},
        {"an unknown class", &UnknownClass, &IID_IZebRegister, ErrNoInterface},
    };
    // One registration instance serves all the cases, even those naming another class, so the
    // results follow from the clsid argument and not from the instance's own class.
    void* record = MakeRegisterInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = &out;
        EXPECT_EQ(host.module().getInterface(record, c.clsid, c.iid, &out), c.expected);
        // A refused look-up must neither write the out nor leave a reference on the instance. This
        // differs from running out of memory, where the out is set to null.
        if (c.expected != StatusOk) {
            EXPECT_EQ(out, &out);
            EXPECT_EQ(OuterCount(record), 1u);
            continue;
        }
        EXPECT_EQ(InstanceOf(out), record);
        // The creation reference plus two held by the new interface object make 3. Its last
        // Release gives both back, so the count is 1 again for the next case.
        EXPECT_EQ(OuterCount(record), 3u);
        EXPECT_EQ(static_cast<IZebRegister*>(out)->Release(), 0u);
        EXPECT_EQ(OuterCount(record), 1u);
    }
    OuterObjectOf(record)->Release();
}

TEST_F(FrameTest, ClassInfoIsElevenRecordsInOneBlock) {
    // The order of the rows is part of what is checked, as record i is compared with row i. The
    // null row stands for a final record of 40 zero bytes.
    const char* expected[11][2] = {
        {"{A7BC0117-0B36-11D0-B8ED-0020AF233A70}", "{00000001-0000-0000-C000-000000000046}"},
        {"{A7BC0117-0B36-11D0-B8ED-0020AF233A70}", "{5C1DEF60-332E-11D2-8FC6-006097414E5C}"},
        {"{A7BC0117-0B36-11D0-B8ED-0020AF233A70}", "{E58EE2CC-3D86-11D0-90AC-00059A80E82F}"},
        {"{A7BC0117-0B36-11D0-B8ED-0020AF233A70}", "{B22D3324-C88C-11D0-A3D0-00A0246E22B3}"},
        {"{A7BC0117-0B36-11D0-B8ED-0020AF233A70}", "{B22D3324-C88C-11D0-A3D0-00B0236E22B3}"},
        {"{A7BC011D-0B36-11D0-B8ED-0020AF233A70}", "{00000001-0000-0000-C000-000000000046}"},
        {"{A7BC011D-0B36-11D0-B8ED-0020AF233A70}", "{AC3E7803-0002-8FE5-0000-080007160DC3}"},
        {"{D9EA9F86-406C-11D0-ADF8-08000701C9E7}", "{00000001-0000-0000-C000-000000000046}"},
        {"{D9EA9F86-406C-11D0-ADF8-08000701C9E7}", "{EFBE640B-7CAC-11D1-AA4A-00A0C9091428}"},
        {"{D9EA9F86-406C-11D0-ADF8-08000701C9E7}", "{3886350E-72E1-11D0-BB93-000502E4AEEF}"},
        {nullptr, nullptr},
    };
    ClassInfoRecord* table = nullptr;
    ASSERT_EQ(host.module().getClassInfo(&host.allocator(), &table), StatusOk);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(host.allocator().allocations(), 1);
    // A record is 16 + 4 + 16 + 4 = 40 bytes, and 11 records make 440. One allocation of that size
    // means that the table has no separate blocks behind it.
    EXPECT_EQ(host.allocator().lastRequestSize(), 440u);
    EXPECT_EQ(host.allocator().bytesOutstanding(), 440u);

    const auto* bytes = reinterpret_cast<const unsigned char*>(table);
    // The first record in full, byte by byte.
    const unsigned char first[40] = {0x17, 0x01, 0xBC, 0xA7, 0x36, 0x0B, 0xD0, 0x11, 0xB8, 0xED,
                                     0x00, 0x20, 0xAF, 0x23, 0x3A, 0x70, 0xC0, 0x01, 0x05, 0x08,
                                     0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes, first, 40));
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i + 1);
        // Starting from zeros lets the last row, which has no ids, be compared without a special
        // case.
        unsigned char record[40] = {0};
        if (expected[i][0]) {
            // An id's text is 38 characters with its braces and hyphens, and the terminator makes
            // 39.
            char classText[39], interfaceText[39];
            std::memcpy(classText, expected[i][0], 39);
            std::memcpy(interfaceText, expected[i][1], 39);
            ZebId classId = ParseZebId(classText), interfaceId = ParseZebId(interfaceText);
            // The id is copied as it lies in memory, where its first three groups are
            // little-endian: A7BC0117 becomes 17 01 BC A7, as in the literal bytes above.
            std::memcpy(record, &classId, 16);
            std::memcpy(record + 16, "\xC0\x01\x05\x08", 4);
            std::memcpy(record + 20, &interfaceId, 16);
            std::memcpy(record + 36, "\x01\x00\x00\x00", 4);
        }
        EXPECT_EQ(0, std::memcmp(bytes + 40 * i, record, 40));
    }
    // The table belongs to the caller, and one Free through the allocator that was passed in
    // returns all of it.
    host.allocator().Free(table);
}

// A new-handler that makes room by letting the allocator give again.
host::HostAllocator* roomAllocator = nullptr;
// Kept at namespace scope, like the allocator pointer, because a new-handler takes no arguments.
int newHandlerCalls = 0;
// The first call changes nothing and the second ends the failures, so an allocation succeeds only
// if it keeps retrying after a handler call that did not help.
void MakeRoom() {
    ++newHandlerCalls;
    if (newHandlerCalls >= 2) roomAllocator->FailAll(false);
}

// Installs MakeRoom for the length of a block and puts the earlier handler back at its end, also
// when a fatal assertion returns early. Construction resets the call count, which can still be
// read after the scope has closed.
class NewHandlerScope {
public:
    explicit NewHandlerScope(host::HostAllocator* allocator) : previous_(std::set_new_handler(MakeRoom)) {
        roomAllocator = allocator;
        newHandlerCalls = 0;
    }
    ~NewHandlerScope() { std::set_new_handler(previous_); }

private:
    std::new_handler previous_;
};

TEST_F(FrameTest, ClassInfoWithoutMemoryGivesNone) {
    host.allocator().FailAll(true);
    // Preset to a non-null marker, so the null found afterwards must have been written by the
    // module.
    ClassInfoRecord* table = reinterpret_cast<ClassInfoRecord*>(&table);
    EXPECT_EQ(host.module().getClassInfo(&host.allocator(), &table), ErrOutOfMemory);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(host.allocator().attempts(), 1);
}

TEST_F(FrameTest, InterfaceObjectsHoldTwoOuterReferencesEach) {
    // Taken before any instance exists, this shows that the later refusals to unload come from the
    // objects made here.
    EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
    void* record = MakeRegisterInstance();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);
    EXPECT_EQ(OuterCount(record), 1u);

    IZebRegister* first = nullptr;
    ASSERT_EQ(host.module().getInterface(record, &CLSID_CZebQuilloRegister, &IID_IZebRegister,
                                         reinterpret_cast<void**>(&first)),
              StatusOk);
    EXPECT_EQ(InterfaceCount(first), 1);
    EXPECT_EQ(InstanceOf(first), record);
    EXPECT_EQ(OuterCount(record), 3u);
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);

    // A further AddRef adds one outer reference, not two: with n references on one interface
    // object the instance gains n + 1. Here n = 2 gives 1 + 3 = 4.
    EXPECT_EQ(first->AddRef(), 2u);
    EXPECT_EQ(OuterCount(record), 4u);
    EXPECT_EQ(first->Release(), 1u);
    EXPECT_EQ(OuterCount(record), 3u);

    // Another object through the first one's QueryInterface, which asks the
    // outer object, which asks the module with the instance's class.
    IZebRegister* second = nullptr;
    // The second object brings its own pair of references, 3 + 2 = 5, and does not share the first
    // one's count.
    ASSERT_EQ(first->QueryInterface(&IID_IZebRegister, reinterpret_cast<void**>(&second)), StatusOk);
    EXPECT_NE(second, first);
    EXPECT_EQ(OuterCount(record), 5u);
    void* other = &other;
    EXPECT_EQ(first->QueryInterface(&IID_IZebQuillo, &other), ErrNoInterface);
    EXPECT_EQ(OuterCount(record), 5u);

    // The difference is what counts: the first object's block must be freed at its last Release,
    // while the second object keeps working.
    std::int64_t freesBefore = host.allocator().frees();
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(host.allocator().frees(), freesBefore + 1);
    EXPECT_EQ(OuterCount(record), 3u);
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(OuterCount(record), 1u);
    // The instance is still there, and the host will call its DestroyHook.
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);
    EXPECT_EQ(host.instancesAlive(), 1);
    // Gives back the creation reference, the last one. Until then the instance alone keeps the
    // module from unloading.
    OuterObjectOf(record)->Release();
    EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
}

TEST_F(FrameTest, InstanceGoesWithItsLastInterface) {
    IZebRegister* registration = nullptr;
    // Unlike MakeInstance, this leaves no creation reference with the caller. The interface
    // object's two references are all that keep the instance, so the one Release below destroys
    // both.
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuilloRegister, IID_IZebRegister, &registration), StatusOk);
    EXPECT_EQ(host.instancesAlive(), 1);
    EXPECT_EQ(host.allocator().blocksOutstanding(), 2u);  // the record and the object
    EXPECT_EQ(registration->Release(), 0u);
    EXPECT_EQ(host.instancesAlive(), 0);
    EXPECT_EQ(host.module().canUnloadNow(), StatusOk);

    // The same through the host services, as another plug-in asks.
    void* other = nullptr;
    ASSERT_EQ(host.services().CreateInstance(&CLSID_CZebQuilloRegister, &IID_IZebRegister, &other), StatusOk);
    EXPECT_EQ(OuterCount(InstanceOf(other)), 2u);
    EXPECT_EQ(static_cast<IZebRegister*>(other)->Release(), 0u);
    EXPECT_EQ(host.instancesAlive(), 0);
}

TEST_F(FrameTest, InterfaceObjectWithoutMemoryTakesNothing) {
    void* record = MakeRegisterInstance();
    // Switched on after the instance is made, so the allocation that fails is the interface
    // object's.
    host.allocator().FailAll(true);
    void* out = &out;
    EXPECT_EQ(host.module().getInterface(record, &CLSID_CZebQuilloRegister, &IID_IZebRegister, &out),
              ErrOutOfMemory);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(OuterCount(record), 1u);
    host.allocator().FailAll(false);
    OuterObjectOf(record)->Release();
    // No object was left counted behind.
    EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
}

TEST_F(FrameTest, EveryAllocationFailedInTurnLeavesNothingBehind) {
    int failed = 0;
    // The first pass fails the record and the second the interface object; the third has nothing
    // left to fail and ends the loop. The bound of 10 stops the test if creation never succeeds.
    for (int n = 1; n < 10; ++n) {
        SCOPED_TRACE(n);
        host.allocator().FailNth(n);
        IZebRegister* registration = nullptr;
        StatusCode status = host.CreateInstance(CLSID_CZebQuilloRegister, IID_IZebRegister, &registration);
        // Ends the injected failure before the checks, so that it cannot strike an allocation
        // outside this attempt.
        host.allocator().FailNth(0);
        if (status == StatusOk) {
            registration->Release();
            break;
        }
        ++failed;
        EXPECT_EQ(status, ErrOutOfMemory);
        EXPECT_EQ(registration, nullptr);
        // On the second pass the record already exists when the interface object fails, so zero
        // blocks means that it was destroyed again.
        EXPECT_EQ(host.allocator().blocksOutstanding(), 0u);
        EXPECT_EQ(host.instancesAlive(), 0);
        EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
    }
    EXPECT_EQ(failed, 2);  // the record, then the interface object
}

TEST_F(FrameTest, RegisterEntersFivePairsWithTheCallersContext) {
    IZebRegister* registration = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuilloRegister, IID_IZebRegister, &registration), StatusOk);
    host::RecordingRegistry registry;
    // The top bit of the 32-bit value is set, so a context passed through a signed 32-bit type
    // would come out changed where pointers are 64 bits wide.
    const std::uintptr_t context = static_cast<std::uintptr_t>(0xC0FFEE42u);
    EXPECT_EQ(registration->Register(&registry, context), StatusOk);

    const ZebId* pairs[5][2] = {
        {&CLSID_CZebQuillo, &IID_IZebQuillo},
        {&CLSID_CInetFactory, &IID_IZebBrowserServices},
        {&CLSID_CInetFactory, &IID_IZebBrowserServices_V1},
        {&CLSID_CZebQuillo, &IID_IZebInetIdle},
        {&CLSID_CZebQuillo, &IID_IZebNotificationClient},
    };
    // Fatal on a mismatch, because the loop below indexes five calls.
    ASSERT_EQ(registry.calls().size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const host::RegistryCall& call = registry.calls()[i];
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(call.context, context);
        EXPECT_TRUE(call.classId == *pairs[i][0]);
        EXPECT_TRUE(call.interfaceId == *pairs[i][1]);
        EXPECT_NE(call.entry, nullptr);
        EXPECT_EQ(call.entry, registry.calls()[0].entry);  // one variable for the whole call
        EXPECT_EQ(call.entryValue, 0u);
    }
    // Register must not keep a reference on the registry after it returns.
    EXPECT_EQ(registry.referenceCount(), 1u);
    registration->Release();
}

TEST_F(FrameTest, RegisterStopsAtTheFirstFailure) {
    IZebRegister* registration = nullptr;
    ASSERT_EQ(host.CreateInstance(CLSID_CZebQuilloRegister, IID_IZebRegister, &registration), StatusOk);
    host::RecordingRegistry registry;
    // The status must come back unchanged from the third call. Three recorded calls, the failed
    // one included, show that the last two pairs were not tried.
    registry.FailCall(3, 0x80049999u);
    EXPECT_EQ(registration->Register(&registry, 7), 0x80049999u);
    ASSERT_EQ(registry.calls().size(), 3u);
    EXPECT_TRUE(registry.calls()[2].interfaceId == IID_IZebBrowserServices_V1);
    registration->Release();
}

// ---- what only the module's own copy of the run-time shows: the
// new-handler and the general allocation

class FrameInsideTest : public LinkedModuleTest {};

TEST_F(FrameInsideTest, InterfaceObjectAllocationWaitsForTheNewHandler) {
    void* record = nullptr;
    ASSERT_EQ(host.MakeInstance(CLSID_CZebQuilloRegister, &record), StatusOk);
    // Later checks are relative to this value, which is read after the instance is made, so they
    // count the interface object alone.
    std::int32_t live = liveObjects.load();
    host.allocator().FailAll(true);
    std::int64_t attempts = host.allocator().attempts();
    void* out = nullptr;
    {
        NewHandlerScope scope(&host.allocator());
        EXPECT_EQ(host.module().getInterface(record, nullptr, &IID_IZebRegister, &out), StatusOk);
    }
    // The first try fails and the handler changes nothing; the second fails and the handler ends
    // the failures; the third succeeds. That makes two handler calls and three attempts.
    EXPECT_EQ(newHandlerCalls, 2);
    EXPECT_EQ(host.allocator().attempts(), attempts + 3);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(liveObjects.load(), live + 1);
    EXPECT_EQ(OuterCount(record), 3u);
    static_cast<IZebRegister*>(out)->Release();
    EXPECT_EQ(liveObjects.load(), live);
    OuterObjectOf(record)->Release();
}

TEST_F(FrameInsideTest, ClassInfoIsNotRetried) {
    host.allocator().FailAll(true);
    ClassInfoRecord* table = nullptr;
    {
        // The handler would make room if it were called, so an unchanged count of 0 proves that
        // the class table is tried once and then given up.
        NewHandlerScope scope(&host.allocator());
        EXPECT_EQ(host.module().getClassInfo(&host.allocator(), &table), ErrOutOfMemory);
    }
    EXPECT_EQ(newHandlerCalls, 0);
    EXPECT_EQ(host.allocator().attempts(), 1);
    EXPECT_EQ(table, nullptr);
}

// A minimal class for testing the allocation that ModuleObject supplies: without memory, new must
// give null and not throw.
struct SmallObject : ModuleObject {
    int value = 0;
};

TEST_F(FrameInsideTest, GeneralAllocationNeedsACreateHookFirst) {
    moduleAllocator.store(nullptr);  // as the library is when it has just been loaded
    EXPECT_EQ(ModuleAllocate(16), nullptr);
    EXPECT_EQ(new SmallObject, nullptr);
    // The address was never allocated by the module, so this call is harmless only while no
    // allocator is set.
    ModuleFree(&host);  // nothing to give it to: nothing happens

    void* record = nullptr;
    // Making an instance is what hands the host's allocator to the module; from here on the
    // general allocation has somewhere to go.
    ASSERT_EQ(host.MakeInstance(CLSID_CZebQuilloRegister, &record), StatusOk);
    EXPECT_EQ(moduleAllocator.load(), &host.allocator());
    void* block = ModuleAllocate(24);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(host.allocator().lastRequestSize(), 24u);
    ModuleFree(block);

    // One try and no new-handler: a caller of the general allocation copes.
    host.allocator().FailAll(true);
    std::int64_t attempts = host.allocator().attempts();
    {
        NewHandlerScope scope(&host.allocator());
        EXPECT_EQ(new SmallObject, nullptr);
    }
    EXPECT_EQ(newHandlerCalls, 0);
    EXPECT_EQ(host.allocator().attempts(), attempts + 1);
    // Allocation is restored before the instance is released, and the fixture gets the host back
    // in working order.
    host.allocator().FailAll(false);
    OuterObjectOf(record)->Release();
}

}  // namespace
