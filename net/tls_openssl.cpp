// The TLS back end of the native build: OpenSSL 3 over the transport
// beneath, through a BIO of our own whose reads and writes are that
// transport's, so the socket handle is never OpenSSL's to touch.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "frame/allocation.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "net/tls.h"
#include "net/tls_openssl.h"
#include "net/tls_words.h"
#include "platform/platform.h"
#include "quillo/quillo.h"

namespace quillo {

namespace {

// host:port, verify flag, CA file and its mark: what makes two sessions
// different.
constexpr std::size_t SessionKeyCapacity = 128 + 16 + TlsCaFileCapacity + 20;

// One context per trust setting: loading the system's store costs
// milliseconds, which a context pays once. A process uses one or two trust
// settings; eight leaves room for hosts that name a few CA files, and the
// oldest goes when a ninth comes (the transports that use it keep it alive).
constexpr int ContextCapacity = 8;
// Sessions to resume: a host transfers from a handful of servers at a time,
// and a session costs about 2 KiB, so 64 bounds the cache to well under a
// megabyte while covering every server a busy host goes back to. The least
// recently stored goes first.
constexpr int SessionCapacity = 64;

struct ContextEntry {
    bool verify;
    char caFile[TlsCaFileCapacity];
    std::uint64_t caFileMark;
    SSL_CTX* context;  // one reference of ours
    std::uint64_t made;
};

struct SessionEntry {
    char key[SessionKeyCapacity];
    SSL_SESSION* session;  // one reference of ours
    std::uint64_t stored;
};

// Module-wide state, made by the first TLS transport and freed by EndTls.
// The lock is never held while the transport beneath or the trace is
// called.
std::mutex stateLock;
bool started = false;
BIO_METHOD* bioMethod = nullptr;
ContextEntry contexts[ContextCapacity];
SessionEntry sessions[SessionCapacity];
std::uint64_t stamp = 0;
std::atomic<std::int32_t> starts{0};
// Transports made and not yet deleted: their BIOs use the method, so it
// stays while one lives, even when EndTls runs on another thread as the
// module's last object goes while a new one's transfer runs.
std::int32_t liveTransports = 0;

int NewSession(SSL* ssl, SSL_SESSION* session);

class OpenSslTransport;

// The text of a certificate name's common name, control bytes shown as
// "?" since it is the peer's and goes into status texts and the trace.
void CommonName(X509_NAME* name, char* out, std::size_t capacity) {
    out[0] = 0;
    const int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (at < 0) return;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (length < 0) return;
    CopyText(out, capacity, reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    for (char* c = out; *c; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
    }
}

// "YYYY-MM-DD" of a certificate time, in UTC.
void DateOf(const ASN1_TIME* time, char* out, std::size_t capacity) {
    std::tm tm{};
    if (!time || !ASN1_TIME_to_tm(time, &tm)) {
        CopyText(out, capacity, "an unknown date");
        return;
    }
    platform::FormatLine(out, capacity, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The library's words for the first error on this thread's queue, which it
// then empties, so that the next operation starts from none.
void LibraryWords(char* out, std::size_t capacity, const char* otherwise) {
    const unsigned long error = ERR_peek_error();
    const char* words = error ? ERR_reason_error_string(error) : nullptr;
    CopyText(out, capacity, words ? words : otherwise);
    ERR_clear_error();
}

class OpenSslTransport : public ModuleObject, public Transport {
public:
    OpenSslTransport(Transport* below, const TlsSettings& settings) : below_(below), settings_(settings) {}
    ~OpenSslTransport() override {
        // SSL_free frees the BIO with it.
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        delete below_;
        std::lock_guard<std::mutex> held(stateLock);
        --liveTransports;
    }
    OpenSslTransport(const OpenSslTransport&) = delete;
    OpenSslTransport& operator=(const OpenSslTransport&) = delete;

    IoResult Open(const Endpoint& endpoint) override;
    IoResult Write(const char* data, std::size_t length) override;
    IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) override;
    void Shut() override { below_->Shut(); }
    bool HasBufferedInput() const override { return ssl_ && SSL_has_pending(ssl_) == 1; }
    bool StillAlive() override {
        return ssl_ && end_ == IoResult::Done && !HasBufferedInput() && below_->StillAlive();
    }
    void SetDeadline(std::uint64_t deadlineMs) override { below_->SetDeadline(deadlineMs); }
    void SetTraceKey(const void* key) override {
        traceKey_ = key;
        below_->SetTraceKey(key);
    }
    const char* FailureReason() const override { return failure_[0] ? failure_ : below_->FailureReason(); }

    // The BIO's two ends: every byte of the session goes through these.
    int BioRead(char* buffer, std::size_t capacity, std::size_t* got);
    int BioWrite(const char* data, std::size_t length, std::size_t* written);
    // Keeps the first problem the chain check meets, with what its words
    // need, while the certificate it concerns is at hand.
    void NoteVerifyError(X509_STORE_CTX* store);
    const char* SessionKey() const { return sessionKey_; }

private:
    // What a failed handshake comes to, its words in failure_.
    IoResult HandshakeFailure();
    void Fail(TlsProblem problem, const char* detail);
    void TraceSession();
    void Say(const char* text) { Trace(traceKey_, TraceTls, text, std::strlen(text)); }

    Transport* below_;
    TlsSettings settings_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    const void* traceKey_ = nullptr;
    // What the transport beneath said last, when it was not Done.
    IoResult belowResult_ = IoResult::Done;
    // How the stream ended (Ended after the server's close_notify, Cut
    // without it), which every Read from then on says again; Done before.
    IoResult end_ = IoResult::Done;
    char host_[128] = {};
    char sessionKey_[SessionKeyCapacity] = {};
    // The first chain problem: its code and the detail its words need.
    long verifyError_ = X509_V_OK;
    char verifyDetail_[160] = {};
    char failure_[320] = {};
};

OpenSslTransport* TransportOf(BIO* bio) { return static_cast<OpenSslTransport*>(BIO_get_data(bio)); }

int BioReadEx(BIO* bio, char* buffer, std::size_t capacity, std::size_t* got) {
    return TransportOf(bio)->BioRead(buffer, capacity, got);
}

int BioWriteEx(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    return TransportOf(bio)->BioWrite(data, length, written);
}

long BioControl(BIO*, int command, long, void*) {
    // The transport beneath sends each write at once: nothing to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
    if (!ok) {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl) static_cast<OpenSslTransport*>(SSL_get_app_data(ssl))->NoteVerifyError(store);
    }
    return ok;
}

// Made under stateLock.
bool StartLocked() {
    if (started) return true;
    // No clean-up of the library's at exit: a host may end its process
    // while a worker still reads, and the library would be freed under it.
    if (!OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr)) return false;
    bioMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillo transport");
    if (!bioMethod || !BIO_meth_set_read_ex(bioMethod, BioReadEx) || !BIO_meth_set_write_ex(bioMethod, BioWriteEx) ||
        !BIO_meth_set_ctrl(bioMethod, BioControl) || !BIO_meth_set_create(bioMethod, BioCreate)) {
        BIO_meth_free(bioMethod);
        bioMethod = nullptr;
        return false;
    }
    started = true;
    starts.fetch_add(1);
    return true;
}

// A context for the trust setting, with one reference for the caller; none
// when none could be made (*caFileUnread: because the CA file gave no
// certificate).
SSL_CTX* ContextFor(const TlsSettings& settings, bool* caFileUnread) {
    *caFileUnread = false;
    std::lock_guard<std::mutex> held(stateLock);
    ContextEntry* oldest = &contexts[0];
    for (ContextEntry& entry : contexts) {
        if (entry.context && entry.verify == settings.verify &&
            (!settings.verify ||
             (std::strcmp(entry.caFile, settings.caFile) == 0 && entry.caFileMark == settings.caFileMark))) {
            SSL_CTX_up_ref(entry.context);
            return entry.context;
        }
        if (!entry.context || (oldest->context && entry.made < oldest->made)) oldest = &entry;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    bool ready = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
    if (ready && settings.verify) {
        if (settings.caFile[0]) {
            ready = SSL_CTX_load_verify_locations(context, settings.caFile, nullptr) == 1;
            *caFileUnread = !ready;
        } else {
            ready = SSL_CTX_set_default_verify_paths(context) == 1;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyCallback);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    if (!ready) {
        SSL_CTX_free(context);
        ERR_clear_error();
        return nullptr;
    }
    // Sessions live in our cache, keyed by what the context cannot know
    // (the host and port); TLS 1.3 hands them over after the handshake.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, NewSession);
    // Whole records come in one read of the transport beneath, not a
    // header and a body in two.
    SSL_CTX_set_read_ahead(context, 1);
    if (oldest->context) SSL_CTX_free(oldest->context);
    oldest->verify = settings.verify;
    CopyText(oldest->caFile, sizeof oldest->caFile, settings.verify ? settings.caFile : "");
    oldest->caFileMark = settings.verify ? settings.caFileMark : 0;
    oldest->context = context;
    oldest->made = ++stamp;
    SSL_CTX_up_ref(context);
    return context;
}

// A session stored for the key, with one reference for the caller.
SSL_SESSION* StoredSession(const char* key) {
    std::lock_guard<std::mutex> held(stateLock);
    for (SessionEntry& entry : sessions) {
        if (entry.session && std::strcmp(entry.key, key) == 0) {
            SSL_SESSION_up_ref(entry.session);
            return entry.session;
        }
    }
    return nullptr;
}

int NewSession(SSL* ssl, SSL_SESSION* session) {
    const auto* transport = static_cast<OpenSslTransport*>(SSL_get_app_data(ssl));
    const char* key = transport ? transport->SessionKey() : "";
    if (!key[0] || !SSL_SESSION_is_resumable(session)) return 0;
    // A copy of our own: the library marks the session of a connection
    // freed without close_notify of ours as not to be resumed, which is how
    // every connection here ends.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    SSL_SESSION* dropped = nullptr;
    {
        std::lock_guard<std::mutex> held(stateLock);
        SessionEntry* slot = &sessions[0];
        for (SessionEntry& entry : sessions) {
            if (entry.session && std::strcmp(entry.key, key) == 0) {
                slot = &entry;
                break;
            }
            if (!entry.session || (slot->session && entry.stored < slot->stored)) slot = &entry;
        }
        dropped = slot->session;
        CopyText(slot->key, sizeof slot->key, key);
        slot->session = copy;
        slot->stored = ++stamp;
    }
    if (dropped) SSL_SESSION_free(dropped);
    return 0;  // the library keeps its own reference
}

bool IsIpAddress(const char* host) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
    if (!address) {
        ERR_clear_error();
        return false;
    }
    ASN1_OCTET_STRING_free(address);
    return true;
}

int OpenSslTransport::BioRead(char* buffer, std::size_t capacity, std::size_t* got) {
    BIO* bio = SSL_get_rbio(ssl_);
    BIO_clear_retry_flags(bio);
    *got = 0;
    const IoResult result = below_->Read(buffer, capacity, got);
    if (result == IoResult::Done) return 1;
    belowResult_ = result;
    // A time-out leaves the session as it was, for a later read to go on.
    if (result == IoResult::TimedOut) BIO_set_retry_read(bio);
    return 0;
}

int OpenSslTransport::BioWrite(const char* data, std::size_t length, std::size_t* written) {
    BIO_clear_retry_flags(SSL_get_wbio(ssl_));
    const IoResult result = below_->Write(data, length);
    if (result != IoResult::Done) {
        belowResult_ = result;
        *written = 0;
        return 0;
    }
    *written = length;
    return 1;
}

void OpenSslTransport::NoteVerifyError(X509_STORE_CTX* store) {
    if (verifyError_ != X509_V_OK) return;
    verifyError_ = X509_STORE_CTX_get_error(store);
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    switch (verifyError_) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            CommonName(certificate ? X509_get_issuer_name(certificate) : nullptr, verifyDetail_, sizeof verifyDetail_);
            break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            CommonName(certificate ? X509_get_subject_name(certificate) : nullptr, verifyDetail_, sizeof verifyDetail_);
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            DateOf(certificate ? X509_get0_notAfter(certificate) : nullptr, verifyDetail_, sizeof verifyDetail_);
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            DateOf(certificate ? X509_get0_notBefore(certificate) : nullptr, verifyDetail_, sizeof verifyDetail_);
            break;
        default:
            break;
    }
}

void OpenSslTransport::Fail(TlsProblem problem, const char* detail) {
    SayTlsProblem(failure_, sizeof failure_, problem, detail);
    Say(failure_);
}

IoResult OpenSslTransport::HandshakeFailure() {
    switch (belowResult_) {
        case IoResult::TimedOut:
        case IoResult::Closed:
            ERR_clear_error();
            return belowResult_;
        default:
            break;
    }
    if (verifyError_ != X509_V_OK) {
        ERR_clear_error();
        switch (verifyError_) {
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                Fail(TlsProblem::OtherName, host_);
                return IoResult::WrongName;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
                Fail(TlsProblem::UnknownIssuer, verifyDetail_);
                break;
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                Fail(TlsProblem::SelfSigned, verifyDetail_);
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
                Fail(TlsProblem::Expired, verifyDetail_);
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                Fail(TlsProblem::NotYetValid, verifyDetail_);
                break;
            default:
                Fail(TlsProblem::NotTrusted, X509_verify_cert_error_string(verifyError_));
                break;
        }
        return IoResult::Untrusted;
    }
    char words[200];
    // A reset in the middle of the handshake leaves no error of the
    // library's own to tell (the peer's close does: an unexpected end).
    LibraryWords(words, sizeof words,
                 belowResult_ == IoResult::Done ? "no TLS session could be agreed" : "the connection failed");
    Fail(TlsProblem::HandshakeFailed, words);
    return IoResult::HandshakeFailed;
}

void OpenSslTransport::TraceSession() {
    if (!traceOn.load(std::memory_order_relaxed)) return;
    char line[400];
    platform::FormatLine(line, sizeof line, "%s, cipher %s", SSL_get_version(ssl_),
                         SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)));
    Say(line);
    if (X509* certificate = SSL_get0_peer_certificate(ssl_)) {
        char subject[128], issuer[128], expires[32];
        CommonName(X509_get_subject_name(certificate), subject, sizeof subject);
        CommonName(X509_get_issuer_name(certificate), issuer, sizeof issuer);
        DateOf(X509_get0_notAfter(certificate), expires, sizeof expires);
        platform::FormatLine(line, sizeof line, "server certificate: subject '%s', issuer '%s', expires %s", subject,
                             issuer, expires);
        Say(line);
    }
    if (SSL_session_reused(ssl_)) Say("session resumed");
}

