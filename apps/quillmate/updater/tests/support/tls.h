#pragma once
// Certificates made at test time: a test authority and server certificates
// it issues, all as PEM text.

#include <memory>
#include <string>

namespace updater_test {

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "Updater Test Authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  std::string pem() const;
  // `alt_names` as OpenSSL writes them: "IP:127.0.0.1,DNS:localhost".
  ServerCertificate issue(const std::string& alt_names) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace updater_test
