#pragma once
// A certificate authority made at test time, and server certificates it
// signs, as PEM text.

#include <memory>
#include <string>

namespace peer_test {

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  std::string pem() const;
  // `alt_names` as OpenSSL writes them: "DNS:localhost,IP:127.0.0.1".
  ServerCertificate issue(const std::string& alt_names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace peer_test
