#include "core/copies.h"
#include "core/install_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/full_disk.h"
#include "tests/support/isolated_run.h"
#include "tests/support/log_lines.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_dir.h"

namespace {

// Entry names of a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace fs = std::filesystem;

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// ---- CopyFolder ----

// A scratch folder holding a copy's source: src and src/sub of mode, with files (names
// relative to src); dst is named, not made.
struct SourceTree {
  ScratchDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";

  SourceTree(mode_t mode, const std::vector<std::pair<std::string, std::string>>& files) {
    mkdir(src.c_str(), mode);
    mkdir((src + "/sub").c_str(), mode);
    for (const auto& [name, bytes] : files) writeFileBytes(src + "/" + name, bytes);
  }
};

TEST(CopyFolder, MergesOverwritesAndDropsModeBits) {
  const SourceTree tree(0777, {{"same", "new"},
                               {"tool", "#!/bin/sh\n"},
                               {"sub/inner", std::string(3 * COPY_BUFFER_SIZE + 17, 'q')},
                               {"exact", std::string(COPY_BUFFER_SIZE, 'e')}});
  const ScratchDir& dir = tree.dir;
  const std::string &src = tree.src, &dst = tree.dst;
  chmod((src + "/tool").c_str(), 0755);
  writeFileBytes(dir / "outside", "secret");
  symlink((dir / "outside").c_str(), (src + "/link").c_str());
  mkdir(dst.c_str(), 0777);
  writeFileBytes(dst + "/same", "old contents");
  writeFileBytes(dst + "/other", "stays");
  const mode_t old = umask(022);
  CaptureStdout();
  EXPECT_EQ(0, CopyFolder(src.c_str(), dst.c_str()));
  const std::string out = GetCapturedStdout();
  umask(old);
  EXPECT_EQ("new", readFileBytes(dst + "/same"));
  EXPECT_EQ("stays", readFileBytes(dst + "/other"));
  EXPECT_EQ(std::string(3 * COPY_BUFFER_SIZE + 17, 'q'), readFileBytes(dst + "/sub/inner"));
  EXPECT_EQ(std::string(COPY_BUFFER_SIZE, 'e'), readFileBytes(dst + "/exact"));
  EXPECT_EQ(0644u, modeOf(dst + "/tool"));
  EXPECT_FALSE(pathExists(dst + "/link"));
  EXPECT_NE(std::string::npos, out.find("[CopyFolder] Copying DIR " + dst + "/sub\n"));
  EXPECT_NE(std::string::npos, out.find("[CopyFolder] Copying FILE " + dst + "/same\n"));
}

TEST(CopyFolder, FailuresStopTheCopy) {
  const SourceTree tree(0777, {});
  const ScratchDir& dir = tree.dir;
  const std::string &src = tree.src, &dst = tree.dst;
  mkdir(dst.c_str(), 0777);
  // The target name for "sub" is a link to a folder elsewhere: never written through.
  mkdir((dir / "elsewhere").c_str(), 0777);
  symlink((dir / "elsewhere").c_str(), (dst + "/sub").c_str());
  writeFileBytes(src + "/sub/f", "f");
  CaptureStdout();
  EXPECT_EQ(-1, CopyFolder(src.c_str(), dst.c_str()));
  EXPECT_EQ(1, CopyFolder((dir / "missing").c_str(), dst.c_str()));
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(pathExists(dir / "elsewhere/f"));
  EXPECT_NE(std::string::npos, out.find("(could not create target folder)"));
  EXPECT_NE(std::string::npos, out.find("[CopyFolder] SourceDir from '" + dir / "missing" + "' is NULL\n"));
}

// A file entry the copy must neither open nor follow: a FIFO in the source (an open
// that waited would hang the run: the child's deadline makes that a failure) and a link
// at a file's name in the target. The copy fails with its line; the link's target keeps
// its bytes.
TEST(CopyFolder, FifoSourceAndLinkedTargetFileAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& src, const std::string& dst, const std::string& outside)> plant;
    const char* line;  // after the stars; the path is src/f or dst/f
    bool inTarget;
  };
  const Case cases[] = {
      {"FifoInSource",
       [](const std::string& src, const std::string&, const std::string&) {
         ASSERT_EQ(0, mkfifo((src + "/f").c_str(), 0666));
       },
       "Unable to open source file for copy ", false},
      {"LinkAtTargetFile",
       [](const std::string& src, const std::string& dst, const std::string& outside) {
         writeFileBytes(src + "/f", "new");
         ASSERT_EQ(0, symlink(outside.c_str(), (dst + "/f").c_str()));
       },
       "Unable to open destination file for copy ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string src = dir / "src", dst = dir / "dst", outside = dir / "outside";
    mkdir(src.c_str(), 0755);
    mkdir(dst.c_str(), 0755);
    writeFileBytes(outside, "theirs");
    c.plant(src, dst, outside);
    const ChildRun run = runInChild([&] { return CopyFolder(src.c_str(), dst.c_str()); }, 10);
    EXPECT_EQ(1, run.exitStatus) << run.output;
    EXPECT_TRUE(hasLine(run.output, std::string("[CopyFolder] *************************** ") + c.line +
                                        (c.inTarget ? dst : src) + "/f"))
        << run.output;
    EXPECT_EQ("theirs", readFileBytes(outside));
  }
}

