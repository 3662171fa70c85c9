#include "core/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/install_modes.h"
#include "tests/support/log_lines.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

namespace {

constexpr uid_t ENSURE_UID = 47291;
constexpr uid_t PLANTING_UID = 47292;
constexpr gid_t TEST_GID = 100;
constexpr unsigned CHILD_DEADLINE_SECONDS = 20;

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// ---- ensureFolder ----

// Whatever is already at the name keeps its mode under both layouts; only a folder the
// call made gets the layout's, set exactly whatever the umask. Run as an ordinary user,
// so the shared layout is the one that opens folders to everyone.
struct EnsureLayout {
  const char* name;
  const char* installType;
};

void PrintTo(const EnsureLayout& layout, std::ostream* os) { *os << layout.name; }

class EnsureFolderTest : public ::testing::TestWithParam<EnsureLayout> {};

TEST_P(EnsureFolderTest, OnlyAFolderItMadeGetsTheLayoutsMode) {
  ASSERT_EQ(0u, geteuid()) << "needs root to run as a throwaway user";
  ScratchDir home;
  writeFileBytes(home / "passwd", passwdText({{"hvensureuser", ENSURE_UID, TEST_GID, ""}}));
  ASSERT_EQ(0, chown(home.path().c_str(), ENSURE_UID, TEST_GID));
  const std::string dir = home / "tree";
  const ChildRun run = runAsUser(
      home / "passwd", ENSURE_UID, TEST_GID,
      [&] {
        setInstallModes(GetParam().installType);
        const mode_t layout = folderMode();
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/existing").c_str(), 0700);
        mkdir((dir + "/linked").c_str(), 0700);
        writeFileBytes(dir + "/victim", "x");
        chmod((dir + "/victim").c_str(), 0600);
        writeFileBytes(dir + "/file", "x");
        chmod((dir + "/file").c_str(), 0600);
        mkfifo((dir + "/fifo").c_str(), 0600);
        symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str());
        symlink((dir + "/victim").c_str(), (dir + "/tofile").c_str());
        symlink((dir + "/linked").c_str(), (dir + "/tofolder").c_str());
        struct Case {
          const char* name;
          int result;
          int error;      // when result is -1
          bool chmodRun;  // the layout's chmod line logged
          mode_t mode;    // of the name afterwards (0: does not exist)
        };
        const Case cases[] = {
            {"existing", 0, 0, false, 0700},     // left as it is, no chmod
            {"new", 0, 0, true, layout},         // the mode set exactly, whatever the umask
            {"missing/child", -1, ENOENT, true, 0},  // one level only; chmod still runs
            {"file", -1, EEXIST, false, 0600},   // a regular file keeps its mode
            {"fifo", -1, EEXIST, false, 0600},   // never opened or waited on either
            {"dangling", -1, ELOOP, false, 0777},  // a link's target is never made
            {"tofile", -1, ELOOP, false, 0777},
            {"tofolder", -1, ELOOP, false, 0777},  // a link to a folder is no folder
        };
        umask(077);
        for (const Case& c : cases) {
          const std::string path = dir + "/" + c.name;
          OutputCapture capture;
          capture.start();
          errno = 0;
          const int32_t result = ensureFolder(path.c_str());
          const int error = errno;
          capture.stop();
          EXPECT_EQ(c.result, result) << c.name;
          if (c.result != 0) {
            EXPECT_STREQ(strerrorname_np(c.error), strerrorname_np(error)) << c.name;
          }
          char chmodLine[64];
          snprintf(chmodLine, sizeof chmodLine, "[ChMod] Executing chmod %o \"", layout);
          EXPECT_EQ(c.chmodRun, hasLine(capture.out(), chmodLine + path + "\""))
              << c.name << ": " << capture.out();
          EXPECT_EQ(c.mode, modeOf(path)) << c.name;
        }
        // What the links lead to is untouched.
        EXPECT_EQ(0600u, modeOf(dir + "/victim"));
        EXPECT_EQ(0700u, modeOf(dir + "/linked"));
        EXPECT_FALSE(pathExists(dir + "/nowhere"));
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      {"", CHILD_DEADLINE_SECONDS});
  EXPECT_EQ(0, run.exitStatus) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Layouts, EnsureFolderTest,
                         ::testing::Values(EnsureLayout{"PerUser", "perm_user"},
                                           EnsureLayout{"Shared", "perm_all"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- createFolderExclusive ----

TEST(CreateFolderExclusive, OnlyANewFolderCounts) {
  ScratchDir dir;
  mkdir((dir / "existing").c_str(), 0700);
  writeFileBytes(dir / "file", "x");
  mkdir((dir / "victim").c_str(), 0700);
  symlink((dir / "victim").c_str(), (dir / "link").c_str());
  struct Case {
    const char* name;
    int32_t result;
    int error;
    mode_t mode;
  };
  const Case cases[] = {
      {"new", 0, 0, 0755},
      {"existing", -1, EEXIST, 0700},
      {"file", -1, EEXIST, 0644},
      {"link", -1, EEXIST, 0777},  // the link's own mode; its target stays 0700
      {"missing/child", -1, ENOENT, 0},
  };
  const mode_t old = umask(022);
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    if (std::string(c.name) == "file") chmod(path.c_str(), 0644);
    CaptureStdout();
    errno = 0;
    EXPECT_EQ(c.result, createFolderExclusive(path.c_str())) << c.name;
    const int error = errno;
    GetCapturedStdout();
    if (c.result != 0) {
      EXPECT_EQ(c.error, error) << c.name;
    }
    EXPECT_EQ(c.mode, modeOf(path)) << c.name;
  }
  umask(old);
  EXPECT_EQ(0700u, modeOf(dir / "victim"));
}

// ---- fileExists ----

TEST(FileExists, FoldersCountFifosDoNotBlockUnreadableDoesNotCount) {
  ScratchDir dir;
  writeFileBytes(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0000);
  mkfifo((dir / "fifo").c_str(), 0666);
  chmod(dir.path().c_str(), 0755);
  CaptureStdout();
  EXPECT_EQ(1, fileExists(dir.path().c_str()));
  EXPECT_EQ(1, fileExists((dir / "fifo").c_str()));  // returns at once, no writer needed
  EXPECT_EQ(0, fileExists((dir / "missing").c_str()));
  const std::string out = GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[Utils] File exists: " + dir.path() + "\n"));
  EXPECT_NE(std::string::npos, out.find("[Utils] File does NOT exist: " + dir / "missing" + "\n"));
  // A user who may not read the file sees it as missing (root reads everything).
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(fileExists((dir / "secret").c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Another user plants links in a folder root checks names in, to root's own file, to a
// device and to a FIFO: the check counts each link as present and opens nothing it
// leads to (inotify sees every open of the targets).
TEST(FileExists, LinksPlantedByAnotherUserAreNeverOpened) {
  ASSERT_EQ(0u, geteuid()) << "needs root to plant as a throwaway user";
  ScratchDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  writeFileBytes(dir / "passwd", passwdText({{"hvplantuser", PLANTING_UID, TEST_GID, ""}}));
  const std::string planted = dir / "planted";
  ASSERT_EQ(0, mkdir(planted.c_str(), 0755));
  ASSERT_EQ(0, chown(planted.c_str(), PLANTING_UID, TEST_GID));
  writeFileBytes(dir / "watched", "root's");
  ASSERT_EQ(0, chmod((dir / "watched").c_str(), 0600));
  ASSERT_EQ(0, mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)));  // a null device
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0666));
  struct Case {
    const char* link;
    std::string target;
  };
  const Case cases[] = {
      {"tofile", dir / "watched"},
      {"todevice", dir / "device"},
      {"tofifo", dir / "fifo"},
      {"tonowhere", dir / "missing"},  // still a link at the name: present
  };
  const ChildRun plant = runAsUser(
      dir / "passwd", PLANTING_UID, TEST_GID,
      [&] {
        int failed = 0;
        for (const Case& c : cases) failed |= symlink(c.target.c_str(), (planted + "/" + c.link).c_str());
        return failed == 0 ? 0 : 1;
      },
      {"", CHILD_DEADLINE_SECONDS});
  ASSERT_EQ(0, plant.exitStatus) << plant.output;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* target : {"watched", "device", "fifo"}) {
    ASSERT_GE(inotify_add_watch(watch, (dir / target).c_str(), IN_OPEN | IN_ACCESS), 0) << target;
  }
  const auto eventBytes = [watch] {
    alignas(struct inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    return got < 0 ? 0 : got;
  };
  for (const Case& c : cases) {
    const std::string path = planted + "/" + c.link;
    // In a child with a deadline: an open of the FIFO that waited would hang the check.
    const ChildRun check = runInChild([&] { return fileExists(path.c_str()) == 1 ? 0 : 1; }, 10);
    EXPECT_EQ(0, check.exitStatus) << c.link << ": " << check.output;
    EXPECT_TRUE(hasLine(check.output, "[Utils] File exists: " + path)) << check.output;
    EXPECT_EQ(0, eventBytes()) << c.link << ": its target was opened";
  }
  // The watch sees an open when there is one.
  close(open((dir / "watched").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GT(eventBytes(), 0);
  close(watch);
}

// ---- DeleteFolder ----

TEST(DeleteFolder, EmptiesTreeKeepsTopAndNeverFollowsLinks) {
  ScratchDir dir;
  const std::string top = dir / "top";
  mkdir(top.c_str(), 0777);
  mkdir((top + "/sub").c_str(), 0777);
  mkdir((top + "/sub/deeper").c_str(), 0777);
  writeFileBytes(top + "/.a", "a");
  writeFileBytes(top + "/sub/deeper/f", "f");
  // A tree elsewhere, reachable through links in the tree.
  mkdir((dir / "elsewhere").c_str(), 0777);
  writeFileBytes(dir / "elsewhere/keep", "k");
  symlink((dir / "elsewhere").c_str(), (top + "/link").c_str());
  symlink((dir / "elsewhere/keep").c_str(), (top + "/sub/filelink").c_str());
  CaptureStdout();
  EXPECT_EQ(0, DeleteFolder(top.c_str()));
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(pathExists(top));
  for (const char* gone : {"/.a", "/sub", "/link"}) EXPECT_FALSE(pathExists(top + gone)) << gone;
  EXPECT_EQ("k", readFileBytes(dir / "elsewhere/keep"));
  EXPECT_NE(std::string::npos, out.find("Deleting DIR " + top + "/sub\n"));
  EXPECT_NE(std::string::npos, out.find("Deleting FILE " + top + "/link\n"));
  EXPECT_NE(std::string::npos, out.find("Deleting FILE " + top + "/.a\n"));
}

TEST(DeleteFolder, MissingFolderOrLinkedFolderIsNotOpened) {
  ScratchDir dir;
  mkdir((dir / "elsewhere").c_str(), 0777);
  writeFileBytes(dir / "elsewhere/keep", "k");
  symlink((dir / "elsewhere").c_str(), (dir / "link").c_str());
  for (const char* name : {"missing", "link"}) {
    const std::string path = dir / name;
    CaptureStdout();
    EXPECT_EQ(1, DeleteFolder(path.c_str())) << name;
    const std::string out = GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("[DeleteFolder] Deleting from '" + path + "' is NULL\n"));
  }
  EXPECT_EQ("k", readFileBytes(dir / "elsewhere/keep"));
}

}  // namespace
