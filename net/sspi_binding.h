// The run-time binding of Schannel: SSPI's dispatch table from secur32.dll
// and the crypt32.dll functions the certificate checks use, loaded when the
// first TLS transport needs them and given back when its last user stops.
#pragma once

#include <cstdint>

#include "net/sspi_api.h"

namespace quillo {

struct SspiTable {
    // From secur32's dispatch table.
    sspi::AcquireCredentialsHandleFn AcquireCredentialsHandle;
    sspi::QueryCredentialsAttributesFn QueryCredentialsAttributes;
    sspi::FreeCredentialsHandleFn FreeCredentialsHandle;
    sspi::InitializeSecurityContextFn InitializeSecurityContext;
    sspi::DeleteSecurityContextFn DeleteSecurityContext;
    sspi::QueryContextAttributesFn QueryContextAttributes;
    sspi::FreeContextBufferFn FreeContextBuffer;
    sspi::EncryptMessageFn EncryptMessage;
    sspi::DecryptMessageFn DecryptMessage;
    // From crypt32, by name.
#define QUILLO_CRYPT32_ENTRIES(X)                                           \
    X(CertOpenStore, CertOpenStoreFn)                                       \
    X(CertCloseStore, CertCloseStoreFn)                                     \
    X(CertAddStoreToCollection, CertAddStoreToCollectionFn)                 \
    X(CertAddEncodedCertificateToStore, CertAddEncodedCertificateToStoreFn) \
    X(CertEnumCertificatesInStore, CertEnumCertificatesInStoreFn)           \
    X(CertFreeCertificateContext, CertFreeCertificateContextFn)             \
    X(CertGetCertificateChain, CertGetCertificateChainFn)                   \
    X(CertFreeCertificateChain, CertFreeCertificateChainFn)                 \
    X(CertVerifyCertificateChainPolicy, CertVerifyCertificateChainPolicyFn) \
    X(CertGetNameStringA, CertGetNameStringAFn)                             \
    X(CertFindExtension, CertFindExtensionFn)                               \
    X(CryptDecodeObjectEx, CryptDecodeObjectExFn)                           \
    X(CryptStringToBinaryA, CryptStringToBinaryAFn)
#define QUILLO_CRYPT32_FIELD(name, type) sspi::type name;
    QUILLO_CRYPT32_ENTRIES(QUILLO_CRYPT32_FIELD)
#undef QUILLO_CRYPT32_FIELD
};

// Written only while the binding starts from no user and after its last
// user stops, under the state lock; every reader holds a start.
extern SspiTable sspiTable;

// Counted under the state lock, as the socket layer is. False when either
// library or one of its entries is missing; nothing stays loaded then.
bool StartSspi();
void StopSspi();
// The same for a caller that holds the state lock already (the credential
// cache takes its own start while it changes).
bool StartSspiHeld();
void StopSspiHeld();
// Starts not matched by a stop.
std::int32_t SspiUsers();

}  // namespace quillo
