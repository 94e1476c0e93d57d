// The TLS back end of the win32 build: Schannel through SSPI, with the
// server's certificate checked here (the credential asks for manual
// validation), so that a ca-file can be the only trust and the failures
// can be told apart.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame/allocation.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "net/sspi_binding.h"
#include "net/tls.h"
#include "net/tls_words.h"
#include "platform/platform.h"
#include "quillo/quillo.h"

namespace quillo {

namespace {

using sspi::Dword;

// ---- credentials

// One Schannel credential per trust setting. Schannel keeps its client
// session cache per credential and target name, so a credential that
// outlives its transport is what lets the next connection to the same
// server resume its session.
struct Credential {
    bool verify = true;
    char caFile[TlsCaFileCapacity] = {};
    std::uint64_t caFileMark = 0;
    sspi::CredHandle handle = {};
    bool haveHandle = false;
    void* roots = nullptr;  // the ca-file's certificates, the only trusted roots; none for the system's
    // Cache bookkeeping, under the state lock.
    bool occupied = false;
    bool cached = false;
    std::int32_t users = 0;
    std::uint64_t lastUse = 0;
};

// Eight: a process trusts the system's store and perhaps a private CA or
// two, with verification off now and then; each credential keeps Schannel's
// sessions for every server it met, so eight hold all that a host uses at
// once while a host that cycles through ca-files cannot grow the cache. The
// slots are static: the cache is changed under the state lock, where the
// host's allocator is never called.
constexpr int CredentialSlots = 8;
Credential credentialCache[CredentialSlots];
bool cacheHoldsStart = false;
std::uint64_t useCounter = 0;

bool SameTrust(const Credential& credential, const TlsSettings& settings) {
    return credential.verify == settings.verify && std::strcmp(credential.caFile, settings.caFile) == 0 &&
           credential.caFileMark == settings.caFileMark;
}

void FreeCredential(Credential* credential) {
    if (credential->haveHandle) sspiTable.FreeCredentialsHandle(&credential->handle);
    if (credential->roots) sspiTable.CertCloseStore(credential->roots, 0);
    *credential = Credential{};
}

// Reads the PEM certificates of a file into a memory store; none when the
// file cannot be read or holds no certificate. Each certificate's Base64 is
// gathered line by line, so the file's size does not matter.
void* LoadRoots(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return nullptr;
    void* store = sspiTable.CertOpenStore(sspi::StoreProviderMemory(), 0, 0, 0, nullptr);
    int added = 0;
    if (store) {
        char line[256];
        char text[16384];
        std::uint8_t der[12288];
        std::size_t length = 0;
        bool inside = false, tooLong = false;
        while (std::fgets(line, sizeof line, file)) {
            if (std::strncmp(line, "-----BEGIN CERTIFICATE-----", 27) == 0) {
                inside = true;
                tooLong = false;
                length = 0;
                continue;
            }
            if (!inside) continue;
            if (std::strncmp(line, "-----END CERTIFICATE-----", 25) == 0) {
                inside = false;
                Dword derLength = sizeof der;
                if (!tooLong && length > 0 &&
                    sspiTable.CryptStringToBinaryA(text, static_cast<Dword>(length), sspi::CryptStringBase64, der,
                                                   &derLength, nullptr, nullptr) &&
                    sspiTable.CertAddEncodedCertificateToStore(store, sspi::X509AsnEncoding, der, derLength,
                                                               sspi::StoreAddAlways, nullptr))
                    ++added;
                continue;
            }
            std::size_t lineLength = std::strlen(line);
            if (length + lineLength >= sizeof text) {
                tooLong = true;
                continue;
            }
            std::memcpy(text + length, line, lineLength);
            length += lineLength;
        }
    }
    std::fclose(file);
    if (added == 0 && store) {
        sspiTable.CertCloseStore(store, 0);
        store = nullptr;
    }
    return store;
}

// The credential's handle: TLS 1.2 and 1.3 through the newer credential
// shape where the system takes it, else TLS 1.2 (and 1.3 where it is
// known) through the older one. The chain is never checked by Schannel.
bool AcquireHandle(sspi::CredHandle* handle) {
    const Dword flags = sspi::CredManualCredValidation | sspi::CredNoDefaultCreds;
    sspi::TimeStamp expiry;
    sspi::TlsParameters parameters = {};
    parameters.disabledProtocols =
        sspi::ProtocolSsl2Client | sspi::ProtocolSsl3Client | sspi::ProtocolTls10Client | sspi::ProtocolTls11Client;
    sspi::SchCredentials modern = {};
    modern.version = sspi::SchCredentialsVersion;
    modern.flags = flags | sspi::CredUseStrongCrypto;
    modern.tlsParameterCount = 1;
    modern.tlsParameters = &parameters;
    char package[64];
    CopyText(package, sizeof package, sspi::UnifiedProviderName);
    if (sspiTable.AcquireCredentialsHandle(nullptr, package, sspi::CredentialOutbound, nullptr, &modern, nullptr,
                                           nullptr, handle, &expiry) == sspi::StatusSecOk) {
        // A Schannel that takes the shape but not what it disables (wine's)
        // is given the older one, which names what it enables.
        const Dword older =
            sspi::ProtocolSsl2Client | sspi::ProtocolSsl3Client | sspi::ProtocolTls10Client | sspi::ProtocolTls11Client;
        Dword supported = 0;
        if (sspiTable.QueryCredentialsAttributes(handle, sspi::AttributeSupportedProtocols, &supported) !=
                sspi::StatusSecOk ||
            (supported & older) == 0)
            return true;
        sspiTable.FreeCredentialsHandle(handle);
    }
    const Dword protocols[] = {sspi::ProtocolTls12Client | sspi::ProtocolTls13Client, sspi::ProtocolTls12Client};
    for (Dword enabled : protocols) {
        sspi::SchannelCred older = {};
        older.version = sspi::SchannelCredVersion;
        older.enabledProtocols = enabled;
        older.flags = flags;
        if (sspiTable.AcquireCredentialsHandle(nullptr, package, sspi::CredentialOutbound, nullptr, &older, nullptr,
                                               nullptr, handle, &expiry) == sspi::StatusSecOk)
            return true;
    }
    return false;
}

// What makes a credential, outside any lock: false with the problem told.
bool MakeCredential(const TlsSettings& settings, Credential* out, TlsProblem* problem, const char** detail) {
    *out = Credential{};
    out->verify = settings.verify;
    CopyText(out->caFile, sizeof out->caFile, settings.caFile);
    out->caFileMark = settings.caFileMark;
    if (settings.caFile[0] != 0) {
        out->roots = LoadRoots(settings.caFile);
        if (!out->roots) {
            *problem = TlsProblem::NotTrusted;
            *detail = "the ca-file holds no certificate that could be read";
            return false;
        }
    }
    out->haveHandle = AcquireHandle(&out->handle);
    if (!out->haveHandle) {
        FreeCredential(out);
        *problem = TlsProblem::HandshakeFailed;
        *detail = "Schannel gave no credential for TLS 1.2 or later";
        return false;
    }
    return true;
}

// A credential for the settings: a cached one, else *own made afresh and
// put in the cache where a slot is free or unused (the oldest unused one
// goes), else *own alone. Null with the problem told.
Credential* TakeCredential(const TlsSettings& settings, Credential* own, TlsProblem* problem, const char** detail) {
    auto find = [&settings]() -> Credential* {
        for (Credential& slot : credentialCache) {
            if (slot.occupied && slot.cached && SameTrust(slot, settings)) {
                ++slot.users;
                slot.lastUse = ++useCounter;
                return &slot;
            }
        }
        return nullptr;
    };
    {
        platform::StateLockHeld held;
        if (Credential* found = find()) return found;
    }
    if (!MakeCredential(settings, own, problem, detail)) return nullptr;
    Credential evicted;
    Credential* taken = nullptr;
    {
        platform::StateLockHeld held;
        taken = find();
        if (!taken) {
            Credential* free = nullptr;
            for (Credential& slot : credentialCache) {
                if (!slot.occupied) {
                    free = &slot;
                    break;
                }
                if (slot.users == 0 && (!free || slot.lastUse < free->lastUse)) free = &slot;
            }
            if (free) {
                if (free->occupied) evicted = *free;
                *free = *own;
                *own = Credential{};
                free->occupied = true;
                free->cached = true;
                free->users = 1;
                free->lastUse = ++useCounter;
                // The cache keeps the libraries loaded for its credentials;
                // the caller's own start is held here, so nothing loads.
                if (!cacheHoldsStart) cacheHoldsStart = StartSspiHeld();
                taken = free;
            }
        }
    }
    if (evicted.occupied) FreeCredential(&evicted);
    if (taken) {
        if (own->haveHandle) FreeCredential(own);  // another thread cached the same trust first
        return taken;
    }
    own->users = 1;
    return own;
}

void GiveBackCredential(Credential* credential, Credential* own) {
    if (credential == own) {
        FreeCredential(own);
        return;
    }
    Credential ended;
    {
        platform::StateLockHeld held;
        if (--credential->users == 0 && !credential->cached) {
            ended = *credential;
            *credential = Credential{};
        }
    }
    if (ended.haveHandle || ended.roots) FreeCredential(&ended);
}

// ---- words and names

std::uint64_t TicksOf(const sspi::FileTime& time) { return (static_cast<std::uint64_t>(time.high) << 32) | time.low; }

// "YYYY-MM-DD" of a FILETIME, UTC.
void SayDate(const sspi::FileTime& time, char* out, std::size_t capacity) {
    // Days from 1601-01-01 to 1970-01-01: 134774.
    std::int64_t days = static_cast<std::int64_t>(TicksOf(time) / 864000000000ull) - 134774;
    // Civil date from days since 1970-01-01 (the proleptic Gregorian calendar).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    platform::FormatLine(out, capacity, "%04d-%02d-%02d", year, month, day);
}

std::uint64_t NowTicks() { return (static_cast<std::uint64_t>(std::time(nullptr)) + 11644473600ull) * 10000000ull; }

// The certificate's subject's (or issuer's) common name; empty when none.
void CommonName(const sspi::CertContext* certificate, bool issuer, char* out, std::size_t capacity) {
    out[0] = 0;
    if (sspiTable.CertGetNameStringA(certificate, sspi::NameAttributeType, issuer ? sspi::NameIssuerFlag : 0,
                                     const_cast<char*>(sspi::OidCommonName), out, static_cast<Dword>(capacity)) <= 1)
        out[0] = 0;
}

// Schannel's refusals in words: the ones a server's answer brings about.
void SayHandshakeStatus(sspi::Status status, char* out, std::size_t capacity) {
    switch (status) {
        case sspi::ErrorInvalidToken:
            CopyText(out, capacity, "the server's answer is not a TLS handshake");
            return;
        case sspi::ErrorIllegalMessage:
            CopyText(out, capacity, "the server's handshake message was unexpected or malformed");
            return;
        case sspi::ErrorAlgorithmMismatch:
            CopyText(out, capacity, "no protocol or cipher in common with the server");
            return;
        case sspi::ErrorInternal:
            // What Schannel says when the server refuses every protocol
            // and cipher offered, among other things.
            CopyText(out, capacity, "Schannel could not complete the handshake (0x80090304)");
            return;
        default:
            platform::FormatLine(out, capacity, "Schannel status 0x%08lx",
                                 static_cast<unsigned long>(static_cast<Dword>(status)));
    }
}

// A chain status other than trust and time in words.
const char* ChainStatusWords(Dword status) {
    struct Word {
        Dword bit;
        const char* words;
    };
    static const Word words[] = {
        {sspi::TrustIsRevoked, "the certificate is revoked"},
        {sspi::TrustIsNotSignatureValid, "a signature in the chain is not valid"},
        {sspi::TrustIsNotValidForUsage, "the certificate is not valid for a server"},
        {sspi::TrustIsCyclic, "the chain is cyclic"},
        {sspi::TrustInvalidExtension, "a certificate has an invalid extension"},
        {sspi::TrustInvalidPolicyConstraints, "a certificate has invalid policy constraints"},
        {sspi::TrustInvalidBasicConstraints, "a certificate has invalid basic constraints"},
        {sspi::TrustInvalidNameConstraints, "a certificate has invalid name constraints"},
    };
    for (const Word& word : words) {
        if (status & word.bit) return word.words;
    }
    return nullptr;
}

bool IsAddressLiteral(const char* host) {
    if (!host || !*host) return false;
    bool digitsAndDots = true;
    for (const char* c = host; *c; ++c) {
        if (*c == ':') return true;  // IPv6
        if (!((*c >= '0' && *c <= '9') || *c == '.')) digitsAndDots = false;
    }
    return digitsAndDots;
}

// The four bytes of a dotted IPv4 address; false for any other text.
bool ParseDotted(const char* text, std::uint8_t out[4]) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        int value = 0, digits = 0;
        for (; *text >= '0' && *text <= '9'; ++text) {
            value = value * 10 + (*text - '0');
            if (++digits > 3 || value > 255) return false;
        }
        if (digits == 0) return false;
        out[part] = static_cast<std::uint8_t>(value);
    }
    return *text == 0;
}

