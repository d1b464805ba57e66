#include "support/tls_cert.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace gw::testing {

TestCert MakeSelfSignedCert(const std::filesystem::path& dir, std::string_view name,
                            std::string_view subject_alt_names) {
  TestCert c{(dir / (std::string(name) + ".pem")).string(),
             (dir / (std::string(name) + ".key")).string()};
  std::vector<std::string> args = {"openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1",
                                   "-nodes",
                                   "-days",
                                   "1",
                                   "-subj",
                                   "/CN=gatewarden test",
                                   "-addext",
                                   "subjectAltName=" + std::string(subject_alt_names),
                                   "-keyout",
                                   c.key_file,
                                   "-out",
                                   c.cert_file};
  ProcessResult r = RunProcess(args);
  if (r.status != 0) {
    throw std::runtime_error("openssl req failed (status " + std::to_string(r.status) +
                             "): " + r.out + r.err);
  }
  return c;
}

}  // namespace gw::testing
