// The passes over the install tree: closing what an earlier layout left open, and root's
// closing and opening of a shared install against a second user who plants hard links
// and swaps entries around the run.
#include "core/install_tree.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/folders.h"
#include "core/install_modes.h"
#include "tests/support/log_lines.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

namespace {

constexpr uid_t ORDINARY_UID = 47261;
constexpr uid_t ATTACKER_UID = 47262;
constexpr gid_t TEST_GID = 100;
constexpr unsigned CHILD_DEADLINE_SECONDS = 20;

void makeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

void makeFile(const std::string& path, mode_t mode) {
  writeFileBytes(path, "x");
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// An earlier layout left entries of a per-user install open to others. The next run
// closes each of them, wherever it is: the shared dir itself may be closed already.
struct LeftOpenCase {
  const char* name;
  mode_t shared, master, lib, data;  // as the earlier layout left them
};

const LeftOpenCase LEFT_OPEN_CASES[] = {
    {"SharedDirOpen", 0777, 0777, 0777, 0666},
    {"OnlyMasterOpen", 0755, 0777, 0755, 0644},
    {"OnlyAFileDeepInsideOpen", 0755, 0755, 0755, 0666},
    {"NothingOpen", 0755, 0755, 0700, 0600},
};

void PrintTo(const LeftOpenCase& c, std::ostream* os) { *os << c.name; }

class ClosingLeftOpenEntries : public ::testing::TestWithParam<LeftOpenCase> {};

TEST_P(ClosingLeftOpenEntries, EveryOpenEntryIsClosed) {
  const LeftOpenCase& c = GetParam();
  ScratchDir dir;
  const std::string shared = dir / "shared", master = shared + "/master";
  makeFolder(shared, 0755);
  makeFolder(master, 0755);
  makeFolder(master + "/lib", 0755);
  makeFile(master + "/lib/data", c.data);
  ASSERT_EQ(0, chmod((master + "/lib").c_str(), c.lib));
  ASSERT_EQ(0, chmod(master.c_str(), c.master));
  ASSERT_EQ(0, chmod(shared.c_str(), c.shared));
  setInstallModes("perm_user");
  OutputCapture capture;
  capture.start();
  closeInstallTree(shared.c_str(), master.c_str());
  capture.stop();
  setInstallModes(nullptr);
  const auto closed = [](mode_t mode) { return mode & ~static_cast<mode_t>(0022); };
  EXPECT_EQ(closed(c.shared), modeOf(shared));
  EXPECT_EQ(closed(c.master), modeOf(master));
  EXPECT_EQ(closed(c.lib), modeOf(master + "/lib"));
  EXPECT_EQ(closed(c.data), modeOf(master + "/lib/data"));
  const bool anyOpen = ((c.shared | c.master | c.lib | c.data) & 0022) != 0;
  EXPECT_EQ(anyOpen ? 1 : 0, countLinesStartingWith(capture.out(), "[ChMod] Closing " + shared +
                                                                       " to other users"))
      << capture.out();
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosingLeftOpenEntries, ::testing::ValuesIn(LEFT_OPEN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The closing pass changes the modes of the running user's own entries alone, and of no
// file with a second name, which may be anything outside the tree; setuid, setgid and
// sticky bits never survive a change.
TEST(ClosingPass, LeavesLinkedAndForeignEntriesAndDropsSpecialBits) {
  ScratchDir dir;
  const std::string shared = dir / "shared", elsewhere = dir / "elsewhere";
  makeFolder(shared, 0777);
  makeFolder(elsewhere, 0755);
  makeFile(elsewhere + "/shared-note", 0666);
  ASSERT_EQ(0, link((elsewhere + "/shared-note").c_str(), (shared + "/linked").c_str()));
  makeFile(shared + "/setuid", 04777);
  makeFile(shared + "/foreign", 0666);
  ASSERT_EQ(0, chown((shared + "/foreign").c_str(), ORDINARY_UID, TEST_GID));
  setInstallModes("perm_user");
  // Run as root, whose per-user install trusts its own entries and root's; the other
  // user's is not trusted and goes aside unchanged.
  OutputCapture capture;
  capture.start();
  closeInstallTree(shared.c_str(), shared.c_str());
  capture.stop();
  setInstallModes(nullptr);
  EXPECT_EQ(0755u, modeOf(shared));
  EXPECT_EQ(0666u, modeOf(elsewhere + "/shared-note")) << "a file with a second name";
  EXPECT_EQ(0755u, modeOf(shared + "/setuid"));
  EXPECT_FALSE(pathExists(shared + "/foreign"));
  EXPECT_TRUE(hasLine(capture.out(), "[ChMod] " + shared + "/foreign belongs to user " +
                                         std::to_string(ORDINARY_UID) + ": moved aside to " +
                                         shared + "/HalvorinForeign_" +
                                         std::to_string(ORDINARY_UID) + "_0, never read"))
      << capture.out();
  EXPECT_EQ(0666u, modeOf(shared + "/HalvorinForeign_" + std::to_string(ORDINARY_UID) + "_0"));
}

// A master folder of root's in a scratch folder others may pass through.
class RootShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, geteuid()) << "needs root";
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    makeFolder(shared_, 0755);
    makeFolder(master_, 0755);
    setInstallModes("perm_all");
    ASSERT_EQ(ModePolicy::SharedLater, installModePolicy());
  }
  void TearDown() override { setInstallModes(nullptr); }

  std::string in(const std::string& name) const { return master_ + "/" + name; }

  ScratchDir dir_;
  const std::string shared_ = dir_ / "shared";
  const std::string master_ = shared_ + "/master";
};

// The master folder a run as root closes must be a folder of root's, reached without
// following a link: anything else ends the run before a mode is changed.
TEST_F(RootShareTest, MasterThatIsNoFolderOfRootsEndsTheRun) {
  const std::string elsewhere = dir_ / "elsewhere";
  makeFolder(elsewhere, 0777);
  const struct {
    const char* name;
    std::function<void(const std::string& master)> make;
  } cases[] = {
      {"LinkToAFolder",
       [&](const std::string& master) { ASSERT_EQ(0, symlink(elsewhere.c_str(), master.c_str())); }},
      {"FolderOfAnotherUser",
       [&](const std::string& master) {
         makeFolder(master, 0777);
         ASSERT_EQ(0, chown(master.c_str(), ATTACKER_UID, TEST_GID));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string master = shared_ + "/" + c.name;
    c.make(master);
    const ChildRun run = runInChild(
        [&] {
          closeInstallTree(shared_.c_str(), master.c_str());
          return 40;
        },
        10);
    EXPECT_EQ(1, run.exitStatus) << run.output;
    EXPECT_TRUE(hasLine(run.output, "[ChMod] " + master + " is not a folder of root's, cannot continue"))
        << run.output;
    EXPECT_EQ(0777u, modeOf(elsewhere));
    if (!isLink(master)) {
      EXPECT_EQ(0777u, modeOf(master));
    }
  }
}

// Modes as they were before the share pass, of every entry below master not root's.
std::map<std::string, mode_t> foreignModes(const std::string& top) {
  std::map<std::string, mode_t> modes;
  std::vector<std::string> folders = {top};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      const std::string path = item.path().string();
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (st.st_uid != 0) modes[path] = st.st_mode & 07777;
      if (S_ISDIR(st.st_mode)) folders.push_back(path);
    }
  }
  return modes;
}

// An earlier shared layout left master open; a second user plants hard links to files
// outside it before root's run and swaps entries of its own folder while root works.
// Root closes and opens again the master alone: the outside files keep their modes, and
// no entry root did not make, its own or another user's, gets a mode from root.
TEST_F(RootShareTest, HardLinksAndSwappedEntriesOfAnotherUserGetNoMode) {
  const TestUser attacker{"hvmodeattack", ATTACKER_UID, TEST_GID, ""};
  writeFileBytes(dir_ / "passwd", passwdText({attacker}));
  const std::string outside = dir_ / "outside";
  makeFolder(outside, 0755);
  ASSERT_EQ(0, chown(outside.c_str(), ATTACKER_UID, TEST_GID));
  ASSERT_EQ(0, chmod(master_.c_str(), 0777));
  makeFile(in("data"), 0666);  // root's, left open by the earlier layout
  makeFolder(in("open"), 0777);
  const auto asAttacker = [&](const std::function<int()>& body) {
    const ChildRun run = runAsUser(dir_ / "passwd", ATTACKER_UID, TEST_GID, body,
                                   {"", CHILD_DEADLINE_SECONDS});
    EXPECT_EQ(0, run.exitStatus) << run.output;
  };
  asAttacker([&] {
    int failed = 0;
    writeFileBytes(outside + "/secret", "attacker's own");
    failed |= chmod((outside + "/secret").c_str(), 0600);
    // Its own file, linked into master under a name and into its own folder there.
    failed |= link((outside + "/secret").c_str(), in("planted").c_str());
    failed |= mkdir(in("mine").c_str(), 0777) | chmod(in("mine").c_str(), 0777);
    writeFileBytes(in("mine/f"), "open");
    failed |= chmod(in("mine/f").c_str(), 0666);
    // Root's open file, given a second name outside.
    failed |= link(in("data").c_str(), (outside + "/data").c_str());
    return failed == 0 ? 0 : 1;
  });
  ASSERT_FALSE(HasFailure());

  closeInstallTree(shared_.c_str(), master_.c_str());
  EXPECT_EQ(0755u, modeOf(master_));
  // Its own folder is still its own to open and change while root works.
  asAttacker([&] {
    int failed = chmod(in("mine").c_str(), 0777);
    failed |= unlink(in("mine/f").c_str());
    failed |= link((outside + "/secret").c_str(), in("mine/f").c_str());
    failed |= mkdir(in("mine/sub").c_str(), 0700);
    return failed == 0 ? 0 : 1;
  });
  ASSERT_FALSE(HasFailure());
  const std::map<std::string, mode_t> before = foreignModes(master_);
  ASSERT_EQ(1u, before.count(in("mine/f")));

  shareInstallTree(master_.c_str());
  EXPECT_EQ(0600u, modeOf(outside + "/secret"));
  EXPECT_EQ(0666u, modeOf(outside + "/data")) << "a file with a second name outside";
  EXPECT_EQ(before, foreignModes(master_));
  EXPECT_EQ(0777u, modeOf(master_));
  EXPECT_EQ(0777u, modeOf(in("open")));
  EXPECT_EQ(0666u, modeOf(in("data")));
}

// The shared layout opens a folder a run as root made only after the folders in it: the
// folder's own mode change comes last.
TEST(ShareWalk, FolderModeIsSetAfterItsEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "the shared layout is set up by root";
  ScratchDir scratch;
  const std::string master = scratch / "master";
  const std::string made = master + "/made";
  ASSERT_EQ(mkdir(master.c_str(), 0755), 0);
  const ChildRun run = runInChild(
      [&] {
        setInstallModes("perm_all");
        const int fd = openNewFolder(made.c_str());
        if (fd < 0 || mkdirat(fd, "lib", 0700) != 0) return 2;
        const int watch = inotify_init1(IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, made.c_str(), IN_ATTRIB) < 0) return 3;
        shareInstallTree(master.c_str());
        alignas(struct inotify_event) char events[4096];
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
          printf("event %s\n", event->len > 0 && event->name[0] != 0 ? event->name : ".");
          at += static_cast<ssize_t>(sizeof *event + event->len);
        }
        return 0;
      },
      30);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ("", missingInOrder(run.output, {"event lib", "event ."})) << run.output;
  EXPECT_EQ(modeOf(made), SHARED_MODE);
  EXPECT_EQ(modeOf(made + "/lib"), SHARED_MODE);
  EXPECT_EQ(modeOf(master), 0755u) << "not made by the run, not closed by it: untouched";
}

}  // namespace
