// Throwaway TLS certificates for tests that talk to real TLS peers on loopback: a self-signed
// certificate and its private key, made with the openssl command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gw::testing {

struct TestCert {
  std::string cert_file;  // PEM certificate; also usable as the CA file that trusts it
  std::string key_file;   // PEM private key, unencrypted
};

// Writes <name>.pem and <name>.key under dir: a self-signed P-256 certificate valid for a day
// with the given subjectAltName list ("IP:127.0.0.1,DNS:localhost"). Throws std::runtime_error
// with openssl's output when the command fails.
TestCert MakeSelfSignedCert(const std::filesystem::path& dir, std::string_view name = "server",
                            std::string_view subject_alt_names = "IP:127.0.0.1,DNS:localhost");

}  // namespace gw::testing
