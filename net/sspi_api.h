// SSPI's Schannel package and the crypt32 functions the TLS back end uses,
// as the module sees them: the shapes, constants and entry point types,
// declared by hand in the Win32 layouts. The entry points are bound at run
// time (sspi_binding.h), so the module's import table names neither DLL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillo/types.h"

namespace quillo::sspi {

using Dword = std::uint32_t;  // DWORD and Windows' unsigned long
using Status = std::int32_t;  // SECURITY_STATUS; HRESULT-shaped
using Bool = std::int32_t;
using WideChar = wchar_t;  // WCHAR: 16 bits on Windows

// ---- SSPI
struct SecHandle {
    // Both words together are the handle and mean nothing to the module. A copy names the same
    // object, so one copy alone may go to the matching free or delete function.
    std::uintptr_t lower;
    std::uintptr_t upper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

// Two 32-bit halves, low first, keep the alignment at four bytes; a single 64-bit member could
// bring padding into whatever holds it.
struct TimeStamp {
    Dword low;
    std::int32_t high;
};

// Schannel writes to these as well as reading them: size comes back as the number of bytes
// produced or left over, and DecryptMessage also changes type. Descriptors must therefore be
// filled in afresh before each call.
struct SecBuffer {
    Dword size;  // cbBuffer
    Dword type;  // BufferType
    void* data;  // pvBuffer
};

// buffers points to an array of count entries that belongs to the caller and has to outlive the
// call.
struct SecBufferDesc {
    Dword version;
    Dword count;
    SecBuffer* buffers;
};

constexpr Dword SecBufferVersion = 0;
constexpr Dword BufferEmpty = 0;
constexpr Dword BufferData = 1;
constexpr Dword BufferToken = 2;
constexpr Dword BufferMissing = 4;
// Input that the call did not consume, found at the tail of what was passed in. With 100 bytes
// given and an extra buffer of size 30, the first 70 are used up and the next call must start with
// the bytes from offset 70; dropping them loses the start of the next record.
constexpr Dword BufferExtra = 5;
// EncryptMessage wants the header, the data and the trailer as separate buffers, sized from
// StreamSizes.
constexpr Dword BufferStreamTrailer = 6;
constexpr Dword BufferStreamHeader = 7;
constexpr Dword BufferAlert = 17;

constexpr Dword CredentialOutbound = 2;  // SECPKG_CRED_OUTBOUND
constexpr Dword NativeDataRep = 0x10;    // SECURITY_NATIVE_DREP

// InitializeSecurityContext's request flags (ISC_REQ_*).
constexpr Dword RequestReplayDetect = 0x00000004;
// Request flags are single bits, joined with OR into contextRequest. What was granted comes back
// through contextAttributes and may differ from what was asked.
constexpr Dword RequestSequenceDetect = 0x00000008;
constexpr Dword RequestConfidentiality = 0x00000010;
// With this flag the package allocates the output tokens itself, and each has to go back through
// freeContextBuffer, not the module's own allocator.
constexpr Dword RequestAllocateMemory = 0x00000100;
constexpr Dword RequestExtendedError = 0x00004000;
constexpr Dword RequestStream = 0x00008000;
// Leaves judging the server's certificate to the caller; the crypt32 chain and policy declarations
// further down are the means for that.
constexpr Dword RequestManualCredValidation = 0x00080000;

// Status values.
constexpr Status StatusSecOk = 0;
// The informational codes have the top bit clear and so are positive, while the errors are
// negative. A test for below zero finds errors, but a test for nonzero would also catch a
// handshake that merely has to go on.
constexpr Status ContinueNeeded = 0x00090312;                           // SEC_I_CONTINUE_NEEDED
constexpr Status ContextExpired = 0x00090317;                           // SEC_I_CONTEXT_EXPIRED: close_notify came
constexpr Status IncompleteCredentials = 0x00090320;                    // SEC_I_INCOMPLETE_CREDENTIALS
// Not always a true renegotiation: under TLS 1.3 DecryptMessage also gives this for messages that
// follow the handshake, such as session tickets. The bytes it hands back go through
// InitializeSecurityContext before decryption continues.
constexpr Status Renegotiate = 0x00090321;                              // SEC_I_RENEGOTIATE
// Negative, yet no end of the connection: the record is not complete, so more bytes are read
// behind the ones already held and the call is repeated. The literal does not fit a signed 32-bit
// value, hence the cast; 0x80090318 becomes -2146893032.
constexpr Status IncompleteMessage = static_cast<Status>(0x80090318u);  // SEC_E_INCOMPLETE_MESSAGE
constexpr Status ErrorUnsupportedFunction = static_cast<Status>(0x80090302u);
constexpr Status ErrorInvalidToken = static_cast<Status>(0x80090308u);
constexpr Status ErrorIllegalMessage = static_cast<Status>(0x80090326u);
constexpr Status ErrorAlgorithmMismatch = static_cast<Status>(0x80090331u);
constexpr Status ErrorDecryptFailure = static_cast<Status>(0x80090330u);
constexpr Status ErrorInternal = static_cast<Status>(0x80090304u);

// QueryContextAttributes attributes.
constexpr Dword AttributeSupportedProtocols = 0x58;  // of a credential: SecPkgCred_SupportedProtocols
// The attribute decides what the untyped buffer argument must point to, here a StreamSizes. The
// compiler cannot check the pairing, and a wrong one overwrites memory. The sizes can be asked for
// once the handshake is complete.
constexpr Dword AttributeStreamSizes = 4;            // SECPKG_ATTR_STREAM_SIZES
// Fills in a pointer to a CertContext, not the structure itself. The caller owns that reference
// and releases it with CertFreeCertificateContext.
constexpr Dword AttributeRemoteCertContext = 0x53;   // SECPKG_ATTR_REMOTE_CERT_CONTEXT
constexpr Dword AttributeConnectionInfo = 0x5a;      // SECPKG_ATTR_CONNECTION_INFO
constexpr Dword AttributeSessionInfo = 0x5d;         // SECPKG_ATTR_SESSION_INFO
constexpr Dword AttributeCipherInfo = 0x64;          // SECPKG_ATTR_CIPHER_INFO

// Sizes for one encrypted record. With a header of 5 and a trailer of 36, a message of 100 bytes
// needs 141: data at offset 5, trailer at 105. Data beyond maximumMessage has to be split; at a
// maximum of 16384, 40000 bytes go as 16384, 16384 and 7232.
struct StreamSizes {
    Dword header;
    Dword trailer;
    Dword maximumMessage;
    Dword buffers;
    Dword blockSize;
};

struct ConnectionInfo {
    Dword protocol;
    Dword cipher;  // ALG_ID
    Dword cipherStrength;
    Dword hash;
    Dword hashStrength;
    Dword exchange;
    Dword exchangeStrength;
};

// A bit in SessionInfo's flags, set when the handshake resumed an earlier session.
constexpr Dword SessionReconnect = 1;  // SSL_SESSION_RECONNECT
struct SessionInfo {
    Dword flags;
    // How many bytes of id count; the rest of the array carries no meaning.
    Dword idLength;
    std::uint8_t id[32];
};

constexpr std::size_t AlgorithmNameMax = 64;  // SZ_ALG_MAX_SIZE
constexpr Dword CipherInfoVersion = 1;
// The names are fixed arrays inside the structure, so there is nothing to free. Ten Dwords take 40
// bytes and five names of 64 16-bit characters take 640, giving the 680 asserted below; a wider
// wchar_t would break the layout.
struct CipherInfo {
    Dword version;
    Dword protocol;
    Dword cipherSuite;
    Dword baseCipherSuite;
    WideChar cipherSuiteName[AlgorithmNameMax];
    WideChar cipherName[AlgorithmNameMax];
    Dword cipherLength;
    Dword cipherBlockLength;
    WideChar hashName[AlgorithmNameMax];
    Dword hashLength;
    WideChar exchangeName[AlgorithmNameMax];
    Dword minimumExchangeLength;
    Dword maximumExchangeLength;
    WideChar certificateName[AlgorithmNameMax];
    Dword keyType;
};

// Protocols (SP_PROT_*), as the connection info names them and the
// credential enables or disables them.
constexpr Dword ProtocolSsl2Client = 0x00000008;
// Each version is one bit, so sets are joined with OR: TLS 1.2 and 1.3 for a client are 0x0800 |
// 0x2000 = 0x2800.
constexpr Dword ProtocolSsl3Client = 0x00000020;
constexpr Dword ProtocolTls10Client = 0x00000080;
constexpr Dword ProtocolTls11Client = 0x00000200;
constexpr Dword ProtocolTls12Client = 0x00000800;
constexpr Dword ProtocolTls13Client = 0x00002000;
// The server side of a version has its own bit, half the client's: 0x0400 against 0x0800 for TLS
// 1.2. A mask built from one side does not match the other.
constexpr Dword ProtocolTls12Server = 0x00000400;
constexpr Dword ProtocolTls13Server = 0x00001000;

// Credential flags (SCH_CRED_*, SCH_USE_*).
constexpr Dword CredNoServernameCheck = 0x00000004;
constexpr Dword CredManualCredValidation = 0x00000008;
// Keeps Schannel from picking a client certificate of the user by itself when a server asks for
// one.
constexpr Dword CredNoDefaultCreds = 0x00000010;
constexpr Dword CredUseStrongCrypto = 0x00400000;

// The older credential shape (SCHANNEL_CRED), which names the protocols it
// enables; every Windows and wine take it.
constexpr Dword SchannelCredVersion = 4;
// The package tells this shape from SchCredentials by the leading version, so version and
// structure must be changed together. Members left at zero ask for the defaults, which for
// enabledProtocols means the system's own choice.
struct SchannelCred {
    Dword version;
    Dword certificateCount;
    const void** certificates;
    void* rootStore;
    Dword mapperCount;
    void** mappers;
    Dword algorithmCount;
    Dword* algorithms;
    Dword enabledProtocols;
    Dword minimumCipherStrength;
    Dword maximumCipherStrength;
    Dword sessionLifespan;
    Dword flags;
    Dword credentialFormat;
};

// The newer shape (SCH_CREDENTIALS), which names the protocols it disables;
// only through it does Schannel offer TLS 1.3.
constexpr Dword SchCredentialsVersion = 5;
struct TlsParameters {
    Dword alpnIdCount;
    void* alpnIds;
    // The opposite sense of SchannelCred's enabledProtocols: a bit set here turns a version off.
    // Turning off TLS 1.0 and 1.1 for a client takes 0x0080 | 0x0200 = 0x0280; an enabling mask
    // copied here would forbid just the versions wanted.
    Dword disabledProtocols;
    Dword disabledCryptoCount;
    void* disabledCrypto;
    Dword flags;
};
// The members do not follow SchannelCred's order: credentialFormat comes second here and last
// there. Code for one shape cannot be reused for the other through a cast.
struct SchCredentials {
    Dword version;
    Dword credentialFormat;
    Dword certificateCount;
    const void** certificates;
    void* rootStore;
    Dword mapperCount;
    void** mappers;
    Dword sessionLifespan;
    Dword flags;
    Dword tlsParameterCount;
    // An array of tlsParameterCount entries, read while the credential is acquired, so it must
    // live until that call returns.
    TlsParameters* tlsParameters;
};

// The package's name (UNISP_NAME_A).
constexpr const char* UnifiedProviderName = "Microsoft Unified Security Protocol Provider";

using AcquireCredentialsHandleFn = Status(ZEB_CALL*)(char* principal, char* package, Dword credentialUse, void* logonId,
                                                     void* authData, void* getKeyFn, void* getKeyArgument,
                                                     CredHandle* credential, TimeStamp* expiry);
using QueryCredentialsAttributesFn = Status(ZEB_CALL*)(CredHandle* credential, Dword attribute, void* buffer);
using FreeCredentialsHandleFn = Status(ZEB_CALL*)(CredHandle* credential);
using InitializeSecurityContextFn = Status(ZEB_CALL*)(CredHandle* credential, CtxtHandle* context, char* targetName,
                                                      Dword contextRequest, Dword reserved1, Dword targetDataRep,
                                                      SecBufferDesc* input, Dword reserved2, CtxtHandle* newContext,
                                                      SecBufferDesc* output, Dword* contextAttributes,
                                                      TimeStamp* expiry);
using DeleteSecurityContextFn = Status(ZEB_CALL*)(CtxtHandle* context);
using QueryContextAttributesFn = Status(ZEB_CALL*)(CtxtHandle* context, Dword attribute, void* buffer);
using FreeContextBufferFn = Status(ZEB_CALL*)(void* buffer);
using EncryptMessageFn = Status(ZEB_CALL*)(CtxtHandle* context, Dword quality, SecBufferDesc* message,
                                           Dword sequenceNumber);
using DecryptMessageFn = Status(ZEB_CALL*)(CtxtHandle* context, SecBufferDesc* message, Dword sequenceNumber,
                                           Dword* quality);

// The ANSI dispatch table InitSecurityInterfaceA hands out, up to the last
// entry the module uses; every version of it holds these.
struct SecurityFunctionTable {
    // Position is all that identifies an entry. The void* members stand for functions the module
    // does not call and keep the later ones in place: removing one would make each call behind it
    // reach the wrong function. On win32 encryptMessage is word 25, at offset 100. The system's
    // table can be longer than this type, so it is used through the returned pointer.
    Dword version;
    void* enumerateSecurityPackages;
    QueryCredentialsAttributesFn queryCredentialsAttributes;
    AcquireCredentialsHandleFn acquireCredentialsHandle;
    FreeCredentialsHandleFn freeCredentialsHandle;
    void* reserved2;
    InitializeSecurityContextFn initializeSecurityContext;
    void* acceptSecurityContext;
    void* completeAuthToken;
    DeleteSecurityContextFn deleteSecurityContext;
    void* applyControlToken;
    QueryContextAttributesFn queryContextAttributes;
    void* impersonateSecurityContext;
    void* revertSecurityContext;
    void* makeSignature;
    void* verifySignature;
    FreeContextBufferFn freeContextBuffer;
    void* querySecurityPackageInfo;
    void* reserved3;
    void* reserved4;
    void* exportSecurityContext;
    void* importSecurityContext;
    void* addCredentials;
    void* reserved8;
    void* querySecurityContextToken;
    EncryptMessageFn encryptMessage;
    DecryptMessageFn decryptMessage;
};
using InitSecurityInterfaceFn = SecurityFunctionTable*(ZEB_CALL*)();

// ---- crypt32
struct DataBlob {  // CRYPT_INTEGER_BLOB, CERT_NAME_BLOB, ...
    // A length and a pointer with no terminator, so the bytes must not be treated as a C string.
    // Inside a certificate they point into memory that the certificate's context owns.
    Dword size;
    std::uint8_t* data;
};
struct BitBlob {
    Dword size;
    std::uint8_t* data;
    // Bits at the end of the last byte that do not belong to the value: size 3 with 4 unused bits
    // is a string of 20 bits.
    Dword unusedBits;
};
struct AlgorithmIdentifier {
    char* objectId;
    DataBlob parameters;
};
// The two halves make one 64-bit count, high * 2^32 + low, so a comparison looks at high first.
// One second is 10,000,000 units; high 1 with low 0 is about 429.5 seconds.
struct FileTime {  // 100 ns units since 1601-01-01 UTC
    Dword low;
    Dword high;
};
struct PublicKeyInfo {
    AlgorithmIdentifier algorithm;
    BitBlob publicKey;
};
struct CertInfo {
    Dword version;
    // Stored with the least significant byte first, so serial number 0x0102 is held as the bytes
    // 02 01 and has to be reversed for display.
    DataBlob serialNumber;
    AlgorithmIdentifier signatureAlgorithm;
    // Issuer and subject are encoded names, not text; CertGetNameStringA turns parts of them into
    // readable form.
    DataBlob issuer;
    FileTime notBefore;
    FileTime notAfter;
    DataBlob subject;
    PublicKeyInfo subjectPublicKeyInfo;
    BitBlob issuerUniqueId;
    BitBlob subjectUniqueId;
    Dword extensionCount;
    // An array of extensionCount CertExtension entries, passed with that count to
    // CertFindExtension. What that returns points into this array and is not freed separately.
    void* extensions;
};
// Reference counted by crypt32. info and encoded belong to the context and are gone once its last
// reference is released. CertEnumCertificatesInStore releases the context passed as previous, so a
// loop that stops early still holds one to free.
struct CertContext {
    Dword encodingType;
    std::uint8_t* encoded;
    Dword encodedLength;
    CertInfo* info;
    void* store;
};

constexpr Dword X509AsnEncoding = 0x00000001;
constexpr Dword Pkcs7AsnEncoding = 0x00010000;
constexpr Dword CertEncoding = X509AsnEncoding | Pkcs7AsnEncoding;
// Store provider names that are small numbers in a pointer.
inline const char* StoreProviderMemory() { return reinterpret_cast<const char*>(2); }
// A function, not a constexpr value, because a reinterpret_cast is not allowed in a constant
// expression. The result is a number to hand over and must never be read as a string.
inline const char* StoreProviderCollection() { return reinterpret_cast<const char*>(11); }
// Adds without looking for an equal certificate, so adding the same one twice leaves two entries
// in the store.
constexpr Dword StoreAddAlways = 4;  // CERT_STORE_ADD_ALWAYS
constexpr Dword CryptStringBase64 = 1;  // CRYPT_STRING_BASE64: the text between the PEM lines

// Both words are sets of bits. Zero in errorStatus means no fault was found; bits in infoStatus
// describe and are not faults. An expired certificate under an untrusted root gives 0x01 | 0x20 =
// 0x21, so faults are tested bit by bit, not by equality.
struct TrustStatus {
    Dword errorStatus;
    Dword infoStatus;
};
// CERT_TRUST_* error bits.
constexpr Dword TrustIsNotTimeValid = 0x00000001;
constexpr Dword TrustIsRevoked = 0x00000004;
constexpr Dword TrustIsNotSignatureValid = 0x00000008;
constexpr Dword TrustIsNotValidForUsage = 0x00000010;
constexpr Dword TrustIsUntrustedRoot = 0x00000020;
// No answer about revocation, which is different from TrustIsRevoked. When the revocation source
// cannot be reached, it usually comes together with TrustIsOfflineRevocation, as 0x01000040.
constexpr Dword TrustRevocationStatusUnknown = 0x00000040;
constexpr Dword TrustIsCyclic = 0x00000080;
constexpr Dword TrustInvalidExtension = 0x00000100;
constexpr Dword TrustInvalidPolicyConstraints = 0x00000200;
constexpr Dword TrustInvalidBasicConstraints = 0x00000400;
constexpr Dword TrustInvalidNameConstraints = 0x00000800;
constexpr Dword TrustIsPartialChain = 0x00010000;
constexpr Dword TrustIsOfflineRevocation = 0x01000000;
// CERT_TRUST_* information bits.
constexpr Dword TrustInfoIsSelfSigned = 0x00000008;

struct ChainElement {
    Dword size;
    const CertContext* certificate;
    TrustStatus trustStatus;
    void* revocationInfo;
    void* issuanceUsage;
    void* applicationUsage;
    const WideChar* extendedErrorInfo;
};
struct SimpleChain {
    Dword size;
    TrustStatus trustStatus;
    Dword elementCount;
    // Pointers to elementCount elements, starting with the certificate that was checked and going
    // up towards the root. A chain that could not be completed ends before a root.
    ChainElement** elements;
    // More members follow that the module does not read.
};
// Allocated by crypt32 and released as a whole with CertFreeCertificateChain; elements and
// certificates reached through it are not to be used after that. As the declaration stops early,
// its sizeof is too small for copying one.
struct ChainContext {
    Dword size;
    TrustStatus trustStatus;
    Dword chainCount;
    SimpleChain** chains;
    // More members follow that the module does not read.
};

struct EnhancedKeyUsage {
    Dword count;
    char** identifiers;
};
struct UsageMatch {
    Dword type;
    EnhancedKeyUsage usage;
};
struct ChainPara {
    // Must be set to sizeof(ChainPara) before the call: crypt32 goes by it to know which members
    // are present, which is why this shorter form is accepted.
    Dword size;
    UsageMatch requestedUsage;
};
// The chain has to be valid for all the listed usages, not just for one of them.
constexpr Dword UsageMatchTypeAnd = 0;

struct ChainPolicyPara {
    Dword size;
    Dword flags;
    // What this points to depends on the policy; for ChainPolicySsl it is an
    // SslExtraChainPolicyPara.
    void* extraPolicyPara;
};
struct ChainPolicyStatus {
    Dword size;
    // The verdict is here. The policy function's own return value tells only whether the check
    // could be carried out, so a nonzero return with an error in this member is still a rejected
    // chain.
    Dword error;
    std::int32_t chainIndex;
    std::int32_t elementIndex;
    void* extraPolicyStatus;
};
struct SslExtraChainPolicyPara {
    Dword size;
    Dword authType;
    Dword checks;
    const WideChar* serverName;
};
inline const char* ChainPolicySsl() { return reinterpret_cast<const char*>(4); }
constexpr Dword AuthTypeServer = 2;
// Goes into ChainPolicyPara's flags, while SecurityFlagIgnoreUnknownCa goes into checks of
// SslExtraChainPolicyPara. They are different words with different bits, 0x10 and 0x100, and are
// not interchangeable.
constexpr Dword PolicyAllowUnknownCa = 0x00000010;  // CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG
constexpr Dword SecurityFlagIgnoreUnknownCa = 0x00000100;

// The policy's verdicts (CERT_E_*, TRUST_E_*).
constexpr Dword CertErrorExpired = 0x800B0101u;
// Unsigned, to match ChainPolicyStatus's error. Held in a signed Status the same bits would be
// negative, so the two types should not be mixed in comparisons.
constexpr Dword CertErrorUntrustedRoot = 0x800B0109u;
constexpr Dword CertErrorChaining = 0x800B010Au;
constexpr Dword CertErrorRevoked = 0x800B010Cu;
constexpr Dword CertErrorNameMismatch = 0x800B010Fu;  // CERT_E_CN_NO_MATCH
constexpr Dword CertErrorWrongUsage = 0x800B0110u;
constexpr Dword TrustErrorSignature = 0x80096004u;

struct CertExtension {
    char* objectId;
    Bool critical;
    // Still in its encoded form; a subject alternative name has to go through CryptDecodeObjectEx
    // before its entries can be read.
    DataBlob value;
};
// The subject's other names (CERT_ALT_NAME_INFO), as CryptDecodeObjectEx
// gives them for X509_ALTERNATE_NAME.
struct AltNameEntry {
    Dword choice;
    // choice must be looked at first. For AltNameIpAddress, size is 4 for IPv4 or 16 for IPv6 and
    // data holds the raw address. For a DNS name the same bytes hold a pointer to wide text, so
    // size would be part of an address.
    DataBlob value;  // the union; an address entry's bytes are a blob
};
struct AltNameInfo {
    Dword count;
    AltNameEntry* entries;
};
constexpr Dword AltNameIpAddress = 8;  // CERT_ALT_NAME_IP_ADDRESS
constexpr const char* OidSubjectAltName2 = "2.5.29.17";
inline const char* StructAlternateName() { return reinterpret_cast<const char*>(12); }  // X509_ALTERNATE_NAME
// Set in checks, it stops the policy from comparing the server name, so a chain can then pass
// whatever host it was issued for unless the name is compared separately.
constexpr Dword SecurityFlagIgnoreCertCnInvalid = 0x00001000;

// With this type, CertGetNameStringA takes the attribute's object identifier through typePara, for
// instance OidCommonName. NameIssuerFlag makes it read the issuer in place of the subject.
constexpr Dword NameAttributeType = 3;  // CERT_NAME_ATTR_TYPE
constexpr Dword NameIssuerFlag = 1;     // CERT_NAME_ISSUER_FLAG
constexpr const char* OidCommonName = "2.5.4.3";

using CertOpenStoreFn = void*(ZEB_CALL*)(const char* provider, Dword encodingType, std::uintptr_t cryptProvider,
                                         Dword flags, const void* para);
using CertAddStoreToCollectionFn = Bool(ZEB_CALL*)(void* collection, void* sibling, Dword updateFlags, Dword priority);
using CertCloseStoreFn = Bool(ZEB_CALL*)(void* store, Dword flags);
using CertAddEncodedCertificateToStoreFn = Bool(ZEB_CALL*)(void* store, Dword encodingType, const std::uint8_t* encoded,
                                                           Dword length, Dword disposition, const CertContext** added);
using CertEnumCertificatesInStoreFn = const CertContext*(ZEB_CALL*)(void* store, const CertContext* previous);
using CertFreeCertificateContextFn = Bool(ZEB_CALL*)(const CertContext* certificate);
using CertGetCertificateChainFn = Bool(ZEB_CALL*)(void* engine, const CertContext* certificate, FileTime* time,
                                                  void* additionalStore, ChainPara* para, Dword flags, void* reserved,
                                                  const ChainContext** chain);
using CertFreeCertificateChainFn = void(ZEB_CALL*)(const ChainContext* chain);
using CertVerifyCertificateChainPolicyFn = Bool(ZEB_CALL*)(const char* policy, const ChainContext* chain,
                                                           ChainPolicyPara* para, ChainPolicyStatus* status);
using CertGetNameStringAFn = Dword(ZEB_CALL*)(const CertContext* certificate, Dword type, Dword flags, void* typePara,
                                              char* out, Dword capacity);
using CertFindExtensionFn = CertExtension*(ZEB_CALL*)(const char* objectId, Dword count, void* extensions);
using CryptDecodeObjectExFn = Bool(ZEB_CALL*)(Dword encodingType, const char* structType, const std::uint8_t* encoded,
                                              Dword length, Dword flags, void* decodePara, void* out, Dword* outLength);
using CryptStringToBinaryAFn = Bool(ZEB_CALL*)(const char* text, Dword length, Dword flags, std::uint8_t* out,
                                               Dword* outLength, Dword* skipped, Dword* usedFlags);

#if defined(_WIN32) && !defined(_WIN64)
// These sizes hold for 32-bit Windows, where pointers take four bytes, hence the condition around
// them. They stop the build when an edit changes a structure's size, but two members of equal size
// swapped by mistake would go unnoticed.
static_assert(sizeof(WideChar) == 2, "WCHAR is 16 bits");
static_assert(sizeof(SecHandle) == 8, "SecHandle is two pointer-sized words");
static_assert(sizeof(SecBuffer) == 12, "SecBuffer is 12 bytes on win32");
static_assert(sizeof(SecBufferDesc) == 12, "SecBufferDesc is 12 bytes on win32");
static_assert(sizeof(StreamSizes) == 20, "SecPkgContext_StreamSizes is 20 bytes");
static_assert(sizeof(ConnectionInfo) == 28, "SecPkgContext_ConnectionInfo is 28 bytes");
static_assert(sizeof(SessionInfo) == 40, "SecPkgContext_SessionInfo is 40 bytes");
static_assert(sizeof(CipherInfo) == 680, "SecPkgContext_CipherInfo is 680 bytes");
static_assert(sizeof(SchannelCred) == 56, "SCHANNEL_CRED is 56 bytes on win32");
static_assert(sizeof(TlsParameters) == 24, "TLS_PARAMETERS is 24 bytes on win32");
static_assert(sizeof(SchCredentials) == 44, "SCH_CREDENTIALS is 44 bytes on win32");
// One version word and 26 pointers. Adding or removing an entry must keep this in step with the
// system's table.
static_assert(sizeof(SecurityFunctionTable) == 27 * 4, "the table up to DecryptMessage");
static_assert(sizeof(CertInfo) == 112, "CERT_INFO is 112 bytes on win32");
static_assert(sizeof(CertContext) == 20, "CERT_CONTEXT is 20 bytes on win32");
static_assert(sizeof(ChainElement) == 32, "CERT_CHAIN_ELEMENT is 32 bytes on win32");
static_assert(sizeof(ChainPara) == 16, "CERT_CHAIN_PARA's first part is 16 bytes on win32");
static_assert(sizeof(ChainPolicyPara) == 12, "CERT_CHAIN_POLICY_PARA is 12 bytes on win32");
static_assert(sizeof(ChainPolicyStatus) == 20, "CERT_CHAIN_POLICY_STATUS is 20 bytes on win32");
static_assert(sizeof(CertExtension) == 16, "CERT_EXTENSION is 16 bytes on win32");
static_assert(sizeof(AltNameEntry) == 12, "CERT_ALT_NAME_ENTRY is 12 bytes on win32");
static_assert(sizeof(SslExtraChainPolicyPara) == 16, "SSL_EXTRA_CERT_CHAIN_POLICY_PARA is 16 bytes on win32");
#endif

}  // namespace quillo::sspi
