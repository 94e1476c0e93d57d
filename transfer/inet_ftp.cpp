// IZebInetFtp on CZebQuillo: an FTP session on the caller's thread (open,
// change directory, upload, close) over the transfer object's one FTP
// client. The client belongs to the record: a later ftp start replaces it,
// the instance's DestroyHook deletes it, whichever interfaces were used, so
// making or destroying this interface object leaves it alone. While a
// download runs on it, its connections are the download's: the session's
// operations refuse with ErrBusy rather than talk over them.
#include "frame/class_table.h"
#include "frame/interface_object.h"
#include "ftp/ftp_download.h"
#include "transfer/transfer_record.h"

namespace quillo {

namespace {

class CZebQuillo_IZebInetFtp : public InterfaceObject<IZebInetFtp> {
public:
    std::uint32_t ZEB_CALL Release() override { return ReleaseInterfaceObject(this); }

    std::uint32_t ZEB_CALL Open(const char* host, const char* user, const char* password) override {
        return InSession(true, ErrOutOfMemory, [&](CFTPAsync* ftp) {
            // A host written host:port logs in on that port.
            return ftp->Login(host, user, password, FtpControlPort);
        });
    }

    std::uint32_t ZEB_CALL Close() override {
        return InSession(false, StatusOk, [](CFTPAsync* ftp) { return ftp->Quit(); });
    }

    std::uint32_t ZEB_CALL Upload(const char* localPath, const char* remoteName) override {
        return InSession(false, ErrNoFtpClient, [&](CFTPAsync* ftp) { return ftp->Upload(localPath, remoteName); });
    }

    std::uint32_t ZEB_CALL ChangeDirectory(const char* directory) override {
        return InSession(false, ErrNoFtpClient, [&](CFTPAsync* ftp) { return ftp->ChangeDirectory(directory); });
    }

    std::uint32_t ZEB_CALL SetProgressCallback(FtpProgressCallback callback) override {
        return InSession(true, ErrNoFtpClient, [&](CFTPAsync* ftp) { return ftp->SetProgressCallback(callback); });
    }

    void SetUp() {}
    void TearDown() {}

private:
    // A worker runs a download on the record's client (on its own thread, or
    // further up this one when called from inside one of its callbacks).
    bool DownloadRunning() {
        TransferRecord* record = TransferOf(owner);
        return record->workerActive.load() != 0 && record->workerScheme == SchemeFtp;
    }
    // Runs an operation on the record's client (made first when `make`
    // asks and there is none; `withoutClient` is the result when there is
    // still none). The instance is held for the call, and the
    // client is marked in use: the progress callback may let go of the
    // transfer object or start a transfer on it, and neither may take the
    // client away under the operation.
    template <class Operation>
    std::uint32_t InSession(bool make, std::uint32_t withoutClient, Operation operation) {
        if (DownloadRunning()) return ErrBusy;
        TransferRecord* record = TransferOf(owner);
        IZebUnknown* outer = OuterObjectOf(owner);
        outer->AddRef();
        record->sessionCalls.fetch_add(1);
        if (!record->ftpClient && make) record->ftpClient = new CFTPAsync();
        auto* ftp = static_cast<CFTPAsync*>(record->ftpClient);
        // A session's lines belong to no download's stream.
        if (ftp) ftp->SetTraceKey(nullptr);
        std::uint32_t result = ftp ? operation(ftp) : withoutClient;
        record->sessionCalls.fetch_sub(1);
        outer->Release();
        return result;
    }
};

}  // namespace

StatusCode ZEB_CALL CreateCZebQuillo_IZebInetFtp(void* instance, void** out) {
    return CreateInterfaceObject<CZebQuillo_IZebInetFtp>(instance, out);
}

}  // namespace quillo
