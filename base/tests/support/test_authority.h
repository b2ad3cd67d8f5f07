#pragma once
// A certificate authority made at test time and the server certificates it
// issues, as PEM text, for the TLS clients' tests (each is handed the
// authority through its parameters).

#include <memory>
#include <string>

namespace base_test {

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "Test Authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  std::string pem() const;
  // A P-256 server certificate valid from an hour ago for a day;
  // `alt_names` as OpenSSL writes them: "DNS:localhost,IP:127.0.0.1".
  ServerCertificate issue(const std::string& alt_names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace base_test