// Whether the certificate lists the address among its IP address names;
// the common name never counts for an address.
bool NamesAddress(const sspi::CertContext* certificate, const char* host) {
    std::uint8_t wanted[4];
    if (!ParseDotted(host, wanted)) return false;
    const sspi::CertExtension* names = sspiTable.CertFindExtension(
        sspi::OidSubjectAltName2, certificate->info->extensionCount, certificate->info->extensions);
    if (!names) return false;
    alignas(8) std::uint8_t decoded[4096];
    Dword length = sizeof decoded;
    if (!sspiTable.CryptDecodeObjectEx(sspi::X509AsnEncoding, sspi::StructAlternateName(), names->value.data,
                                       names->value.size, 0, nullptr, decoded, &length))
        return false;
    const auto* info = reinterpret_cast<const sspi::AltNameInfo*>(decoded);
    for (Dword i = 0; i < info->count; ++i) {
        const sspi::AltNameEntry& entry = info->entries[i];
        if (entry.choice == sspi::AltNameIpAddress && entry.value.size == sizeof wanted &&
            std::memcmp(entry.value.data, wanted, sizeof wanted) == 0)
            return true;
    }
    return false;
}

bool InStore(void* store, const sspi::CertContext* certificate) {
    for (const sspi::CertContext* each = sspiTable.CertEnumCertificatesInStore(store, nullptr); each;
         each = sspiTable.CertEnumCertificatesInStore(store, each)) {
        if (each->encodedLength == certificate->encodedLength &&
            std::memcmp(each->encoded, certificate->encoded, certificate->encodedLength) == 0) {
            sspiTable.CertFreeCertificateContext(each);
            return true;
        }
    }
    return false;
}

