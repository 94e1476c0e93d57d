// IZebInetFtp on CZebQuillo: an FTP session on the caller's thread (open,
// change directory, upload, close) over the transfer object's one FTP
// client. The client belongs to the record: a later ftp start replaces it,
// the last IZebInetFtp's release deletes it (so a host that keeps its
// transfer objects keeps no logged-in connection it no longer speaks on),
// and so does the instance's DestroyHook. While a download runs on it, its
// connections are the download's: the session's operations refuse with
// ErrBusy rather than talk over them.
//
// Also the object's own FTP and TLS settings, for a host that needs them per
// transfer rather than module-wide: QuilloConfigureTransfer(IZebQuillo of the
// object, name, value), the names and values as the README lists them.
#include <cstring>

#include "frame/class_table.h"
#include "frame/interface_object.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "ftp/ftp_download.h"
#include "quillo/quillo.h"
#include "transfer/module_lock.h"
#include "transfer/transfer_record.h"
#include "transfer/transfer_start.h"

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

    void SetUp() { TransferOf(owner)->ftpObjects.fetch_add(1); }
    // The last one takes the client it names with it, and so the session's
    // connections; a download still running on it lets go of it at its end.
    void TearDown() {
        TransferRecord* record = TransferOf(owner);
        if (record->ftpObjects.fetch_sub(1) == 1) OrphanFtpClient(record);
    }

private:
    // Runs an operation on the record's client (made first when `make`
    // asks and there is none; `withoutClient` is the result when there is
    // still none). The client is claimed for the call, against a download
    // and another operation on another thread; the instance is held, since
    // the progress callback may let go of the transfer object or start a
    // transfer on it (an ftp one is refused: the client is this call's).
    template <class Operation>
    std::uint32_t InSession(bool make, std::uint32_t withoutClient, Operation operation) {
        TransferRecord* record = TransferOf(owner);
        if (!ClaimFtpForSession(record)) return ErrBusy;
        IZebUnknown* outer = OuterObjectOf(owner);
        outer->AddRef();
        if (!record->ftpClient && make) record->ftpClient = new CFTPAsync();
        auto* ftp = static_cast<CFTPAsync*>(record->ftpClient);
        if (ftp) {
            ApplyFtpMode(record, ftp);
            // A session's lines belong to no download's stream.
            ftp->SetTraceKey(nullptr);
            ftp->BeginOperation();
        }
        std::uint32_t result = ftp ? operation(ftp) : withoutClient;
        ReleaseFtpOfSession(record);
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

bool HttpsServed(const TransferRecord* record) {
    const std::uint32_t mode = record->httpsMode.load();
    return mode == HttpsOfModule ? moduleSettings.https.load() != 0 : mode == HttpsOn;
}

void TlsSettingsOf(const TransferRecord* record, TlsSettings* out) {
    *out = TlsSettings();
    {
        ModuleLockHeld held;
        out->verify = record->tlsVerifyOff.load() == 0;
        CopyText(out->caFile, sizeof out->caFile, record->caFile);
    }
    if (!out->caFile[0]) ModuleCaFile(out->caFile, sizeof out->caFile);
}

namespace {

StatusCode ConfigureTransfer(TransferRecord* record, const char* name, const char* value) {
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
    if (std::strcmp(name, "https") == 0) {
        // Empty: back to following the module's setting.
        if (!*value) {
            record->httpsMode = HttpsOfModule;
            return StatusOk;
        }
        const std::int32_t on = OnOffValue(value);
        if (on < 0) return ErrBadArgument;
        record->httpsMode = on ? HttpsOn : HttpsOff;
        return StatusOk;
    }
    if (std::strcmp(name, "tls-verify") == 0) {
        const std::int32_t on = OnOffValue(value);
        if (on < 0) return ErrBadArgument;
        record->tlsVerifyOff = on ? 0 : 1;
        return StatusOk;
    }
    if (std::strcmp(name, "ca-file") == 0) {
        // Empty: the module's file again (or the system's store).
        if (!IsCaFileValue(value)) return ErrBadArgument;
        CopyText(record->caFile, sizeof record->caFile, value);
        return StatusOk;
    }
    return ErrBadArgument;
}

}  // namespace

}  // namespace quillo

using namespace quillo;

extern "C" QUILLO_EXPORT StatusCode ZEB_CALL QuilloConfigureTransfer(IZebQuillo* transfer, const char* name,
                                                                     const char* value) {
    if (!transfer || !name || !value) return ErrBadArgument;
    // Anything but a live transfer object of this module (another module's,
    // another interface, one let go of) has no record to change; the lock
    // keeps a found one from going while its settings change. A use of the
    // lock is taken, since no object need exist to make one.
    TakeLockUse();
    StatusCode status = ErrBadArgument;
    {
        ModuleLockHeld held;
        if (IsOwnTransferObject(transfer)) status = ConfigureTransfer(TransferOf(RecordOf<void>(transfer)), name, value);
    }
    DropLockUse();
    return status;
}