IoResult OpenSslTransport::Open(const Endpoint& endpoint) {
    if (ssl_) return IoResult::Failed;  // a transport is opened once
    failure_[0] = 0;
    const IoResult opened = below_->Open(endpoint);
    if (opened != IoResult::Done) return opened;
    CopyText(host_, sizeof host_, endpoint.host);
    MarkCaFile(&settings_);
    bool caFileUnread = false;
    context_ = ContextFor(settings_, &caFileUnread);
    if (!context_) {
        if (caFileUnread) {
            Fail(TlsProblem::NotTrusted, "no trusted certificate could be read from the CA file");
            return IoResult::Untrusted;
        }
        Fail(TlsProblem::HandshakeFailed, "no memory for the TLS context");
        return IoResult::HandshakeFailed;
    }
    ssl_ = SSL_new(context_);
    BIO* bio = ssl_ ? BIO_new(bioMethod) : nullptr;
    if (!bio) {
        ERR_clear_error();
        Fail(TlsProblem::HandshakeFailed, "no memory for the TLS session");
        return IoResult::HandshakeFailed;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    SSL_set_connect_state(ssl_);
    const bool ipAddress = IsIpAddress(host_);
    bool ready = true;
    // SNI names a host; an address is no name to send.
    if (!ipAddress) ready = SSL_set_tlsext_host_name(ssl_, host_) == 1;
    if (ready && settings_.verify) {
        ready = ipAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_) == 1
                          : SSL_set1_host(ssl_, host_) == 1;
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (!ready) {
        char words[200];
        LibraryWords(words, sizeof words, "the host name cannot be used");
        Fail(TlsProblem::HandshakeFailed, words);
        return IoResult::HandshakeFailed;
    }
    if (platform::FormatLine(sessionKey_, sizeof sessionKey_, "%s:%d %d %s %016llx", host_,
                             static_cast<int>(endpoint.port), settings_.verify ? 1 : 0,
                             settings_.verify ? settings_.caFile : "",
                             static_cast<unsigned long long>(settings_.caFileMark)) < 0) {
        sessionKey_[0] = 0;  // too long to keep: no resumption for it
    }
    if (sessionKey_[0]) {
        if (SSL_SESSION* session = StoredSession(sessionKey_)) {
            SSL_set_session(ssl_, session);
            SSL_SESSION_free(session);
        }
    }
    belowResult_ = IoResult::Done;
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) return HandshakeFailure();
    TraceSession();
    return IoResult::Done;
}

