#include "utils/companion.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <vector>

namespace gw {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Whether nobody but root and this process's user can change the entry (for a directory: what
// it holds).
Status CheckEntry(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(fmt::format("{}: owned by uid {}", path, st.st_uid));
  }
  if (S_ISLNK(st.st_mode)) return {};  // a link's own mode means nothing; its owner does
  // Others may add to a sticky directory, but not remove or rename what is not theirs.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return {};
  if ((st.st_mode & S_IWOTH) != 0) return Fail(fmt::format("{}: writable by others", path));
  if ((st.st_mode & S_IWGRP) != 0) return Fail(fmt::format("{}: writable by its group", path));
  return {};
}

// The components of path, last first (so that the next one is popped from the back).
void PushComponents(std::string_view path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

}  // namespace

Result<std::string> CheckOwnedFile(std::string_view path) {
  if (!path.starts_with('/')) return Fail(fmt::format("{}: not an absolute path", path));
  struct stat st {};
  if (::lstat("/", &st) != 0) return Fail(ErrnoError("/"));
  if (Status ok = CheckEntry("/", st); !ok) return Fail(ok.error());
  std::vector<std::string> todo;
  PushComponents(path, todo);
  std::string cur;  // the canonical path so far; "" is the root
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      cur.resize(cur.rfind('/') == std::string::npos ? 0 : cur.rfind('/'));
      if (::lstat(cur.empty() ? "/" : cur.c_str(), &st) != 0) return Fail(ErrnoError(cur));
      continue;
    }
    const std::string next = cur + "/" + part;
    if (::lstat(next.c_str(), &st) != 0) return Fail(ErrnoError(next));
    if (Status ok = CheckEntry(next, st); !ok) return Fail(ok.error());
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Fail(ErrnoError(next, ELOOP));
      std::array<char, PATH_MAX> buf{};
      ssize_t n = ::readlink(next.c_str(), buf.data(), buf.size());
      if (n < 0) return Fail(ErrnoError(next));
      if (static_cast<size_t>(n) >= buf.size()) return Fail(ErrnoError(next, ENAMETOOLONG));
      const std::string_view target(buf.data(), static_cast<size_t>(n));
      if (target.starts_with('/')) cur.clear();
      PushComponents(target, todo);
      // The entry the link names is checked when its components are walked; "/" already was.
      if (::lstat(cur.empty() ? "/" : cur.c_str(), &st) != 0) return Fail(ErrnoError(cur));
      continue;
    }
    cur = next;
  }
  if (cur.empty()) cur = "/";
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", cur));
  return cur;
}

Result<std::string> CompanionPath(std::string_view name) {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return Fail(ErrnoError(fmt::format("cannot find {}: /proc/self/exe", name)));
  std::string exe(buf.data(), static_cast<size_t>(n));
  // The link names a canonical path (" (deleted)" appended once the file is replaced, which only
  // touches the name), so going up is cutting the last component.
  const std::string dir = exe.substr(0, exe.rfind('/'));
  const std::string parent = dir.substr(0, dir.rfind('/'));
  const std::array<std::string, 2> places = {parent + "/lib/gatewarden", dir + "/lib/gatewarden"};
  for (const std::string& place : places) {
    std::string path = fmt::format("{}/{}", place, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Fail(ErrnoError(path));
    }
    // The first that exists is the one: a refused file never lets a later place in, so that what
    // runs does not depend on what someone else may have put where.
    return CheckOwnedFile(path);
  }
  return Fail(fmt::format("cannot find {} (looked in {} and {})", name, places[0], places[1]));
}

}  // namespace gw
