#include "utils/companion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace gw {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kOtherUser = 65534;

class OwnedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the shapes need files of another user (run as root)";
    base_ = fs::canonical(dir_.path());
    // The shapes are built below the temporary directory, which must pass itself.
    if (auto ok = CheckOwnedFile(dir_.Write("probe", "")); !ok) {
      GTEST_SKIP() << "the temporary directory is refused itself: " << ok.error().Text();
    }
  }

  // A directory (created when missing) with the owner and mode given.
  fs::path Dir(const fs::path& p, uid_t uid, mode_t mode) const {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  fs::path File(const fs::path& p, uid_t uid, mode_t mode) const {
    std::ofstream(p) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  TempDir dir_;
  fs::path base_;
};

// A directory and a file in it, each with an owner and a mode: only what nobody but root (or this
// user) can change passes; a shared directory only with the sticky bit.
TEST_F(OwnedFileTest, OwnerAndModeOfTheFileAndEachDirectory) {
  struct Shape {
    std::string name;
    uid_t dir_uid;
    mode_t dir_mode;
    uid_t file_uid;
    mode_t file_mode;
    std::string want;  // "" passes; else "<dir>" or "<file>" and the reason
  };
  const Shape shapes[] = {
      {"plain", 0, 0755, 0, 0755, ""},
      {"private", 0, 0700, 0, 0500, ""},
      {"sticky-shared", 0, 01777, 0, 0755, ""},
      {"dir-others-write", 0, 0757, 0, 0755, "<dir>: writable by others"},
      {"dir-group-write", 0, 0775, 0, 0755, "<dir>: writable by its group"},
      {"dir-other-owner", kOtherUser, 0755, 0, 0755, "<dir>: owned by uid 65534"},
      {"sticky-other-owner", kOtherUser, 01777, 0, 0755, "<dir>: owned by uid 65534"},
      {"file-other-owner", 0, 0755, kOtherUser, 0755, "<file>: owned by uid 65534"},
      {"file-in-sticky-other-owner", 0, 01777, kOtherUser, 0755, "<file>: owned by uid 65534"},
      {"file-others-write", 0, 0755, 0, 0757, "<file>: writable by others"},
      {"file-group-write", 0, 0755, 0, 0775, "<file>: writable by its group"},
      {"file-sticky-shared", 0, 0755, 0, 01777, "<file>: writable by others"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const fs::path dir = Dir(base_ / s.name, 0, 0755);
    const fs::path file = File(dir / "robot-send", s.file_uid, s.file_mode);
    Dir(dir, s.dir_uid, s.dir_mode);
    auto got = CheckOwnedFile(file.string());
    if (s.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, file.string());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), s.want.starts_with("<dir>") ? dir.string() + s.want.substr(5)
                                                              : file.string() + s.want.substr(6));
  }
}

// Links are followed one entry at a time: the link itself, and everything on the way to what it
// names, is checked; what passes comes back as the canonical path.
TEST_F(OwnedFileTest, LinksAndWhatTheyLeadTo) {
  const fs::path safe = Dir(base_ / "safe", 0, 0755);
  const fs::path target = File(safe / "robot-send", 0, 0755);
  const fs::path shared = Dir(base_ / "shared", 0, 0777);
  File(shared / "robot-send", 0, 0755);
  const fs::path sticky = Dir(base_ / "sticky", 0, 01777);
  fs::create_directory_symlink("./safe", base_ / "up-link");
  fs::create_symlink(target, safe / "absolute");
  fs::create_symlink("../up-link/./robot-send", safe / "relative");
  fs::create_symlink(shared / "robot-send", safe / "into-shared");
  fs::create_symlink(target, sticky / "theirs");
  ASSERT_EQ(::lchown((sticky / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_symlink("loop", safe / "loop");

  struct Case {
    fs::path path;
    std::string want;  // a path: passes as it; else the error
  };
  const Case cases[] = {
      {safe / "absolute", target.string()},
      {safe / "relative", target.string()},
      {base_ / "up-link" / "robot-send", target.string()},
      {safe / "into-shared", shared.string() + ": writable by others"},
      {sticky / "theirs", (sticky / "theirs").string() + ": owned by uid 65534"},
      {safe / "loop", (safe / "loop").string() + ": Too many levels of symbolic links"},
      {safe, safe.string() + ": not a regular file"},
      {safe / "missing", (safe / "missing").string() + ": No such file or directory"},
      {"relative/path", "relative/path: not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto got = CheckOwnedFile(c.path.string());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace gw