// A copy onto a full disk is a failed copy, whether the failure shows at a write (a file
// larger than stdio's buffer) or only at the close (a small one: every write is taken).
TEST(CopyFolder, CopyOntoAFullDiskFails) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"failed close", 1000}, {"failed write", 3 * COPY_BUFFER_SIZE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    mkdir(src.c_str(), 0755);
    mkdir(dst.c_str(), 0755);
    writeFileBytes(src + "/file", std::string(c.size, 's'));
    const std::string failure = runIsolated(
        [&] {
          ASSERT_TRUE(mountFullTmpfs(dst));
          CaptureStdout();
          EXPECT_EQ(1, CopyFolder(src.c_str(), dst.c_str()));
          const std::string out = GetCapturedStdout();
          EXPECT_TRUE(hasLine(out, "[CopyFolder] *************************** Unable to write "
                                   "destination file for copy " + dst + "/file"))
              << out;
        },
        20);
    EXPECT_EQ("", failure);
  }
}

// The descriptors open in this process by number, each with what it is.
std::map<int, std::pair<dev_t, ino_t>> openDescriptors() {
  std::map<int, std::pair<dev_t, ino_t>> open;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) open[fd] = {st.st_dev, st.st_ino};
  }
  return open;
}

// A copy that runs out of descriptors at each point in turn (the target folder, a
// source folder, a source file, a destination file) fails with its line and leaves the
// process's descriptors as they were: none of its own left open, none of the caller's
// (the sentinel) closed.
TEST(CopyFolder, RunningOutOfDescriptorsFailsCleanlyAtEveryPoint) {
  const SourceTree tree(0755, {{"a", "a"}, {"sub/b", "b"}});
  const ScratchDir& dir = tree.dir;
  const std::string &src = tree.src, &dst = tree.dst;
  const std::string failure = runIsolated(
      [&] {
        const int sentinel = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(sentinel, 0);
        struct rlimit saved;
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
        // One copy with every descriptor it wants first: the sanitizers check a type the
        // first time they meet it through a pipe of their own, which a lowered limit fails.
        ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
        int32_t warmed = -1;
        captureStdout([&] { warmed = CopyFolder(src.c_str(), dst.c_str()); });
        ASSERT_EQ(0, warmed);
        bool destinationFailed = false, copied = false;
        for (int spare = 0; spare <= 8 && !copied; ++spare) {
          SCOPED_TRACE(spare);
          fs::remove_all(dst);
          ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
          OutputCapture capture;
          capture.start();
          const auto before = openDescriptors();
          const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
          close(lowestFree);
          struct rlimit low = saved;
          low.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
          const int lowered = setrlimit(RLIMIT_NOFILE, &low);
          const int32_t result = CopyFolder(src.c_str(), dst.c_str());
          const int restored = setrlimit(RLIMIT_NOFILE, &saved);
          const auto after = openDescriptors();
          capture.stop();
          ASSERT_EQ(0, lowered);
          ASSERT_EQ(0, restored);
          EXPECT_EQ(before, after);
          ASSERT_EQ(1u, after.count(sentinel));
          EXPECT_EQ(before.at(sentinel), after.at(sentinel));
          const std::string& out = capture.out();
          const bool logged = out.find("****") != std::string::npos ||
                              out.find("[CopyFolder] SourceDir from") != std::string::npos;
          EXPECT_EQ(result != 0, logged) << out;
          destinationFailed |= out.find("Unable to open destination file for copy " + dst + "/") !=
                               std::string::npos;
          copied = result == 0;
        }
        EXPECT_TRUE(destinationFailed);
        ASSERT_TRUE(copied) << "no copy succeeded with the descriptors it needs";
        EXPECT_EQ("a", readFileBytes(dst + "/a"));
        EXPECT_EQ("b", readFileBytes(dst + "/sub/b"));
        close(sentinel);
      },
      60);
  EXPECT_EQ("", failure);
}