// ---- the transport

constexpr std::size_t IncomingCapacity = 40 * 1024;  // room for a whole handshake flight in records
constexpr std::size_t OutgoingCapacity = 16384 + 1024;
constexpr std::size_t ReasonCapacity = 512;
constexpr std::size_t HostCapacity = 256;

class SchannelTransport final : public ModuleObject, public Transport {
public:
    SchannelTransport(Transport* below, const TlsSettings& settings) : below_(below), settings_(settings) {
        // Without verification no root is looked at: a ca-file then is no
        // trust setting of its own.
        if (!settings_.verify) settings_.caFile[0] = 0;
    }

    ~SchannelTransport() override {
        // Nothing goes out here: a close_notify is a write, and the owner
        // has ended its use of the connection.
        if (haveContext_) sspiTable.DeleteSecurityContext(&context_);
        if (credential_) GiveBackCredential(credential_, &own_);
        if (started_) StopSspi();
        delete below_;
    }

    IoResult Open(const Endpoint& endpoint) override;
    IoResult Write(const char* data, std::size_t length) override;
    IoResult Read(char* buffer, std::size_t capacity, std::size_t* received) override;
    void Shut() override {
        shut_.store(true);
        below_->Shut();
    }
    bool HasBufferedInput() const override { return plainLength_ > 0; }
    bool StillAlive() override {
        return open_ && !ended_ && !cut_ && plainLength_ == 0 && cipherLength_ == 0 && below_->StillAlive();
    }
    void SetDeadline(std::uint64_t deadlineMs) override { below_->SetDeadline(deadlineMs); }
    void SetTraceKey(const void* key) override {
        traceKey_ = key;
        below_->SetTraceKey(key);
    }
    const char* FailureReason() const override { return reason_[0] ? reason_ : below_->FailureReason(); }

private:
    IoResult Handshake();
    // The checks of the server's certificate; *line gets the trace's line
    // of it (empty when there is none).
    IoResult Verify(char* line, std::size_t capacity);
    // The trace's line of the protocol and cipher agreed into *line; false
    // when the protocol is older than TLS 1.2.
    bool Describe(char* line, std::size_t capacity);
    IoResult Refuse(IoResult result, TlsProblem problem, const char* detail);
    IoResult ReadMore();
    IoResult SendToken(sspi::SecBuffer* token);
    // What Schannel left of the ciphertext it was given: the last bytes.
    void KeepExtra(const sspi::SecBuffer& buffer);
    // Where ciphertext may start: after the plaintext not yet handed over.
    std::size_t FreeStart() const {
        return plainLength_ > 0 ? static_cast<std::size_t>(plain_ + plainLength_ - incoming_) : 0;
    }
    void Say(const char* text) { Trace(traceKey_, TraceTls, text, std::strlen(text)); }

