#include "core/path_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/copies.h"
#include "core/install_modes.h"
#include "tests/support/log_lines.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

namespace {

constexpr gid_t TEST_GID = 100;
constexpr unsigned CHILD_DEADLINE_SECONDS = 20;

// ---- openRegularFileForReading ----

// Every kind another user could put at a name the launcher reads: only the regular file
// opens, nothing waits for a writer, and a link is refused even when it leads to a file.
TEST(OpenRegularFileForReading, OnlyARegularFileOpensAndNothingBlocks) {
  ScratchDir dir;
  writeFileBytes(dir / "file", "contents");
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0666));
  ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0755));
  ASSERT_EQ(0, symlink((dir / "file").c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, symlink((dir / "fifo").c_str(), (dir / "link-to-fifo").c_str()));
  struct Case {
    const char* name;
    std::string path;
    bool opens;
    int error;       // errno when it does not open
    bool refusedLine;
  };
  const Case cases[] = {
      {"regular file", dir / "file", true, 0, false},
      {"fifo", dir / "fifo", false, EINVAL, true},
      {"folder", dir / "folder", false, EINVAL, true},
      {"device", "/dev/zero", false, EINVAL, true},
      {"link to a file", dir / "link", false, ELOOP, true},
      {"link to a fifo", dir / "link-to-fifo", false, ELOOP, true},
      {"missing", dir / "missing", false, ENOENT, false},
  };
  for (const Case& c : cases) {
    // A blocking open would hang here: the child's deadline turns it into a failure.
    const ChildRun child = runInChild(
        [&] {
          FILE* file = openRegularFileForReading(c.path.c_str());
          if (file == nullptr) return errno == c.error && !c.opens ? 0 : 10;
          char text[16] = {0};
          const bool blocking = (fcntl(fileno(file), F_GETFL) & O_NONBLOCK) == 0;
          const bool closeOnExec = (fcntl(fileno(file), F_GETFD) & FD_CLOEXEC) != 0;
          const bool read = fread(text, 1, sizeof text - 1, file) == 8 &&
                            std::string(text) == "contents";
          fclose(file);
          return c.opens && blocking && closeOnExec && read ? 0 : 11;
        },
        10);
    EXPECT_EQ(0, child.exitStatus) << c.name << "\n" << child.output;
    EXPECT_EQ(c.refusedLine ? 1 : 0,
              countOf(child.output, "[Utils] Not a regular file, treated as missing: " + c.path + "\n"))
        << c.name << "\n" << child.output;
  }
}

constexpr uid_t READING_UID = 48410;
constexpr uid_t OTHER_OWNER_UID = 48411;

// A user's run reads the files of its own install (launch file, version file, cacerts
// and the like): in a per-user install a file of another user is refused as missing,
// one of its own or root's is read; a shared install reads anyone's. The file is
// readable to all, so only the owner check can refuse it.
TEST(OpenRegularFileForReading, AnotherUsersFileIsRefusedInAPerUserInstall) {
  ScratchDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  writeFileBytes(dir / "passwd", passwdText({{"hvreader", READING_UID, TEST_GID, ""}}));
  struct Case {
    const char* name;
    const char* installType;
    uid_t owner;
    bool opens;
  };
  const Case cases[] = {
      {"another user's, per-user install", "perm_user", OTHER_OWNER_UID, false},
      {"own, per-user install", "perm_user", READING_UID, true},
      {"root's, per-user install", "perm_user", 0, true},
      {"another user's, shared install", "perm_all", OTHER_OWNER_UID, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("file-" + std::to_string(c.owner));
    writeFileBytes(path, "contents");
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    ASSERT_EQ(0, lchown(path.c_str(), c.owner, TEST_GID));
    const ChildRun run = runAsUser(
        dir / "passwd", READING_UID, TEST_GID,
        [&] {
          setInstallModes(c.installType);
          FILE* file = openRegularFileForReading(path.c_str());
          if (file == nullptr) return errno == EPERM ? 1 : 2;
          fclose(file);
          return 0;
        },
        {"", CHILD_DEADLINE_SECONDS});
    EXPECT_EQ(c.opens ? 0 : 1, run.exitStatus) << run.output;
    EXPECT_EQ(c.opens ? 0 : 1,
              countOf(run.output, "[Utils] Not the running user's file, treated as missing: " + path + "\n"))
        << run.output;
  }
}

}  // namespace
