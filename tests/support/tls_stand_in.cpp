/*
 * Forwards a transport's calls to the one beneath it, while a script decides how opening and end
 * of data turn out. TlsStandIn stores the script, clears the notes and then registers the maker;
 * each transport made through it writes its notes into one shared record, which Seen copies out.
 * One mutex guards both script and record, as transports may be made and opened on other threads.
 */
#include "tests/support/tls_stand_in.h"

#include <memory>

namespace quillo::test {

namespace {

std::mutex guard;
TlsStandInScript script;
TlsStandInSeen seen;

class PassThrough : public Transport {
public:
    PassThrough(Transport* below, const TlsSettings& settings) : below_(below) {
        std::lock_guard<std::mutex> held(guard);
        // A copy, so a script set later leaves this transport unchanged and its calls can read it
        // without the lock.
        script_ = script;
        ++seen.made;
        seen.verify = settings.verify;
        seen.caFile = settings.caFile;
    }
    ~PassThrough() override = default;

    IoResult Open(const Endpoint& endpoint) override {
        {
            // Noted before connecting, so a failed opening is seen too; the lock ends with this
            // block and is not held while Open below waits.
            std::lock_guard<std::mutex> held(guard);
            seen.host = endpoint.host;
            seen.port = endpoint.port;
            seen.address = endpoint.address;
            seen.addressPort = endpoint.addressPort;
        }
        const IoResult opened = below_->Open(endpoint);
        // A failure beneath wins: the scripted result counts only once the connection stands.
        if (opened != IoResult::Done) return opened;
        return script_.openResult;
    }
    IoResult Write(const char* data, std::size_t length) override { return below_->Write(data, length); }
    IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) override {
        const IoResult read = below_->Read(buffer, capacity, received);
        // Only Ended is turned into Cut; Done and failures pass as they came.
        if (read == IoResult::Ended && !script_.endsWithCloseNotify) return IoResult::Cut;
        return read;
    }
    void Shut() override { below_->Shut(); }
    bool HasBufferedInput() const override { return below_->HasBufferedInput(); }
    bool StillAlive() override { return below_->StillAlive(); }
    void SetDeadline(std::uint64_t deadlineMs) override { below_->SetDeadline(deadlineMs); }
    void SetTraceKey(const void* key) override { below_->SetTraceKey(key); }
    const char* FailureReason() const override {
        return script_.openResult != IoResult::Done ? script_.words.c_str() : below_->FailureReason();
    }

private:
    // Owned, as a TLS layer owns what it wraps; the client's layers give
    // themselves back to the module's allocator.
    std::unique_ptr<Transport> below_;
    TlsStandInScript script_;
};

Transport* MakePassThrough(Transport* below, const TlsSettings& settings) { return new PassThrough(below, settings); }

}  // namespace

TlsStandIn::TlsStandIn(const TlsStandInScript& given) {
    {
        std::lock_guard<std::mutex> held(guard);
        script = given;
        seen = TlsStandInSeen();
    }
    // Stored last, so a transport made through it finds the new script and cleared notes.
    tlsTransportMaker.store(&MakePassThrough);
}

TlsStandIn::~TlsStandIn() { tlsTransportMaker.store(nullptr); }

TlsStandInSeen TlsStandIn::Seen() const {
    std::lock_guard<std::mutex> held(guard);
    return seen;
}

}  // namespace quillo::test