    Transport* below_;
    TlsSettings settings_;
    const void* traceKey_ = nullptr;
    std::atomic<bool> shut_{false};
    bool started_ = false;
    bool opened_ = false;  // Open was called
    bool open_ = false;    // and the session is up
    bool tls13_ = false;
    bool ended_ = false;
    bool cut_ = false;
    Credential own_;
    Credential* credential_ = nullptr;
    sspi::CtxtHandle context_ = {};
    bool haveContext_ = false;
    sspi::StreamSizes sizes_ = {};
    char host_[HostCapacity] = {};         // the server name Schannel sends; empty for an address
    char hostForName_[HostCapacity] = {};  // what the certificate must name
    char reason_[ReasonCapacity] = {};
    // Ciphertext from the server at the start of incoming_; after a
    // decryption, plaintext in place (plain_, plainLength_) and the
    // ciphertext after it (cipherStart_, cipherLength_).
    char incoming_[IncomingCapacity];
    std::size_t cipherStart_ = 0;
    std::size_t cipherLength_ = 0;
    char* plain_ = nullptr;
    std::size_t plainLength_ = 0;
    char outgoing_[OutgoingCapacity];
};

IoResult SchannelTransport::Refuse(IoResult result, TlsProblem problem, const char* detail) {
    SayTlsProblem(reason_, sizeof reason_, problem, detail);
    Say(reason_);
    return result;
}

void SchannelTransport::KeepExtra(const sspi::SecBuffer& buffer) {
    if (buffer.type == sspi::BufferExtra && buffer.size > 0 && buffer.size <= cipherLength_) {
        cipherStart_ += cipherLength_ - buffer.size;
        cipherLength_ = buffer.size;
    } else {
        cipherStart_ = FreeStart();
        cipherLength_ = 0;
    }
}

// More ciphertext after what incoming_ holds.
IoResult SchannelTransport::ReadMore() {
    const std::size_t start = FreeStart();
    if (cipherStart_ > start) {
        std::memmove(incoming_ + start, incoming_ + cipherStart_, cipherLength_);
        cipherStart_ = start;
    }
    const std::size_t end = cipherStart_ + cipherLength_;
    if (end >= sizeof incoming_) return IoResult::Failed;
    std::size_t received = 0;
    IoResult result = below_->Read(incoming_ + end, sizeof incoming_ - end, &received);
    if (result == IoResult::Done) cipherLength_ += received;
    return result;
}

IoResult SchannelTransport::SendToken(sspi::SecBuffer* token) {
    IoResult result = IoResult::Done;
    if (token->data && token->size > 0) result = below_->Write(static_cast<const char*>(token->data), token->size);
    if (token->data) sspiTable.FreeContextBuffer(token->data);
    token->data = nullptr;
    token->size = 0;
    return result;
}

