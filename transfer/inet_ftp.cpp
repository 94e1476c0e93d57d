// IZebInetFtp on CZebQuillo: an FTP session on the caller's thread (open,
// change directory, upload, close) over the transfer object's one FTP
// client. The client belongs to the record: a later ftp start replaces it,
// the instance's DestroyHook deletes it, whichever interfaces were used, so
// making or destroying this interface object leaves it alone. While a
// download runs on it, its connections are the download's: the session's
// operations refuse with ErrBusy rather than talk over them.
//
// Also the object's own FTP settings, for a host that needs them per
// transfer rather than module-wide: QuilloConfigureTransfer(IZebQuillo of the
// object, name, value), the names and values as the README lists them.
#include <cstring>

#include "frame/class_table.h"
#include "frame/interface_object.h"
#include "frame/settings.h"
#include "ftp/ftp_download.h"
#include "quillo/quillo.h"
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
        if (ftp) {
            ApplyFtpMode(record, ftp);
            // A session's lines belong to no download's stream.
            ftp->SetTraceKey(nullptr);
            ftp->BeginOperation();
        }
        std::uint32_t result = ftp ? operation(ftp) : withoutClient;
        record->sessionCalls.fetch_sub(1);
        outer->Release();
        return result;
    }
};

// A restart offset: 1 to 18 decimal digits, nothing else.
bool ParseRestartOffset(const char* text, std::uint64_t* out) {
    std::size_t digits = std::strspn(text, "0123456789");
    if (digits == 0 || digits > 18 || text[digits] != 0) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    *out = value;
    return true;
}

}  // namespace

StatusCode ZEB_CALL CreateCZebQuillo_IZebInetFtp(void* instance, void** out) {
    return CreateInterfaceObject<CZebQuillo_IZebInetFtp>(instance, out);
}

void ApplyFtpMode(const TransferRecord* record, CFTPAsync* ftp) {
    const std::uint32_t mode = record->ftpMode.load();
    const bool passive = mode == FtpModeOfModule ? moduleSettings.ftpPassive.load() != 0 : mode == FtpModePassive;
    ftp->SetPassive(passive);
}

}  // namespace quillo

using namespace quillo;

extern "C" QUILLO_EXPORT StatusCode ZEB_CALL QuilloConfigureTransfer(IZebQuillo* transfer, const char* name,
                                                                     const char* value) {
    // Anything but this module's own transfer object (another module's, or
    // another interface) has no record to change.
    if (!IsOwnTransferObject(transfer) || !name || !value) return ErrBadArgument;
    TransferRecord* record = TransferOf(RecordOf<void>(transfer));
    if (std::strcmp(name, "ftp-mode") == 0) {
        // Empty: back to following the module's setting.
        if (!*value) {
            record->ftpMode = FtpModeOfModule;
            return StatusOk;
        }
        const std::int32_t passive = FtpModeValue(value);
        if (passive < 0) return ErrBadArgument;
        record->ftpMode = passive ? FtpModePassive : FtpModeActive;
        return StatusOk;
    }
    if (std::strcmp(name, "ftp-restart-offset") == 0) {
        std::uint64_t offset = 0;
        if (!ParseRestartOffset(value, &offset)) return ErrBadArgument;
        record->ftpRestartOffset = offset;
        return StatusOk;
    }
    if (std::strcmp(name, "ftp-list-command") == 0) {
        if (std::strcmp(value, "LIST") != 0 && std::strcmp(value, "NLST") != 0) return ErrBadArgument;
        record->ftpNameList = value[0] == 'N' ? 1 : 0;
        return StatusOk;
    }
    return ErrBadArgument;
}
