// The throwaway users' password database must hold for a whole run while the machine
// goes on: useradd, userdel and passwd replace /etc/passwd by a rename at any moment. The
// same shadowing is tried on a scratch folder, never on the real /etc.
#include "tests/support/test_user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

// One byte through a pipe; false when the other side is gone.
bool tell(int fd) { return write(fd, "x", 1) == 1; }
bool await(int fd) {
  char byte;
  return read(fd, &byte, 1) == 1;
}

// Replaces path as useradd does: a new file written beside it, renamed over it.
void replaceByRename(const std::string& path, const std::string& bytes) {
  writeFileBytes(path + "+", bytes);
  ASSERT_EQ(0, rename((path + "+").c_str(), path.c_str()));
}

// A child shadows the scratch "passwd" in its own mount namespace; then the test (in the
// machine's namespace) replaces the real file and its neighbour by rename; the child must
// still read the shadow at the name, and the neighbour's new bytes beside it.
TEST(ShadowedFile, HoldsWhenTheRealFileIsReplacedByRename) {
  ScratchDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(0, mkdir(etc.c_str(), 0755));
  writeFileBytes(etc + "/passwd", "real database\n");
  writeFileBytes(etc + "/group", "real groups\n");
  ASSERT_EQ(0, symlink("group", (etc + "/group-link").c_str()));
  writeFileBytes(dir / "fake", "fake database\n");

  int ready[2], replaced[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(replaced));
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a test that hangs fails
    close(ready[0]);
    close(replaced[1]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !shadowFile(etc + "/passwd", dir / "fake")) {
      _exit(2);
    }
    if (readFileBytes(etc + "/passwd") != "fake database\n") _exit(3);
    if (!tell(ready[1]) || !await(replaced[0])) _exit(4);
    if (readFileBytes(etc + "/passwd") != "fake database\n") _exit(5);
    if (readFileBytes(etc + "/group") != "new groups\n") _exit(6);
    if (readFileBytes(etc + "/group-link") != "new groups\n") _exit(7);
    _exit(0);
  }
  close(ready[1]);
  close(replaced[0]);
  const bool shadowed = await(ready[0]);
  if (shadowed) {
    replaceByRename(etc + "/passwd", "new real database\n");
    replaceByRename(etc + "/group", "new groups\n");
  }
  tell(replaced[1]);
  close(ready[0]);
  close(replaced[1]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  // 2: no shadow; 3: not the shadow's bytes; 5: the shadow was lost to the rename;
  // 6, 7: the neighbours are not the real ones.
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(shadowed);
  EXPECT_EQ("new real database\n", readFileBytes(etc + "/passwd")) << "the real file was written";
}

// The database as a run sees it: the shadowed /etc/passwd gives the throwaway user's
// home, and the rest of /etc stays as the machine has it.
TEST(PrivatePasswd, GivesTheTestUsersHomeAndKeepsTheRestOfEtc) {
  ScratchDir dir;
  writeFileBytes(dir / "passwd", passwdText({{"hvshadowuser", 48400, 100, "/nowhere/home"}}));
  const ChildRun run = runAsUser(dir / "passwd", 48400, 100, [] {
    const passwd* entry = getpwuid(48400);
    if (entry == nullptr || std::string(entry->pw_dir) != "/nowhere/home") return 1;
    struct stat st;
    // A file of the real /etc beside it, read as the user.
    return stat("/etc/group", &st) == 0 && access("/etc/group", R_OK) == 0 ? 0 : 2;
  });
  EXPECT_EQ(0, run.exitStatus) << run.output;
}

}  // namespace