// The handshake from its first message, or (with a context) the messages
// the server sends after it, which incoming_ holds: runs until Schannel
// says the context is complete.
IoResult SchannelTransport::Handshake() {
    const Dword request = sspi::RequestReplayDetect | sspi::RequestSequenceDetect | sspi::RequestConfidentiality |
                          sspi::RequestAllocateMemory | sspi::RequestExtendedError | sspi::RequestStream |
                          sspi::RequestManualCredValidation;
    char detail[160];
    bool needInput = false;
    bool askedForCertificate = false;
    for (;;) {
        if (needInput) {
            IoResult got = ReadMore();
            if (got == IoResult::TimedOut || got == IoResult::Closed) return got;
            if (got == IoResult::Ended) {
                return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed,
                              "the server ended the connection during the handshake");
            }
            if (got != IoResult::Done) {
                return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed,
                              cipherStart_ + cipherLength_ >= sizeof incoming_
                                  ? "a handshake message too large"
                                  : "the connection failed during the handshake");
            }
        }
        sspi::SecBuffer in[2] = {{static_cast<Dword>(cipherLength_), sspi::BufferToken, incoming_ + cipherStart_},
                                 {0, sspi::BufferEmpty, nullptr}};
        sspi::SecBufferDesc input = {sspi::SecBufferVersion, 2, in};
        sspi::SecBuffer out[2] = {{0, sspi::BufferToken, nullptr}, {0, sspi::BufferAlert, nullptr}};
        sspi::SecBufferDesc output = {sspi::SecBufferVersion, 2, out};
        Dword attributes = 0;
        const bool gaveInput = haveContext_;
        sspi::Status status = sspiTable.InitializeSecurityContext(
            &credential_->handle, haveContext_ ? &context_ : nullptr, host_[0] ? host_ : nullptr, request, 0, 0,
            haveContext_ ? &input : nullptr, 0, &context_, &output, &attributes, nullptr);
        if (out[1].data) sspiTable.FreeContextBuffer(out[1].data);
        if (status == sspi::StatusSecOk || status == sspi::ContinueNeeded || status == sspi::IncompleteCredentials)
            haveContext_ = true;
        // A token goes out whatever the status: after a failure it is the
        // alert that tells the server why.
        IoResult sent = SendToken(&out[0]);
        if (status == sspi::IncompleteMessage) {
            // A TLS record starts with its content type (20 to 23): an
            // answer that does not is no TLS at all, however long it is.
            const unsigned char type = static_cast<unsigned char>(incoming_[cipherStart_]);
            if (cipherLength_ > 0 && (type < 20 || type > 23)) {
                return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed, "the server's answer is not TLS");
            }
            needInput = true;
            continue;
        }
        if (status != sspi::StatusSecOk && status != sspi::ContinueNeeded && status != sspi::IncompleteCredentials) {
            SayHandshakeStatus(status, detail, sizeof detail);
            return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed, detail);
        }
        if (status == sspi::IncompleteCredentials) {
            // Asked again, Schannel goes on without a client certificate;
            // one that asks a second time is not let go round for ever.
            if (askedForCertificate) {
                return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed,
                              "the server asks for a client certificate");
            }
            askedForCertificate = true;
        }
        if (sent == IoResult::TimedOut || sent == IoResult::Closed) return sent;
        if (sent != IoResult::Done) {
            return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed,
                          "the connection failed during the handshake");
        }
        // The first call had no input; later ones used what in[0] held up
        // to the extra bytes, and are asked again with the same input when
        // the server asked for a client certificate (none is sent).
        if (gaveInput && status != sspi::IncompleteCredentials) KeepExtra(in[1]);
        if (status == sspi::StatusSecOk) return IoResult::Done;
        needInput = status == sspi::ContinueNeeded && cipherLength_ == 0;
    }
}

// The credential asks for TLS 1.2 at least, but not every Schannel keeps
// to what a credential disables (wine's offers TLS 1.0 whatever it is
// told): what was agreed is checked here too.
bool SchannelTransport::Describe(char* line, std::size_t capacity) {
    sspi::ConnectionInfo connection = {};
    const char* protocol = nullptr;
    if (sspiTable.QueryContextAttributes(&context_, sspi::AttributeConnectionInfo, &connection) == sspi::StatusSecOk) {
        tls13_ = (connection.protocol & (sspi::ProtocolTls13Client | sspi::ProtocolTls13Server)) != 0;
        if (tls13_)
            protocol = "TLSv1.3";
        else if (connection.protocol & (sspi::ProtocolTls12Client | sspi::ProtocolTls12Server))
            protocol = "TLSv1.2";
    }
    if (!protocol) return false;
    char cipher[sspi::AlgorithmNameMax + 1] = {};
    sspi::CipherInfo info = {};
    info.version = sspi::CipherInfoVersion;
    if (sspiTable.QueryContextAttributes(&context_, sspi::AttributeCipherInfo, &info) == sspi::StatusSecOk) {
        for (std::size_t i = 0; i < sspi::AlgorithmNameMax && info.cipherSuiteName[i]; ++i)
            cipher[i] = info.cipherSuiteName[i] < 0x80 ? static_cast<char>(info.cipherSuiteName[i]) : '?';
    }
    if (!cipher[0])
        platform::FormatLine(cipher, sizeof cipher, "algorithm 0x%04lx", static_cast<unsigned long>(connection.cipher));
    platform::FormatLine(line, capacity, "%s, cipher %s", protocol, cipher);
    return true;
}

