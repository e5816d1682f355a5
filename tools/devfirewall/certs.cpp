/*
 * Creates X.509 certificates with OpenSSL and converts certificates and keys to and from text.
 * Both ways of issuing one end in make, which varies only in whose name and key do the signing;
 * the Identity it returns can be the issuer of the next, so a hierarchy is built from the root
 * down. OpenSSL objects that outlive a call are put under shared ownership at once, so an early
 * error return releases them. Failed steps report OpenSSL's queued error through Result, while the
 * PEM and DER writers give an empty string when they have nothing to write.
 */
#include "certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tarn::devfirewall {
namespace {

// Takes the oldest queued error and drops the rest, so that a later failure does not report a
// leftover of this one. With an empty queue the code is 0 and the text stays "unknown error".
std::string sslError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return what + ": " + buf;
}

// Takes over the caller's reference, so pass only pointers the caller owns, not ones borrowed from
// another object. Null is accepted; callers test for it afterwards.
X509Ptr own(X509* x) {
    return X509Ptr(x, X509_free);
}
KeyPtr own(EVP_PKEY* k) {
    return KeyPtr(k, EVP_PKEY_free);
}

// The context carries both certificates because values such as "hash" and "keyid:always" are
// computed from them rather than taken literally.
Result<void> addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return err(sslError("extension " + value));
    const int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not adding it worked.
    X509_EXTENSION_free(ext);
    if (ok != 1) return err(sslError("X509_add_ext"));
    return {};
}

// Builds and signs one certificate. A null issuer makes it self-signed.
Result<Identity> make(const CertOptions& opts, const Identity* issuer) {
    Identity id;
    id.key = TRY(newKey());
    id.cert = own(X509_new());
    X509* x = id.cert.get();
    if (x == nullptr) return err(sslError("X509_new"));
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);

    // A random serial of up to 63 bits stays positive in eight bytes and needs no counter per
    // issuer.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) {
        return err(sslError("serial number"));
    }
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(opts.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(opts.notAfter.count()));
    // The public key has to be in place before the extensions, since the subject key identifier is
    // a hash of it.
    X509_set_pubkey(x, id.key.get());

    // This name belongs to the certificate and is edited in place. It must be filled before the
    // issuer name is set, because a self-signed certificate copies it from itself.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(opts.commonName.c_str()), -1,
                               -1, 0);
    X509* signerCert = issuer != nullptr ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(signerCert));

    TRY_VOID(addExt(x, signerCert, NID_basic_constraints,
                    opts.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE"));
    TRY_VOID(addExt(x, signerCert, NID_key_usage,
                    opts.isCA ? "critical,keyCertSign,cRLSign,digitalSignature"
                              : "critical,digitalSignature,keyEncipherment"));
    if (!opts.isCA && !opts.extendedKeyUsage.empty()) {
        TRY_VOID(addExt(x, signerCert, NID_ext_key_usage, opts.extendedKeyUsage));
    }
    // The order of these two matters when self-signing: the authority identifier is copied from
    // the signer's subject identifier, and the signer is then this same certificate.
    TRY_VOID(addExt(x, signerCert, NID_subject_key_identifier, "hash"));
    TRY_VOID(addExt(x, signerCert, NID_authority_key_identifier, "keyid:always"));
    std::string san;
    for (const auto& d : opts.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : opts.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) TRY_VOID(addExt(x, signerCert, NID_subject_alt_name, san));

    // Signing comes last because the signature covers every field set above. On success X509_sign
    // returns the signature's length, not 1.
    EVP_PKEY* signerKey = issuer != nullptr ? issuer->key.get() : id.key.get();
    if (X509_sign(x, signerKey, EVP_sha256()) <= 0) return err(sslError("X509_sign"));

    // With a root, an intermediate and a leaf: the intermediate gets an empty chain, as its issuer
    // is the root, and the leaf gets just the intermediate. The entries share ownership with the
    // issuer instead of copying certificates.
    if (issuer != nullptr) {
        const bool issuerIsRoot =
            X509_check_issued(issuer->cert.get(), issuer->cert.get()) == X509_V_OK;
        if (!issuerIsRoot) id.chain.push_back(issuer->cert);
        id.chain.insert(id.chain.end(), issuer->chain.begin(), issuer->chain.end());
    }
    return id;
}

// The pointer leads into the BIO's own buffer, so the text is copied out before the caller frees
// the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

Result<KeyPtr> newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (k == nullptr) return err(sslError("EVP_EC_gen"));
    return own(k);
}

Result<Identity> selfSigned(const CertOptions& opts) {
    return make(opts, nullptr);
}

Result<Identity> issuedBy(const CertOptions& opts, const Identity& issuer) {
    return make(opts, &issuer);
}

// The order within the certificate file counts: the first certificate becomes the identity and
// must match the key, and later ones form the chain in file order.
Result<Identity> loadIdentity(const std::string& certFile, const std::string& keyFile) {
    Identity id;
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(certFile.c_str(), "r"), BIO_free);
        if (!in) return err(sslError("open " + certFile));
        while (X509* x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
            if (!id.cert) {
                id.cert = own(x);
            } else {
                id.chain.push_back(own(x));
            }
        }
        ERR_clear_error();  // the end of the file shows up as a "no start line" error
        if (!id.cert) return err("no certificate in " + certFile);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(keyFile.c_str(), "r"), BIO_free);
    if (!in) return err(sslError("open " + keyFile));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
    if (k == nullptr) return err(sslError("read key " + keyFile));
    id.key = own(k);
    // Compares the public halves, so a mixed-up pair of files fails here and not later in a TLS
    // handshake.
    if (X509_check_private_key(id.cert.get(), id.key.get()) != 1) {
        return err(sslError("key does not match the certificate in " + certFile));
    }
    return id;
}

std::string certPem(const Identity& id, bool withChain) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || !id.cert) return {};
    PEM_write_bio_X509(out.get(), id.cert.get());
    if (withChain) {
        for (const auto& c : id.chain) PEM_write_bio_X509(out.get(), c.get());
    }
    return bioText(out.get());
}

// With no cipher given, the key is written unencrypted.
std::string keyPem(const Identity& id) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || !id.key) return {};
    PEM_write_bio_PrivateKey(out.get(), id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(out.get());
}

std::string certDer(X509* cert) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which must go back through
    // OPENSSL_free.
    const int n = i2d_X509(cert, &der);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace tarn::devfirewall
