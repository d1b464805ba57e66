#include "support/tls_cert.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace gw::testing {

TestCert MakeSelfSignedCert(const std::filesystem::path& dir, std::string_view name,
                            std::string_view subject_alt_names) {
  TestCert c{(dir / (std::string(name) + ".pem")).string(),
             (dir / (std::string(name) + ".key")).string()};
  std::string log_file = (dir / (std::string(name) + ".openssl.log")).string();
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run openssl");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl req failed: " + ReadFile(log_file));
  }
  return c;
}

}  // namespace gw::testing