// The server's certificate: the trace line, then (verification on) the
// chain and the name.
IoResult SchannelTransport::Verify(char* line, std::size_t capacity) {
    line[0] = 0;
    const sspi::CertContext* leaf = nullptr;
    if (sspiTable.QueryContextAttributes(&context_, sspi::AttributeRemoteCertContext, &leaf) != sspi::StatusSecOk ||
        !leaf) {
        if (!settings_.verify) return IoResult::Done;
        return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed, "the server sent no certificate");
    }
    char subject[128], issuer[128], expires[16];
    CommonName(leaf, false, subject, sizeof subject);
    CommonName(leaf, true, issuer, sizeof issuer);
    SayDate(leaf->info->notAfter, expires, sizeof expires);
    platform::FormatLine(line, capacity, "server certificate: subject '%s', issuer '%s', expires %s", subject, issuer,
                         expires);
    if (!settings_.verify) {
        sspiTable.CertFreeCertificateContext(leaf);
        return IoResult::Done;
    }

    IoResult result = IoResult::Done;
    TlsProblem problem = TlsProblem::NotTrusted;
    char detail[160] = {};
    void* roots = credential_->roots;
    sspi::ChainPara para = {};
    para.size = sizeof para;
    para.requestedUsage.type = sspi::UsageMatchTypeAnd;
    // A certificate whose key usage leaves out server authentication (one
    // made for clients, say) is no server's, whoever issued it.
    char serverAuth[] = "1.3.6.1.5.5.7.3.1";
    char* usages[] = {serverAuth};
    para.requestedUsage.usage.count = 1;
    para.requestedUsage.usage.identifiers = usages;
    // The chain may run through what the server sent and, with a
    // ca-file, its certificates; both are searched through one collection.
    void* search = leaf->store;
    void* collection = nullptr;
    if (roots) {
        collection = sspiTable.CertOpenStore(sspi::StoreProviderCollection(), 0, 0, 0, nullptr);
        if (collection && sspiTable.CertAddStoreToCollection(collection, leaf->store, 0, 0) &&
            sspiTable.CertAddStoreToCollection(collection, roots, 0, 1))
            search = collection;
        else
            search = roots;
    }
    const sspi::ChainContext* chain = nullptr;
    if (!sspiTable.CertGetCertificateChain(nullptr, leaf, nullptr, search, &para, 0, nullptr, &chain) || !chain ||
        chain->chainCount == 0 || chain->chains[0]->elementCount == 0) {
        result = IoResult::Untrusted;
        CopyText(detail, sizeof detail, "no chain could be built");
    } else {
        const sspi::SimpleChain* simple = chain->chains[0];
        const sspi::ChainElement* top = simple->elements[simple->elementCount - 1];
        Dword status = chain->trustStatus.errorStatus;
        // With a ca-file its certificates are the only anchors: a chain
        // that ends in one is trusted whatever the system's store says,
        // and one that ends anywhere else is not.
        if (roots) {
            if (InStore(roots, top->certificate))
                status &= ~(sspi::TrustIsUntrustedRoot | sspi::TrustIsPartialChain);
            else
                status |= sspi::TrustIsUntrustedRoot;
        }
        // Revocation is not asked for; what the system says of it is not
        // a verdict.
        status &= ~(sspi::TrustRevocationStatusUnknown | sspi::TrustIsOfflineRevocation);
        if (status & (sspi::TrustIsUntrustedRoot | sspi::TrustIsPartialChain)) {
            result = IoResult::Untrusted;
            if (simple->elementCount == 1 && (top->trustStatus.infoStatus & sspi::TrustInfoIsSelfSigned)) {
                problem = TlsProblem::SelfSigned;
                CopyText(detail, sizeof detail, subject);
            } else {
                problem = TlsProblem::UnknownIssuer;
                CommonName(top->certificate, true, detail, sizeof detail);
            }
        } else if (status & sspi::TrustIsNotTimeValid) {
            result = IoResult::Untrusted;
            const sspi::CertContext* stale = leaf;
            for (Dword i = 0; i < simple->elementCount; ++i) {
                if (simple->elements[i]->trustStatus.errorStatus & sspi::TrustIsNotTimeValid) {
                    stale = simple->elements[i]->certificate;
                    break;
                }
            }
            if (NowTicks() < TicksOf(stale->info->notBefore)) {
                problem = TlsProblem::NotYetValid;
                SayDate(stale->info->notBefore, detail, sizeof detail);
            } else {
                problem = TlsProblem::Expired;
                SayDate(stale->info->notAfter, detail, sizeof detail);
            }
        } else if (status != 0) {
            result = IoResult::Untrusted;
            const char* words = ChainStatusWords(status);
            if (words)
                CopyText(detail, sizeof detail, words);
            else
                platform::FormatLine(detail, sizeof detail, "chain status 0x%08lx", static_cast<unsigned long>(status));
        } else {
            // The chain is trusted: the policy checks the name (and
            // what else it knows of a server's certificate), the trust
            // being decided above.
            sspi::WideChar name[HostCapacity];
            std::size_t i = 0;
            for (; i + 1 < HostCapacity && hostForName_[i]; ++i) name[i] = static_cast<unsigned char>(hostForName_[i]);
            name[i] = 0;
            // An address is looked for among the address names here: not
            // every Schannel's policy matches them.
            const bool address = IsAddressLiteral(hostForName_);
            sspi::SslExtraChainPolicyPara ssl = {
                sizeof ssl, sspi::AuthTypeServer,
                sspi::SecurityFlagIgnoreUnknownCa | (address ? sspi::SecurityFlagIgnoreCertCnInvalid : 0), name};
            sspi::ChainPolicyPara policy = {sizeof policy, sspi::PolicyAllowUnknownCa, &ssl};
            sspi::ChainPolicyStatus verdict = {};
            verdict.size = sizeof verdict;
            if (!sspiTable.CertVerifyCertificateChainPolicy(sspi::ChainPolicySsl(), chain, &policy, &verdict)) {
                result = IoResult::Untrusted;
                CopyText(detail, sizeof detail, "the certificate policy could not be checked");
            } else if (verdict.error == sspi::CertErrorNameMismatch ||
                       (verdict.error == 0 && address && !NamesAddress(leaf, hostForName_))) {
                result = IoResult::WrongName;
                problem = TlsProblem::OtherName;
                CopyText(detail, sizeof detail, hostForName_);
            } else if (verdict.error != 0) {
                result = IoResult::Untrusted;
                platform::FormatLine(detail, sizeof detail, "policy error 0x%08lx",
                                     static_cast<unsigned long>(verdict.error));
            }
        }
    }
    if (chain) sspiTable.CertFreeCertificateChain(chain);
    if (collection) sspiTable.CertCloseStore(collection, 0);
    sspiTable.CertFreeCertificateContext(leaf);
    if (result != IoResult::Done) return Refuse(result, problem, detail);
    return IoResult::Done;
}

