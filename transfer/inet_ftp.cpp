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
        if (DownloadRunning()) return ErrBusy;
        CFTPAsync* ftp = Client(true);
        if (!ftp) return ErrOutOfMemory;
        // A host written host:port logs in on that port.
        return ftp->Login(host, user, password, FtpControlPort);
    }

    std::uint32_t ZEB_CALL Close() override {
        if (DownloadRunning()) return ErrBusy;
        if (CFTPAsync* ftp = Client(false)) ftp->Quit();
        return StatusOk;
    }

    std::uint32_t ZEB_CALL Upload(const char* localPath, const char* remoteName) override {
        if (DownloadRunning()) return ErrBusy;
        CFTPAsync* ftp = Client(false);
        return ftp ? ftp->Upload(localPath, remoteName) : ErrNoFtpClient;
    }

    std::uint32_t ZEB_CALL ChangeDirectory(const char* directory) override {
        if (DownloadRunning()) return ErrBusy;
        CFTPAsync* ftp = Client(false);
        return ftp ? ftp->ChangeDirectory(directory) : ErrNoFtpClient;
    }

    std::uint32_t ZEB_CALL SetProgressCallback(FtpProgressCallback callback) override {
        if (DownloadRunning()) return ErrBusy;
        CFTPAsync* ftp = Client(true);
        if (!ftp) return ErrNoFtpClient;
        ftp->SetProgressCallback(callback);
        return StatusOk;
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
    // The record's client; made first when asked to (none when there is no
    // memory for it).
    CFTPAsync* Client(bool make) {
        TransferRecord* record = TransferOf(owner);
        if (!record->ftpClient && make) record->ftpClient = new CFTPAsync();
        return static_cast<CFTPAsync*>(record->ftpClient);
    }
};

}  // namespace

StatusCode ZEB_CALL CreateCZebQuillo_IZebInetFtp(void* instance, void** out) {
    return CreateInterfaceObject<CZebQuillo_IZebInetFtp>(instance, out);
}

}  // namespace quillo
