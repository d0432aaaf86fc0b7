/*
 * Builds a throwaway PKI in memory the first time test_certs() is called and caches it in a
 * function-local static. issue() makes a P-256 key and an X.509 v3 certificate, either self-signed
 * with CA extensions or signed by a given CA for a subject alternative name. pem() turns the
 * certificate and key into PEM text. The trusted CA's certificate is also written to a temporary
 * folder, and the OpenSSL trust variables point there.
 */
#include "tests/support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qf::test {

namespace {

// Owns one key and its certificate; the deleters free them with OpenSSL when an Issued goes out of
// scope.
struct Issued {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context is given the issuer so that "keyid" for the authority key identifier can be taken
// from the issuer's subject key identifier. nodb means no config database backs "@section" values.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null (self-signed), else a server certificate for `san`.
Issued issue(const char* cn, const Issued* issuer, const char* san, long serial) {
    Issued out;
    out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(out.key != nullptr, "key");
    out.cert.reset(X509_new());
    X509* x = out.cert.get();
    // Versions are zero-based, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour before now until thirty days after.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_set_pubkey(x, out.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Self-signed when there is no issuer: issuer name equals the certificate's own subject.
    X509* issuer_cert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
    if (!issuer) {
        add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(x, x, NID_subject_key_identifier, "hash");
    } else {
        add_ext(x, issuer_cert, NID_basic_constraints, "CA:FALSE");
        add_ext(x, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(x, issuer_cert, NID_subject_alt_name, san);
        // Looks up the subject key identifier that the CA got from the "hash" extension above;
        // without it this extension cannot be built.
        add_ext(x, issuer_cert, NID_authority_key_identifier, "keyid");
    }
    // A CA signs itself with its own key; a server certificate is signed with the issuer's key.
    check(X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");
    return out;
}

std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The data pointer points into the BIO, so it is copied into the string before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Null cipher and passphrase: the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

CertAndKey pair_of(const Issued& i) { return {pem(i.cert.get()), pem(i.key.get())}; }

}  // namespace

const TestCerts& test_certs() {
    // The lambda runs once; C++ static initialisation makes concurrent first calls wait for it.
    static const TestCerts certs = [] {
        TestCerts out;
        // Every certificate gets a distinct serial, 1 to 5.
        const Issued ca = issue("Quillfern Test CA", nullptr, nullptr, 1);
        const Issued other_ca = issue("Untrusted Test CA", nullptr, nullptr, 2);
        out.good = pair_of(issue("localhost", &ca, "DNS:localhost,IP:127.0.0.1", 3));
        out.wrong_host = pair_of(issue("other.invalid", &ca, "DNS:other.invalid", 4));
        out.unknown_ca = pair_of(issue("localhost", &other_ca, "DNS:localhost,IP:127.0.0.1", 5));
        // Static so that the captureless atexit lambda, which must convert to a plain function
        // pointer, can still reach the folder and the pid.
        static std::string folder = (std::filesystem::temp_directory_path() / "qf-test-ca-XXXXXX").string();
        static const pid_t owner = ::getpid();
        check(::mkdtemp(folder.data()) != nullptr, "temporary folder");
        // Gone when the test program ends; a forked child that exits leaves it to its parent.
        std::atexit([] {
            std::error_code ec;
            if (::getpid() == owner) std::filesystem::remove_all(folder, ec);
        });
        out.ca_file = folder + "/ca.pem";
        // Only the trusted CA is written out; the other CA's certificate is dropped after it signs
        // unknown_ca.
        std::ofstream(out.ca_file) << pem(ca.cert.get());
        ::setenv("SSL_CERT_FILE", out.ca_file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", folder.c_str(), 1);  // nothing else trusted
        return out;
    }();
    return certs;
}

}  // namespace qf::test
