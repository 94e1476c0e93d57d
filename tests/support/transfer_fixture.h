// Transfer objects made by the reference host, for the transfer object's
// own tests: with the module loaded as a host loads it, or linked into the
// test binary where a test reaches into the record.
#pragma once

#include <functional>
#include <vector>

#include "tests/support/module_host.h"
#include "transfer/module_lock.h"
#include "transfer/transfer_record.h"

namespace quillo::testing {

template <class Base>
class TransferFixture : public Base {
protected:
    // A new transfer object as a caller holds it; released at the end of the
    // test unless the test releases it first.
    IZebQuillo* MakeTransfer() {
        IZebQuillo* transfer = nullptr;
        EXPECT_EQ(this->host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer), StatusOk);
        if (transfer) transfers_.push_back(transfer);
        return transfer;
    }
    void ReleaseTransfer(IZebQuillo* transfer) {
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it)
            if (*it == transfer) {
                transfers_.erase(it);
                break;
            }
        EXPECT_EQ(transfer->Release(), 0u);
    }
    void TearDown() override {
        for (IZebQuillo* transfer : transfers_) EXPECT_EQ(transfer->Release(), 0u);
        transfers_.clear();
        // A last release made on a worker leaves that worker a few steps
        // more in the module before it may be unloaded.
        bool mayUnload = false;
        for (int wait = 0; wait < 5000 && !mayUnload; ++wait) {
            mayUnload = this->host.module().canUnloadNow() == StatusOk;
            if (!mayUnload) host::SleepMilliseconds(1);
        }
        EXPECT_TRUE(mayUnload);
        Base::TearDown();
    }

    std::vector<IZebQuillo*> transfers_;
};

using LoadedTransferTest = TransferFixture<LoadedModuleTest>;

// The linked module's record is reachable; its lock must be gone once the
// last instance has.
class LinkedTransferTest : public TransferFixture<LinkedModuleTest> {
protected:
    void TearDown() override {
        TransferFixture<LinkedModuleTest>::TearDown();
        EXPECT_EQ(ModuleLockUses(), 0);
    }
};

inline TransferRecord* RecordOfTransfer(IZebQuillo* transfer) { return TransferOf(host::InstanceOf(transfer)); }

// What a start leaves in the record for the delivery: the outer object and
// the caller's objects, held, with the transfer's status. (The starts
// themselves are tested with the HTTP client.)
inline void HoldCallerObjects(IZebQuillo* transfer, IZebDataStream* stream, IZebTransferNotify* notify,
                              StatusCode status) {
    TransferRecord* record = RecordOfTransfer(transfer);
    record->outerObject = OuterObjectOf(host::InstanceOf(transfer));
    record->dataStream = stream;
    record->transferNotify = notify;
    if (stream) stream->AddRef();
    if (notify) notify->AddRef();
    record->transferStatus = status;
}

// A recording status object that also runs a test's own code when the
// completion arrives, before it logs it.
class HookedNotify final : public IZebTransferNotify {
public:
    StatusCode ZEB_CALL QueryInterface(const ZebId* iid, void** out) override {
        return recorder.QueryInterface(iid, out);
    }
    std::uint32_t ZEB_CALL AddRef() override { return recorder.AddRef(); }
    std::uint32_t ZEB_CALL Release() override { return recorder.Release(); }
    StatusCode ZEB_CALL DataStarted(std::int32_t zero, IZebDataStream* stream) override {
        return recorder.DataStarted(zero, stream);
    }
    StatusCode ZEB_CALL Completed(StatusCode status, IZebDataStream* stream) override {
        if (onCompleted) onCompleted();
        return recorder.Completed(status, stream);
    }
    StatusCode ZEB_CALL Progress(StatusCode status, IZebDataStream* stream, std::int32_t zero,
                                 std::int32_t expectedLength, std::uint32_t bytesSoFar,
                                 std::uint32_t blockLength) override {
        return recorder.Progress(status, stream, zero, expectedLength, bytesSoFar, blockLength);
    }

    host::RecordingNotify recorder;
    std::function<void()> onCompleted;
};

}  // namespace quillo::testing
