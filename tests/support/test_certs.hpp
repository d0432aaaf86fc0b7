// Certificates for TLS tests, made with OpenSSL when the test program first asks for them: a test
// CA, which becomes the process's trust store through SSL_CERT_FILE, and server certificates
// signed by it (for localhost and 127.0.0.1, or for another host name) or by a CA nobody trusts.
#pragma once

#include <string>

namespace qf::test {

struct CertAndKey {
    std::string cert_pem;
    std::string key_pem;
};

struct TestCerts {
    std::string ca_file;          // what SSL_CERT_FILE names
    CertAndKey good;              // SAN localhost, 127.0.0.1; signed by the trusted CA
    CertAndKey wrong_host;        // SAN other.invalid; signed by the trusted CA
    CertAndKey unknown_ca;        // SAN localhost, 127.0.0.1; signed by an untrusted CA
};

// Made once per process; the first call sets SSL_CERT_FILE, so make it before threads start
// (a static initialiser of the test file does).
const TestCerts& test_certs();

}  // namespace qf::test