IoResult SchannelTransport::Open(const Endpoint& endpoint) {
    if (opened_) return IoResult::Failed;  // a transport is opened once
    opened_ = true;
    reason_[0] = 0;
    if (!StartSspi()) {
        return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed,
                      "Schannel (secur32.dll, crypt32.dll) could not be loaded");
    }
    started_ = true;
    CopyText(hostForName_, sizeof hostForName_, endpoint.host);
    // No server name goes out for an address (the SNI names hosts only).
    CopyText(host_, sizeof host_, IsAddressLiteral(endpoint.host) ? "" : endpoint.host);
    TlsProblem problem = TlsProblem::HandshakeFailed;
    const char* detail = "";
    MarkCaFile(&settings_);
    credential_ = TakeCredential(settings_, &own_, &problem, &detail);
    if (!credential_) {
        return Refuse(problem == TlsProblem::NotTrusted ? IoResult::Untrusted : IoResult::HandshakeFailed, problem,
                      detail);
    }
    IoResult result = below_->Open(endpoint);
    if (result != IoResult::Done) return result;
    result = Handshake();
    if (result != IoResult::Done) return result;
    if (sspiTable.QueryContextAttributes(&context_, sspi::AttributeStreamSizes, &sizes_) != sspi::StatusSecOk ||
        sizes_.header + sizes_.trailer + 1 > sizeof outgoing_) {
        return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed, "Schannel gave no record sizes");
    }
    // A refusal is told in its words alone; what was agreed, once it is
    // taken.
    char agreed[160], certificate[400];
    if (!Describe(agreed, sizeof agreed)) {
        return Refuse(IoResult::HandshakeFailed, TlsProblem::HandshakeFailed,
                      "the server agreed to a protocol older than TLS 1.2");
    }
    result = Verify(certificate, sizeof certificate);
    if (result != IoResult::Done) return result;
    Say(agreed);
    if (certificate[0]) Say(certificate);
    sspi::SessionInfo session = {};
    if (sspiTable.QueryContextAttributes(&context_, sspi::AttributeSessionInfo, &session) == sspi::StatusSecOk &&
        (session.flags & sspi::SessionReconnect))
        Say("session resumed");
    open_ = true;
    return IoResult::Done;
}

IoResult SchannelTransport::Write(const char* data, std::size_t length) {
    if (shut_.load()) return IoResult::Closed;
    if (!open_) return IoResult::Failed;
    std::size_t most = sizeof outgoing_ - sizes_.header - sizes_.trailer;
    if (sizes_.maximumMessage > 0 && sizes_.maximumMessage < most) most = sizes_.maximumMessage;
    while (length > 0) {
        const std::size_t part = length < most ? length : most;
        std::memcpy(outgoing_ + sizes_.header, data, part);
        sspi::SecBuffer buffers[4] = {
            {sizes_.header, sspi::BufferStreamHeader, outgoing_},
            {static_cast<Dword>(part), sspi::BufferData, outgoing_ + sizes_.header},
            {sizes_.trailer, sspi::BufferStreamTrailer, outgoing_ + sizes_.header + part},
            {0, sspi::BufferEmpty, nullptr},
        };
        sspi::SecBufferDesc message = {sspi::SecBufferVersion, 4, buffers};
        if (sspiTable.EncryptMessage(&context_, 0, &message, 0) != sspi::StatusSecOk) return IoResult::Failed;
        IoResult sent = below_->Write(outgoing_, buffers[0].size + buffers[1].size + buffers[2].size);
        if (sent != IoResult::Done) return sent;
        data += part;
        length -= part;
    }
    return IoResult::Done;
}

