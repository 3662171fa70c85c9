#include "core/descriptor_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/install_modes.h"
#include "tests/support/full_disk.h"
#include "tests/support/isolated_run.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

namespace {

constexpr uid_t SWAPPING_UID = 47251;
constexpr gid_t SWAPPING_GID = 47251;
constexpr uid_t RIVAL_UID = 48801;
constexpr int CASE_DEADLINE_SECONDS = 10;

// The tree every case starts from, below a top folder the calls are relative to:
//   a/ a/b/ file ("old", 0600) fifo dev (a null device) outside/ (must never change)
//   linkdir -> a   a/linkb -> b   a/linkfile -> ../outside/target   dangling -> nowhere
struct Layout {
  ScratchDir dir;
  std::string top = dir / "top";
  std::string outside = dir / "top/outside";

  Layout() {
    mkdir(top.c_str(), 0755);
    mkdir((top + "/a").c_str(), 0755);
    mkdir((top + "/a/b").c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    writeFileBytes(outside + "/target", "outside\n");
    writeFileBytes(top + "/file", "old");
    chmod((top + "/file").c_str(), 0600);
    mkfifo((top + "/fifo").c_str(), 0666);
    chmod((top + "/fifo").c_str(), 0666);
    mknod((top + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3));
    symlink("a", (top + "/linkdir").c_str());
    symlink("b", (top + "/a/linkb").c_str());
    symlink("../outside/target", (top + "/a/linkfile").c_str());
    symlink("nowhere", (top + "/dangling").c_str());
  }
  bool outsideUntouched() const {
    return entryCount(outside) == 1 && readFileBytes(outside + "/target") == "outside\n";
  }
};

enum class Op { OpenFolder, MakeFolders, CreateExclusive, CreateTruncate, OpenRegular, Replace };

struct Case {
  const char* name;
  Op op;
  const char* path;
  int error;  // 0: the call succeeds
  // What must hold on disk afterwards (top is the layout's top folder).
  std::function<bool(const Layout&)> after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool fileIs(const Layout& l, const char* rel, const std::string& bytes, mode_t mode) {
  const std::string path = l.top + "/" + rel;
  return !isLink(path) && readFileBytes(path) == bytes && modeOf(path) == mode;
}

bool noScratchLeft(const Layout& l, const char* folder, int entries) {
  return entryCount(l.top + "/" + folder) == entries;
}

const Case CASES[] = {
    // Links at each component: refused, nothing written where they point.
    {"OpenFolderLinkFirst", Op::OpenFolder, "linkdir/b", ELOOP, nullptr},
    {"OpenFolderLinkMiddle", Op::OpenFolder, "a/linkb", ELOOP, nullptr},
    {"MakeFoldersLinkFirst", Op::MakeFolders, "linkdir/new", ELOOP,
     [](const Layout& l) { return !pathExists(l.top + "/a/new"); }},
    {"MakeFoldersLinkMiddle", Op::MakeFolders, "a/linkb/new", ELOOP,
     [](const Layout& l) { return !pathExists(l.top + "/a/b/new"); }},
    {"MakeFoldersDanglingLink", Op::MakeFolders, "dangling/new", ELOOP,
     [](const Layout& l) { return !pathExists(l.top + "/nowhere") && isLink(l.top + "/dangling"); }},
    {"CreateThroughLinkedFolder", Op::CreateExclusive, "linkdir/new", ELOOP,
     [](const Layout& l) { return !pathExists(l.top + "/a/new"); }},
    {"CreateExclusiveAtLink", Op::CreateExclusive, "a/linkfile", EEXIST, nullptr},
    {"CreateExclusiveAtDanglingLink", Op::CreateExclusive, "dangling", EEXIST,
     [](const Layout& l) { return !pathExists(l.top + "/nowhere"); }},
    {"TruncateAtLink", Op::CreateTruncate, "a/linkfile", ELOOP, nullptr},
    {"TruncateAtDanglingLink", Op::CreateTruncate, "dangling", ELOOP,
     [](const Layout& l) { return !pathExists(l.top + "/nowhere"); }},
    {"OpenRegularAtLink", Op::OpenRegular, "a/linkfile", ELOOP, nullptr},
    {"OpenRegularThroughLinkedFolder", Op::OpenRegular, "linkdir/b", ELOOP, nullptr},
    {"ReplaceOverLinkReplacesTheLink", Op::Replace, "a/linkfile", 0,
     [](const Layout& l) { return fileIs(l, "a/linkfile", "new", 0640) && noScratchLeft(l, "a", 3); }},
    {"ReplaceThroughLinkedFolder", Op::Replace, "linkdir/file", ELOOP,
     [](const Layout& l) { return !pathExists(l.top + "/a/file"); }},
    // ".." and absolute paths: refused before anything is touched.
    {"DotDotRefused", Op::OpenRegular, "a/../file", EINVAL, nullptr},
    {"DotDotRefusedBeforeCreating", Op::MakeFolders, "new/../x", EINVAL,
     [](const Layout& l) { return !pathExists(l.top + "/new"); }},
    {"DotDotLastRefused", Op::CreateTruncate, "a/..", EINVAL, nullptr},
    {"AbsoluteRefused", Op::CreateExclusive, "/tmp/hv-descriptor-files-never", EINVAL,
     [](const Layout&) { return !pathExists("/tmp/hv-descriptor-files-never"); }},
    // FIFO and device: never waited on, never emptied.
    {"OpenRegularFifo", Op::OpenRegular, "fifo", EINVAL, nullptr},
    {"TruncateFifo", Op::CreateTruncate, "fifo", EINVAL, nullptr},
    {"OpenRegularDevice", Op::OpenRegular, "dev", EINVAL, nullptr},
    {"TruncateDeviceWritesThrough", Op::CreateTruncate, "dev", 0, nullptr},
    {"OpenRegularFolder", Op::OpenRegular, "a", EINVAL, nullptr},
    {"MakeFoldersAtFifo", Op::MakeFolders, "fifo/x", ENOTDIR,
     [](const Layout& l) { return modeOf(l.top + "/fifo") == 0666; }},
    // An existing file.
    {"OpenRegularFile", Op::OpenRegular, "file", 0, nullptr},
    {"CreateExclusiveExisting", Op::CreateExclusive, "file", EEXIST,
     [](const Layout& l) { return fileIs(l, "file", "old", 0600); }},
    {"TruncateExisting", Op::CreateTruncate, "file", 0,
     [](const Layout& l) { return fileIs(l, "file", "new", 0600); }},
    {"MakeFoldersAtFileChangesNoMode", Op::MakeFolders, "file/x", ENOTDIR,
     [](const Layout& l) { return fileIs(l, "file", "old", 0600); }},
    {"MakeFoldersLastIsFile", Op::MakeFolders, "file", ENOTDIR,
     [](const Layout& l) { return fileIs(l, "file", "old", 0600); }},
    {"ReplaceExisting", Op::Replace, "file", 0,
     [](const Layout& l) { return fileIs(l, "file", "new", 0640) && noScratchLeft(l, "", 7); }},
    // Missing parents and new names.
    {"OpenFolderMissing", Op::OpenFolder, "a/missing", ENOENT, nullptr},
    {"CreateMissingParent", Op::CreateExclusive, "missing/new", ENOENT,
     [](const Layout& l) { return !pathExists(l.top + "/missing"); }},
    {"ReplaceMissingParent", Op::Replace, "missing/new", ENOENT, nullptr},
    {"OpenRegularMissing", Op::OpenRegular, "a/missing", ENOENT, nullptr},
    {"CreateExclusiveNew", Op::CreateExclusive, "a/b/new", 0,
     [](const Layout& l) { return fileIs(l, "a/b/new", "new", 0640); }},
    {"TruncateNew", Op::CreateTruncate, "a//./b/new", 0,
     [](const Layout& l) { return fileIs(l, "a/b/new", "new", 0640); }},
    {"MakeFoldersExistingKeepsMode", Op::MakeFolders, "a/b", 0,
     [](const Layout& l) { return modeOf(l.top + "/a/b") == 0755 && entryCount(l.top + "/a/b") == 0; }},
    {"MakeFoldersNewGetExactMode", Op::MakeFolders, "a/n1/n2/", 0,
     [](const Layout& l) { return modeOf(l.top + "/a/n1") == 0755 && modeOf(l.top + "/a/n1/n2") == 0755; }},
    {"OpenFolderItself", Op::OpenFolder, "", 0, nullptr},
    {"OpenRegularNoName", Op::OpenRegular, ".", EINVAL, nullptr},
};

// Runs one call in the open top folder; 0 or errno. A writing call writes "new"; Replace
// sets mode 0640, the creations ask for 0640 (the test's umask is 022).
int runCase(int topFd, const Case& c) {
  switch (c.op) {
    case Op::OpenFolder:
    case Op::MakeFolders: {
      int made = 0;
      const int fd = c.op == Op::OpenFolder
                         ? DescriptorFiles_openFolder(topFd, c.path)
                         : DescriptorFiles_makeFolders(topFd, c.path, folderMode(), &made);
      if (fd < 0) return errno;
      struct stat st;
      const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      const bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      close(fd);
      return folder && cloexec ? 0 : 1000;
    }
    case Op::CreateExclusive:
    case Op::CreateTruncate: {
      const FileCreation how =
          c.op == Op::CreateExclusive ? FileCreation::Exclusive : FileCreation::Truncate;
      const int fd = DescriptorFiles_createFile(topFd, c.path, how, 0640);
      if (fd < 0) return errno;
      const bool blocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
      const bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      const bool wrote = write(fd, "new", 3) == 3;
      close(fd);
      return blocking && cloexec && wrote ? 0 : 1000;
    }
    case Op::OpenRegular: {
      FILE* file = DescriptorFiles_openRegularStream(topFd, c.path);
      if (file == nullptr) return errno;
      char text[8] = {0};
      const bool blocking = (fcntl(fileno(file), F_GETFL) & O_NONBLOCK) == 0;
      const bool cloexec = (fcntl(fileno(file), F_GETFD) & FD_CLOEXEC) != 0;
      const bool read = fread(text, 1, sizeof text - 1, file) == 3 && strcmp(text, "old") == 0;
      fclose(file);
      return blocking && cloexec && read ? 0 : 1000;
    }
    case Op::Replace: {
      ReplaceFailure failure;
      const int r = DescriptorFiles_replace(
          topFd, c.path, 0640, [](FILE* out) { return fputs("new", out) >= 0; }, &failure);
      if (r == 0) return failure.step == ReplaceStep::None ? 0 : 1001;
      return failure.error == errno && failure.step == ReplaceStep::Create ? errno : 1002;
    }
  }
  return 1003;
}

class DescriptorFilesContract : public testing::TestWithParam<Case> {};

TEST_P(DescriptorFilesContract, ResultAndDisk) {
  const Case& c = GetParam();
  Layout layout;
  // In a child under a deadline: an open that waits on the FIFO fails the case.
  const ChildRun child = runInChild(
      [&] {
        umask(022);
        setInstallModes("");
        const int topFd = open(layout.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int error = runCase(topFd, c);
        if (error != c.error) {
          printf("result %d (%s), wanted %d (%s)\n", error, strerror(error), c.error,
                 strerror(c.error));
          return 1;
        }
        // The caller's descriptor is left open and usable.
        struct stat st;
        return fstat(topFd, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 2;
      },
      CASE_DEADLINE_SECONDS);
  ASSERT_FALSE(child.timedOut) << "the call blocked";
  EXPECT_EQ(0, child.exitStatus) << child.output;
  EXPECT_TRUE(layout.outsideUntouched());
  if (c.after) {
    EXPECT_TRUE(c.after(layout));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorFilesContract, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A writer that fails, a name too long for a scratch file: the old file stays, no scratch
// file is left, and the failure tells its step.
TEST(DescriptorFilesReplace, FailureLeavesTheOldFileAndNoScratch) {
  Layout layout;
  const int topFd = open(layout.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ReplaceFailure failure;
  const int r = DescriptorFiles_replace(
      topFd, "a/linkfile", 0644,
      [](FILE* out) {
        fputs("partial", out);
        errno = ENOSPC;
        return false;
      },
      &failure);
  EXPECT_EQ(-1, r);
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(ReplaceStep::Write, failure.step);
  EXPECT_EQ(ENOSPC, failure.error);
  EXPECT_TRUE(isLink(layout.top + "/a/linkfile"));
  EXPECT_EQ(3, entryCount(layout.top + "/a"));

  const std::string longName(NAME_MAX - 3, 'n');
  writeFileBytes(layout.top + "/" + longName, "old");
  EXPECT_EQ(-1, DescriptorFiles_replace(topFd, longName.c_str(), 0644,
                                        [](FILE*) { return true; }, &failure));
  EXPECT_EQ(ReplaceStep::Create, failure.step);
  EXPECT_EQ(ENAMETOOLONG, failure.error);
  EXPECT_EQ("old", readFileBytes(layout.top + "/" + longName));

  // A successful replace tells the scratch name it used through its suffix only.
  ASSERT_EQ(0, DescriptorFiles_replace(topFd, "file", 0600, [](FILE* out) {
    return fputs("fresh", out) >= 0;
  }, &failure));
  EXPECT_EQ(7u, strlen(failure.suffix));
  EXPECT_FALSE(pathExists(layout.top + "/file" + failure.suffix));
  EXPECT_EQ("fresh", readFileBytes(layout.top + "/file"));
  close(topFd);
}

// On a full disk a short file is all taken into stdio's buffer and fails only when
// flushed at the end: the old file stays whole under its name, no scratch file is left.
TEST(DescriptorFilesReplace, FlushThatFailsOnAFullDiskNeverReplaces) {
  ScratchDir dir;
  const std::string disk = dir / "disk";
  ASSERT_EQ(0, mkdir(disk.c_str(), 0755));
  const std::string failure = runIsolated(
      [&] {
        ASSERT_TRUE(mountFullTmpfs(disk, {{"cacerts", "old store"}}));
        const int fd = open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ReplaceFailure step;
        const int r = DescriptorFiles_replace(
            fd, "cacerts", 0644, [](FILE* out) { return fputs("new store", out) >= 0; }, &step);
        const int error = errno;
        close(fd);
        EXPECT_EQ(-1, r);
        EXPECT_EQ(ENOSPC, error);
        EXPECT_TRUE(step.step == ReplaceStep::Write || step.step == ReplaceStep::Close)
            << static_cast<int>(step.step);
        EXPECT_EQ("old store", readFileBytes(disk + "/cacerts"));
        EXPECT_EQ(2, entryCount(disk)) << "a scratch file was left";
      },
      CASE_DEADLINE_SECONDS);
  EXPECT_EQ("", failure);
}

using Clock = std::chrono::steady_clock;

// Another user's process beside the test: in a thread of the test it runs step over and
// over as uid (which owns work), until finish() or its own deadline. Each step returns
// how many swaps it made, or -1 to give up; finish() gives the count of swaps (-1 when
// the process failed).
class Rival {
 public:
  static constexpr int DEADLINE_SECONDS = 30;

  Rival(const Layout& layout, const std::string& work, uid_t uid, std::function<int()> step)
      : stop_(layout.dir / "stop"), started_(work + "/started") {
    chmod(layout.dir.path().c_str(), 0755);
    chmod(layout.top.c_str(), 0755);
    writeFileBytes(layout.dir / "passwd", passwdText({{"hvrival", uid, uid, ""}}));
    thread_ = std::thread([this, passwd = layout.dir / "passwd", uid, step = std::move(step)] {
      ChildSandbox sandbox;
      sandbox.deadlineSeconds = DEADLINE_SECONDS;
      const ChildRun run = runAsUser(passwd, uid, uid, [&] {
        int n = 0;
        const int fd = open(started_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return 2;
        close(fd);
        while (access(stop_.c_str(), F_OK) != 0) {
          const int swapped = step();
          if (swapped < 0) return 1;
          n += swapped;
        }
        printf("%d\n", n);
        return 0;
      }, sandbox);
      swaps_ = run.exitStatus == 0 ? atoi(run.output.c_str()) : -1;
      done_ = true;
    });
    // The race is given its time once the rival runs, however long a loaded machine
    // takes to start it.
    const auto startBy = Clock::now() + std::chrono::seconds(DEADLINE_SECONDS);
    while (!pathExists(started_) && !done_ && Clock::now() < startBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Rival() { finish(); }

  bool done() const { return done_; }

  int finish() {
    if (thread_.joinable()) {
      writeFileBytes(stop_, "");
      thread_.join();
    }
    return swaps_;
  }

 private:
  std::string stop_;
  std::string started_;
  std::atomic<int> swaps_{-1};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Another user who may write a folder on the way swaps it for a link to a folder of
// root's, over and over, while the calls run: whatever the timing, nothing is ever made
// or written where the link points.
TEST(DescriptorFilesRace, FolderSwappedForALinkDuringCreation) {
  Layout layout;
  const std::string work = layout.top + "/work";
  ASSERT_EQ(0, mkdir(work.c_str(), 0755));
  ASSERT_EQ(0, mkdir((work + "/d").c_str(), 0755));
  ASSERT_EQ(0, symlink(layout.outside.c_str(), (work + "/swap").c_str()));
  ASSERT_EQ(0, chown(work.c_str(), SWAPPING_UID, SWAPPING_GID));
  ASSERT_EQ(0, lchown((work + "/d").c_str(), SWAPPING_UID, SWAPPING_GID));
  ASSERT_EQ(0, lchown((work + "/swap").c_str(), SWAPPING_UID, SWAPPING_GID));
  // Exchanges the folder and the link at the two names, atomically, until told to stop.
  Rival swapper(layout, work, SWAPPING_UID, [&] {
    return renameat2(AT_FDCWD, (work + "/d").c_str(), AT_FDCWD, (work + "/swap").c_str(),
                     RENAME_EXCHANGE) == 0
               ? 1
               : -1;
  });

  const int topFd = open(layout.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int refused = 0, done = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Both outcomes must be met for the race to have been run at all.
  for (int i = 0; i < 200000 && Clock::now() < deadline && (refused < 500 || done < 500); ++i) {
    const std::string name = "work/d/n" + std::to_string(i);
    const int fd = i % 2 == 0
                       ? DescriptorFiles_makeFolders(topFd, name.c_str(), folderMode())
                       : DescriptorFiles_createFile(topFd, name.c_str(), FileCreation::Exclusive, 0644);
    if (fd >= 0) {
      ++done;
      close(fd);
    } else {
      // No ASSERT: the swapper must still be told to stop.
      EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
      if (errno != ELOOP && errno != ENOTDIR) break;
      ++refused;
    }
  }
  const int swaps = swapper.finish();
  close(topFd);
  EXPECT_GT(swaps, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
  EXPECT_TRUE(layout.outsideUntouched());
}

// A folder named by a whole path, below a folder another user exchanges over and over
// for one of its own that holds an entry at each name: a folder of that user's, a link to
// a folder of root's. What stands at the name after the making is taken only when it is
// the folder the call made, and no mode is ever set on anything else.
TEST(DescriptorFilesRace, EntrySwappedInAfterTheMakingIsRefused) {
  Layout layout;
  const std::string work = layout.top + "/work";
  const std::string swapped = work + "/swapped";  // where the folders are made
  const std::string planted = work + "/planted";  // exchanged with it
  ASSERT_EQ(0, mkdir(work.c_str(), 0755));
  ASSERT_EQ(0, mkdir(swapped.c_str(), 0755));
  ASSERT_EQ(0, mkdir(planted.c_str(), 0755));
  ASSERT_EQ(0, chmod(layout.outside.c_str(), 0700));
  ASSERT_EQ(0, mkdir((planted + "/folder").c_str(), 0700));
  ASSERT_EQ(0, symlink(layout.outside.c_str(), (planted + "/link").c_str()));
  for (const char* entry : {"", "/folder", "/link"}) {
    ASSERT_EQ(0, lchown((planted + entry).c_str(), RIVAL_UID, RIVAL_UID));
  }
  ASSERT_EQ(0, chown(work.c_str(), RIVAL_UID, RIVAL_UID));
  ASSERT_EQ(0, chown(swapped.c_str(), RIVAL_UID, RIVAL_UID));
  // Held by the test whatever their names: the folders made land in ours alone.
  const int oursFd = open(swapped.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int theirsFd = open(planted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Exchanges in bursts, to meet the short time between the making and the opening often.
  Rival rival(layout, work, RIVAL_UID, [&, workFd = -1]() mutable {
    if (workFd < 0) workFd = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int n = 0; n < 256; ++n) {
      if (renameat2(workFd, "swapped", workFd, "planted", RENAME_EXCHANGE) != 0) return -1;
    }
    return 256;
  });

  const mode_t oldMask = umask(022);
  int refusedFolder = 0, refusedLink = 0, taken = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (int i = 0; Clock::now() < deadline && !rival.done() &&
                  (refusedFolder < 50 || refusedLink < 50 || taken < 50);
       ++i) {
    const char* name = i % 2 == 0 ? "folder" : "link";
    const std::string path = swapped + "/" + name;
    bool created = false;
    const int fd = DescriptorFiles_makeFolder(AT_FDCWD, path.c_str(), 0775, &created);
    const int error = errno;
    unlinkat(oursFd, name, AT_REMOVEDIR);
    if (fd >= 0) {
      struct stat st;
      const bool mine = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                        (st.st_mode & 07777) == 0775;
      close(fd);
      // No ASSERT: the rival must still be told to stop.
      EXPECT_TRUE(mine) << name;
      if (!mine) break;
      ++taken;
    } else if (created) {
      // A link is told as one, or as no folder once exchanged away again.
      const bool told = i % 2 == 0 ? error == EPERM : error == ELOOP || error == ENOTDIR;
      EXPECT_TRUE(told) << name << ": " << strerror(error);
      if (!told) break;
      ++(i % 2 == 0 ? refusedFolder : refusedLink);
    } else {
      // The rival's folder stood there already: nothing made.
      EXPECT_EQ(EEXIST, error) << name << ": " << strerror(error);
      if (error != EEXIST) break;
    }
  }
  umask(oldMask);
  EXPECT_GT(rival.finish(), 0);
  EXPECT_GT(refusedFolder, 0);
  EXPECT_GT(refusedLink, 0);
  EXPECT_GT(taken, 0);
  struct stat st;
  EXPECT_TRUE(fstatat(theirsFd, "folder", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              (st.st_mode & 07777) == 0700);
  EXPECT_EQ(0700u, modeOf(layout.outside));
  EXPECT_TRUE(layout.outsideUntouched());
  close(oursFd);
  close(theirsFd);
}

TEST(DescriptorFilesExists, NeverOpensAndNeverFollows) {
  Layout layout;
  const int topFd = open(layout.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Probe {
    const char* name;
    int expected;
  };
  const Probe probes[] = {{"file", 1}, {"fifo", 1}, {"dev", 1}, {"a", 1},
                          {"dangling", 1}, {"a/linkfile", 1}, {"missing", 0}};
  for (const Probe& p : probes) {
    // A FIFO opened for reading would wait here for a writer.
    const ChildRun child = runInChild([&] { return DescriptorFiles_entryExists(topFd, p.name); }, 10);
    EXPECT_EQ(p.expected, child.exitStatus) << p.name;
  }
  close(topFd);
}

// Moving aside takes the first stem name free and never replaces what holds one (a
// file, a dangling link); a source that is gone, or every name taken, is -1 with errno,
// the source left where it was.
TEST(DescriptorFilesMoveAside, TakesTheFirstFreeNameAndReplacesNothing) {
  struct Case {
    const char* name;
    int takenFiles;      // stem0 .. stem(N-1) exist as files
    bool danglingLink;   // then a link to nowhere at the next name
    bool sourceMissing;
    int result;
    int error;
    const char* aside;
  };
  const Case cases[] = {
      {"all free", 0, false, false, 0, 0, "old_0"},
      {"first names taken", 2, false, false, 0, 0, "old_2"},
      {"dangling link at a name", 0, true, false, 0, 0, "old_1"},
      {"source gone", 0, false, true, -1, ENOENT, ""},
      {"every name taken", ASIDE_NAME_ATTEMPTS, false, false, -1, EEXIST, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (!c.sourceMissing) {
      writeFileBytes(dir / "target", "mine");
    }
    for (int n = 0; n < c.takenFiles; ++n) writeFileBytes(dir / ("old_" + std::to_string(n)), "theirs");
    if (c.danglingLink) {
      ASSERT_EQ(0, symlink("nowhere", (dir / "old_0").c_str()));
    }
    std::string aside;
    errno = 0;
    const int result = DescriptorFiles_moveAside(fd, "target", "old_", &aside);
    const int error = errno;
    close(fd);
    EXPECT_EQ(c.result, result);
    if (c.result == 0) {
      EXPECT_EQ(c.aside, aside);
      EXPECT_EQ("mine", readFileBytes(dir / c.aside));
      EXPECT_FALSE(pathExists(dir / "target"));
    } else {
      EXPECT_EQ(c.error, error);
      if (!c.sourceMissing) {
        EXPECT_EQ("mine", readFileBytes(dir / "target"));
      }
    }
    for (int n = 0; n < c.takenFiles; ++n) {
      EXPECT_EQ("theirs", readFileBytes(dir / ("old_" + std::to_string(n))));
    }
    if (c.danglingLink) {
      EXPECT_EQ("nowhere", std::filesystem::read_symlink(dir / "old_0").string());
    }
  }
}

}  // namespace