// ---- renameWithFallback ----

TEST(RenameWithFallback, ReplacesAnExistingTarget) {
  ScratchDir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  mkdir(src.c_str(), 0777);
  writeFileBytes(src + "/new", "n");
  mkdir(dst.c_str(), 0777);
  mkdir((dst + "/oldsub").c_str(), 0777);
  writeFileBytes(dst + "/oldsub/old", "o");
  CaptureStdout();
  renameWithFallback(src.c_str(), dst.c_str());
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(pathExists(src));
  EXPECT_FALSE(pathExists(dst + "/oldsub"));
  EXPECT_EQ("n", readFileBytes(dst + "/new"));
  EXPECT_NE(std::string::npos, out.find("[Rename] The target already exists. Deleting.\n"));
  EXPECT_NE(std::string::npos, out.find("[Rename] File '" + src + "' renamed to '" + dst + "'\n"));
  EXPECT_EQ(std::string::npos, out.find("Could not rename"));
  // Emptied and removed: nothing of the old folder is left anywhere.
  EXPECT_EQ(std::vector<std::string>{"dst"}, namesIn(dir.path())) << out;
}

constexpr uid_t OLD_TARGET_OWNER = 47218;
constexpr int SHALLOW_FILE_LIMIT = 40;

// Another user owns the old target and keeps it from being emptied with a chain of
// folders deeper than the run may hold open at once: it is moved aside whole and left,
// and the new tree takes the name alone, never merged with the old one.
TEST(RenameWithFallback, OldTargetThatCannotBeEmptiedIsMovedAsideNeverMergedInto) {
  ScratchDir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  mkdir(src.c_str(), 0755);
  writeFileBytes(src + "/new", "n");
  std::string deep = dst;
  for (int i = 0; i < 3 * SHALLOW_FILE_LIMIT; ++i) deep += "/d";
  fs::create_directories(deep);
  writeFileBytes(dst + "/bin-theirs", "their program");
  for (auto it = fs::recursive_directory_iterator(dst); it != fs::recursive_directory_iterator(); ++it) {
    lchown(it->path().c_str(), OLD_TARGET_OWNER, OLD_TARGET_OWNER);
  }
  lchown(dst.c_str(), OLD_TARGET_OWNER, OLD_TARGET_OWNER);
  const ChildRun run = runInChild([&] {
    const rlimit limit = {SHALLOW_FILE_LIMIT, SHALLOW_FILE_LIMIT};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    renameWithFallback(src.c_str(), dst.c_str());
    return 0;
  });
  ASSERT_EQ(0, run.exitStatus) << run.output;
  EXPECT_EQ(std::vector<std::string>{"new"}, namesIn(dst)) << run.output;
  EXPECT_FALSE(pathExists(src));
  std::vector<std::string> names = namesIn(dir.path());
  ASSERT_EQ(2u, names.size()) << run.output;
  const std::string aside = dir / names[0];
  EXPECT_EQ(0u, names[0].rfind("HalvorinReplaced_", 0)) << names[0];
  EXPECT_TRUE(pathExists(aside + "/d")) << "the chain that kept it from being emptied";
  EXPECT_NE(std::string::npos,
            run.output.find("[Rename] Could not empty '" + dst + "' (Directory not empty), moved it "
                            "aside to '" + aside + "'\n"))
      << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("Could not rename")) << run.output;
}

