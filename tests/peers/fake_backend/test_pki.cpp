// Certificates made on the spot, so no key ever lives in the repository.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fake_backend.hpp"

namespace fake_backend {
namespace {

// These deleters let unique_ptr own OpenSSL's handles, so whatever was already made is freed when
// check() throws halfway through.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// OpenSSL reports failure through null or non-positive results; this turns one into an exception
// that names the step.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context tells OpenSSL which certificate is the subject and which the issuer, because the
// "hash" and "keyid" values are computed from them. Position -1 appends. X509_add_ext stores a
// copy, so the extension made here is still ours to free.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer this makes a self-signed CA; with one it makes a server certificate, and
// `names` becomes its subject alternative names. A null issuer_key means the certificate's own key
// signs.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial, const std::string& names = {}) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a slightly different clock does not reject it, until 604800
    // seconds (seven days) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    // Must come before the extensions: the subject key identifier is a hash of this public key.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A CA is its own signer. Its subject has to be filled in by now, since the issuer name is
    // copied from it.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
        // Points at the issuer's subject key identifier, which is why the CA branch adds one.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Runs `write` against a memory BIO and returns the text. The BIO owns the buffer behind `data`,
// so the string copies it before the BIO is freed.
template <class Write>
std::string pem(Write write) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()), "PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestPki make_test_pki(const std::string& extra_dns_name) {
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Sorrel Test CA", nullptr, nullptr, 1);
    Key server_key = new_key();
    std::string names = "IP:127.0.0.1,DNS:localhost";
    if (!extra_dns_name.empty()) names += ",DNS:" + extra_dns_name;
    Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, names);
    TestPki out;
    out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
    out.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
    out.server_key_pem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1;
    });
    return out;
}

}  // namespace fake_backend