IoResult SchannelTransport::Read(char* buffer, std::size_t capacity, std::size_t* received) {
    *received = 0;
    if (shut_.load()) return IoResult::Closed;
    if (!open_) return IoResult::Failed;
    while (plainLength_ == 0) {
        if (ended_) return IoResult::Ended;
        if (cut_) return IoResult::Cut;
        if (cipherLength_ > 0) {
            sspi::SecBuffer buffers[4] = {
                {static_cast<Dword>(cipherLength_), sspi::BufferData, incoming_ + cipherStart_},
                {0, sspi::BufferEmpty, nullptr},
                {0, sspi::BufferEmpty, nullptr},
                {0, sspi::BufferEmpty, nullptr},
            };
            sspi::SecBufferDesc message = {sspi::SecBufferVersion, 4, buffers};
            // A record's content type travels in the clear (21: an alert),
            // and DecryptMessage reads one record a call.
            const bool alert = static_cast<unsigned char>(incoming_[cipherStart_]) == 21;
            sspi::Status status = sspiTable.DecryptMessage(&context_, &message, 0, nullptr);
            if (status == sspi::StatusSecOk || status == sspi::Renegotiate || status == sspi::ContextExpired) {
                const sspi::SecBuffer* extra = nullptr;
                for (const sspi::SecBuffer& each : buffers) {
                    if (each.type == sspi::BufferData && each.size > 0) {
                        plain_ = static_cast<char*>(each.data);
                        plainLength_ = each.size;
                    }
                    if (each.type == sspi::BufferExtra && each.size > 0) extra = &each;
                }
                // The rest stays where it is until the plaintext before it
                // has been handed over.
                if (extra) {
                    cipherStart_ = static_cast<std::size_t>(static_cast<char*>(extra->data) - incoming_);
                    cipherLength_ = extra->size;
                } else {
                    cipherStart_ = FreeStart();
                    cipherLength_ = 0;
                }
                // Schannel says close_notify with SEC_I_CONTEXT_EXPIRED;
                // wine's decrypts the alert and hands over no data. Either
                // way the alert was authenticated, so the end is the
                // server's. (TLS 1.3 hides the type, and there Schannel's
                // status is the only word.)
                if (status == sspi::ContextExpired || (status == sspi::StatusSecOk && alert && plainLength_ == 0)) {
                    ended_ = true;
                } else if (status == sspi::Renegotiate) {
                    // Handshake messages after the handshake (TLS 1.3's
                    // session tickets and key updates, TLS 1.2's new
                    // handshake) go to the context.
                    IoResult again = Handshake();
                    if (again != IoResult::Done) return again == IoResult::HandshakeFailed ? IoResult::Failed : again;
                    // A new TLS 1.2 handshake may bring another
                    // certificate, which is checked as the first was.
                    char line[400];
                    if (!tls13_ && Verify(line, sizeof line) != IoResult::Done) return IoResult::Failed;
                }
                continue;
            }
            // A record that does not decrypt was altered or is no record.
            if (status != sspi::IncompleteMessage) return IoResult::Failed;
        }
        IoResult got = ReadMore();
        if (got == IoResult::Ended) {
            cut_ = true;
            SayTlsProblem(reason_, sizeof reason_, TlsProblem::Cut, "");
            return IoResult::Cut;
        }
        if (got != IoResult::Done) return got;
    }
    const std::size_t part = plainLength_ < capacity ? plainLength_ : capacity;
    std::memcpy(buffer, plain_, part);
    plain_ += part;
    plainLength_ -= part;
    *received = part;
    return IoResult::Done;
}

}  // namespace

Transport* MakeTlsTransport(Transport* below, const TlsSettings& settings) {
    SchannelTransport* transport = new SchannelTransport(below, settings);
    if (!transport) delete below;
    return transport;
}

void EndTls() {
    Credential ended[CredentialSlots];
    bool stop = false;
    {
        platform::StateLockHeld held;
        for (int i = 0; i < CredentialSlots; ++i) {
            Credential& slot = credentialCache[i];
            if (!slot.occupied) continue;
            if (slot.users == 0) {
                ended[i] = slot;
                slot = Credential{};
            } else {
                // Its last user frees it.
                slot.cached = false;
            }
        }
        stop = cacheHoldsStart;
        cacheHoldsStart = false;
    }
    for (Credential& credential : ended) {
        if (credential.occupied) FreeCredential(&credential);
    }
    if (stop) StopSspi();
}

}  // namespace quillo