TEST(RenameWithFallback, CopiesWhenRenameCannotWorkAcrossFileSystems) {
  ScratchDir shm("/dev/shm");
  ScratchDir tmp("/tmp");
  const std::string src = shm / "src", dst = tmp / "dst";
  mkdir(src.c_str(), 0777);
  mkdir((src + "/sub").c_str(), 0777);
  writeFileBytes(src + "/sub/f", "payload");
  CaptureStdout();
  renameWithFallback(src.c_str(), dst.c_str());
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(10, countOf(out, "[Rename] Could not rename '" + src + "' to '" + dst + "' [18]\n")) << out;
  EXPECT_EQ(1, countOf(out, "[Rename] [FAIL] Could not rename '" + src + "' to '" + dst + "' [18]\n"));
  EXPECT_NE(std::string::npos, out.find("[Rename] Can do no better than a copy on this filesystem\n"));
  EXPECT_NE(std::string::npos, out.find("[Rename] Created folder " + dst + "\n"));
  EXPECT_NE(std::string::npos, out.find("[Rename] Copied " + src + " to " + dst + "\n"));
  EXPECT_EQ("payload", readFileBytes(dst + "/sub/f"));
  EXPECT_EQ("payload", readFileBytes(src + "/sub/f"));  // the source stays
}

