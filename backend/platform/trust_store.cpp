/*
 * Fills an OpenSSL client context's trusted roots from the operating system, through one of two
 * bodies of the same function, chosen at compile time.
 */
#include "backend/platform/trust_store.hpp"

#if defined(_WIN32)
// Before OpenSSL's headers, which take back the names wincrypt.h defines.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace wandrel::platform {

#if defined(_WIN32)

bool trust_system_roots(SSL_CTX* context) {
    HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!roots)
        return false;
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    int added = 0;
    // Passing the previous certificate back makes Windows free it, so the loop frees none itself;
    // leaving it early would leak the current one.
    for (PCCERT_CONTEXT cert = nullptr; (cert = ::CertEnumCertificatesInStore(roots, cert));) {
        const unsigned char* der = cert->pbCertEncoded;
        if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            // The store takes its own reference, so x509 is freed below either way.
            if (X509_STORE_add_cert(trusted, x509) == 1)
                ++added;
            X509_free(x509);
        }
    }
    ::CertCloseStore(roots, 0);
    return added > 0;
}

#else

bool trust_system_roots(SSL_CTX* context) {
    return SSL_CTX_set_default_verify_paths(context) == 1;
}

#endif

}  // namespace wandrel::platform