IoResult OpenSslTransport::Write(const char* data, std::size_t length) {
    if (!ssl_) return IoResult::Failed;
    if (length == 0) return IoResult::Done;
    belowResult_ = IoResult::Done;
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, data, length, &written) == 1) return IoResult::Done;
    ERR_clear_error();
    return belowResult_ == IoResult::Closed ? IoResult::Closed : IoResult::Failed;
}

IoResult OpenSslTransport::Read(char* buffer, std::size_t capacity, std::size_t* received) {
    *received = 0;
    if (!ssl_) return IoResult::Failed;
    if (end_ != IoResult::Done) return end_;
    belowResult_ = IoResult::Done;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buffer, capacity, received) == 1) return IoResult::Done;
    *received = 0;
    const int error = SSL_get_error(ssl_, 0);
    if (error == SSL_ERROR_ZERO_RETURN) {
        end_ = IoResult::Ended;
        return end_;
    }
    switch (belowResult_) {
        case IoResult::TimedOut:
        case IoResult::Closed:
        case IoResult::Failed:
            ERR_clear_error();
            return belowResult_;
        case IoResult::Ended:
            // The connection ended without close_notify (the library's
            // "unexpected eof while reading"): what came may be cut short.
            ERR_clear_error();
            Fail(TlsProblem::Cut, "");
            end_ = IoResult::Cut;
            return end_;
        default:
            break;
    }
    // A record that does not decrypt, an alert: the stream cannot go on.
    LibraryWords(failure_, sizeof failure_, "the TLS stream broke");
    return IoResult::Failed;
}

}  // namespace