// A link planted at the target name is removed, never written through.
TEST(RenameWithFallback, RemovesALinkAtTheTarget) {
  ScratchDir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  mkdir(src.c_str(), 0777);
  writeFileBytes(src + "/new", "n");
  mkdir((dir / "elsewhere").c_str(), 0777);
  writeFileBytes(dir / "elsewhere/keep", "k");
  symlink((dir / "elsewhere").c_str(), dst.c_str());
  CaptureStdout();
  renameWithFallback(src.c_str(), dst.c_str());
  const std::string out = GetCapturedStdout();
  struct stat st;
  ASSERT_EQ(0, lstat(dst.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ("n", readFileBytes(dst + "/new"));
  EXPECT_EQ("k", readFileBytes(dir / "elsewhere/keep"));
  EXPECT_FALSE(pathExists(dir / "elsewhere/new"));
  EXPECT_NE(std::string::npos, out.find("[Rename] The target is a link. Removing it.\n")) << out;
  EXPECT_NE(std::string::npos, out.find("[Rename] File '" + src + "' renamed to '" + dst + "'\n"));
}

// Set by a test: the next rename to this name first meets a complete folder that
// another run put there (its own rename) after this run had cleared the name.
std::string putBackAt;
int putBacks = 0;
// Set by a test: right after the next rename to this name, another run replaces what it
// renamed there with a whole folder of its own.
std::string replaceAfter;

}  // namespace

// Every rename of this program passes here, the launcher's included (its library is
// linked in); only an armed put-back changes anything.
extern "C" int rename(const char* from, const char* to) {
  if (!putBackAt.empty() && putBackAt == to) {
    putBackAt.clear();
    ++putBacks;
    if (mkdir(to, 0755) == 0) writeFileBytes(std::string(to) + "/theirs", "another run's");
  }
  const int result = renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (result == 0 && !replaceAfter.empty() && replaceAfter == to) {
    replaceAfter.clear();
    const std::string aside = std::string(to) + "-aside";
    if (renameat(AT_FDCWD, to, AT_FDCWD, aside.c_str()) == 0 && mkdir(to, 0755) == 0) {
      writeFileBytes(std::string(to) + "/theirs", "another run's");
    }
  }
  return result;
}

namespace {

// Two runs install the same folder: the other one's lands at the name between this
// run's clearing and its rename. The retry clears it again and the rename succeeds: no
// copy, no temporary folder left behind, nothing of the other run's merged in.
TEST(RenameWithFallback, TargetPutBackByAnotherRunIsClearedAgain) {
  ScratchDir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  mkdir(src.c_str(), 0755);
  writeFileBytes(src + "/new", "n");
  putBackAt = dst;
  putBacks = 0;
  CaptureStdout();
  renameWithFallback(src.c_str(), dst.c_str());
  const std::string out = GetCapturedStdout();
  putBackAt.clear();
  ASSERT_EQ(1, putBacks) << "the folder was not moved by rename(): nothing was put back";
  EXPECT_EQ(1, countOf(out, "[Rename] Could not rename '" + src + "' to '" + dst + "' [" +
                                std::to_string(ENOTEMPTY) + "]\n"))
      << out;
  EXPECT_TRUE(hasLine(out, "[Rename] File '" + src + "' renamed to '" + dst + "'")) << out;
  EXPECT_EQ(0, countOf(out, "Can do no better than a copy")) << out;
  EXPECT_FALSE(pathExists(src)) << "the temporary folder was left behind";
  EXPECT_EQ(std::vector<std::string>{"new"}, namesIn(dst)) << out;
  EXPECT_EQ(std::vector<std::string>{"dst"}, namesIn(dir.path())) << out;
}

struct ReplacedCase {
  const char* name;
  const char* installType;
  bool ends;  // the run ends with status 1 at the rename
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class RenamedFolderReplaced : public ::testing::TestWithParam<ReplacedCase> {};

// The complete name no longer names the folder the run filled and holds, just after its
// rename. In a shared install another user may have swapped their own in: the run ends.
// In a per-user install only a second run of the same installer can have put its own
// whole folder there: the run goes on, as two first runs at once must both succeed.
TEST_P(RenamedFolderReplaced, EndsTheRunOnlyInASharedInstall) {
  const ReplacedCase& c = GetParam();
  ScratchDir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  writeFileBytes(src + "/new", "n");
  const int held = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string line =
      "[Rename] [FAIL] '" + dst + "' is not the folder this run filled, cannot continue";
  // In a child of its own: a run that ends must not end the test, nor its modes stay.
  const ChildRun run = runInChild([&] {
    setInstallModes(c.installType);
    replaceAfter = dst;
    renameWithFallback(src.c_str(), dst.c_str(), held);
    return 0;
  });
  EXPECT_EQ(c.ends ? 1 : 0, run.exitStatus) << run.output;
  EXPECT_EQ(c.ends, hasLine(run.output, line)) << run.output;
  EXPECT_EQ("another run's", readFileBytes(dst + "/theirs"));
  close(held);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenamedFolderReplaced,
                         ::testing::Values(ReplacedCase{"PerUser", "perm_user", false},
                                           ReplacedCase{"Shared", "perm_all", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rename impossible (another file system) and the copy fails on a file the user may
// not read: what was copied goes again, so the target name never names a partial tree.
// The file is inside a folder, so in any listing order the copy has made that folder
// when it fails: the partial copy is never empty.
TEST(RenameWithFallback, FailedCopyIsEmptiedAndRemoved) {
  ScratchDir shm("/dev/shm");
  ScratchDir tmp("/tmp");
  chmod(shm.path().c_str(), 0755);
  chmod(tmp.path().c_str(), 0777);
  const std::string src = shm / "src", dst = tmp / "dst";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/sub").c_str(), 0755);
  writeFileBytes(src + "/sub/readable", "r");
  writeFileBytes(src + "/readable", "r");
  writeFileBytes(src + "/sub/secret", "s");
  chmod((src + "/readable").c_str(), 0644);
  chmod((src + "/sub/readable").c_str(), 0644);
  chmod((src + "/sub/secret").c_str(), 0600);
  const ChildRun run = runInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    renameWithFallback(src.c_str(), dst.c_str());
    return 0;
  });
  ASSERT_EQ(0, run.exitStatus) << run.output;
  EXPECT_TRUE(hasLine(run.output, "[CopyFolder] Copying DIR " + dst + "/sub")) << run.output;
  EXPECT_FALSE(pathExists(dst)) << run.output;
  EXPECT_TRUE(pathExists(src + "/sub/secret"));
  EXPECT_NE(std::string::npos, run.output.find("[Rename] Copy failed too! Severe filesystem issues.\n"));
  EXPECT_NE(std::string::npos, run.output.find("[Rename] Removed the partial copy " + dst + "\n"))
      << run.output;
}

}  // namespace
