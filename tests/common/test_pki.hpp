#pragma once

#include <string>

struct x509_st;

namespace wandrel::testing {

// A certificate authority made for one test, and a server certificate it
// signs for `dns_name`.
struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};
TestPki make_test_pki(const std::string& dns_name);

// A certificate as PEM text.
std::string pem_of_cert(x509_st* cert);

}  // namespace wandrel::testing