std::int32_t TlsBackEndStarts() { return starts.load(); }

bool TlsBackEndStarted() {
    std::lock_guard<std::mutex> held(stateLock);
    return started;
}

Transport* MakeTlsTransport(Transport* below, const TlsSettings& settings) {
    // Counted before the state lock is let go, so that no EndTls comes
    // between the start and the transport that relies on it.
    bool ready;
    {
        std::lock_guard<std::mutex> held(stateLock);
        ready = StartLocked();
        if (ready) ++liveTransports;
    }
    OpenSslTransport* transport = ready ? new OpenSslTransport(below, settings) : nullptr;
    if (transport) return transport;
    delete below;
    if (ready) {
        std::lock_guard<std::mutex> held(stateLock);
        --liveTransports;
    }
    return nullptr;
}

void EndTls() {
    std::lock_guard<std::mutex> held(stateLock);
    for (SessionEntry& entry : sessions) {
        if (entry.session) SSL_SESSION_free(entry.session);
        entry = SessionEntry{};
    }
    for (ContextEntry& entry : contexts) {
        if (entry.context) SSL_CTX_free(entry.context);
        entry = ContextEntry{};
    }
    // The contexts and sessions are counted, and the open transports keep
    // their own; the method is not, so it stays for them, and the next
    // EndTls that finds none takes it.
    if (liveTransports > 0) return;
    if (bioMethod) BIO_meth_free(bioMethod);
    bioMethod = nullptr;
    started = false;
}

}  // namespace quillo
