// A system-wide install end to end: a "perm_all" installer started by a throwaway user
// who may not write "/opt" takes the elevation road; a fake pkexec first on PATH runs the
// elevated prepare-only run as root through a setuid-root runner, which installs into
// "/opt/Halvorin-<unique name>"; the unelevated relaunch then takes the run road and
// starts the real Java updater with the user's id. The test removes what it installed.
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/elevation.h"
#include "tests/support/deadline_run.h"
#include "tests/support/elevation_driver.h"
#include "tests/support/installed_home.h"
#include "tests/support/java_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/packer.h"
#include "tests/support/png_writer.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/setuid_runner.h"
#include "tests/support/test_user.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t ELEVATE_USER_UID = 47215;
// A group of its own: the setuid runner's folder is open to this group alone.
constexpr gid_t ELEVATE_USER_GID = 47215;
const char ROOT_RUNNER[] = HV_BIN_DIR "/root_runner";
const char* const OTHER_TOOLS[] = {"gksudo", "kdesudo", "beesu"};

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The install below /opt goes with the test, whatever ends it.
struct OptFolder {
  std::string path;
  explicit OptFolder(std::string p) : path(std::move(p)) { clear(); }
  ~OptFolder() { clear(); }
  void clear() const {
    if (pathExists(path)) nftw(path.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
  }
};

std::string uniqueAppName() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "ElevE2E" + std::to_string(getpid()) + "x" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

bool toolInstalled(const char* name) {
  return system(("which " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

void chownTree(const std::string& top, uid_t uid, gid_t gid) {
  lchown(top.c_str(), uid, gid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    lchown(it->path().c_str(), uid, gid);
  }
}

// A "perm_all" installer (picture, Quorvane, runtime; no application, no update site)
// beside a folder of fake elevation tools, for a user who may not write "/opt".
class PermAllInstaller {
 public:
  // withPack200: the runtime carries a pack200 entry, lib/packed.jar, so the run that
  // installs it calls the runtime's own unpack200.
  // online: the tail carries no runtime and looks for one on the system first.
  // installType: "perm_user" installs below the user's home instead of "/opt".
  explicit PermAllInstaller(bool withPack200 = false, bool online = false,
                            std::string installType = "perm_all")
      : withPack200_(withPack200), online_(online), installType_(std::move(installType)) {}

  // "" when ready, else why the test must be skipped.
  std::string prepare() {
    if (geteuid() != 0) return "needs root to run as a throwaway user";
    for (const char* tool : OTHER_TOOLS) {
      if (toolInstalled(tool)) return std::string("a real ") + tool + " would be chosen first";
    }
    struct stat opt;
    if (stat("/opt", &opt) != 0 || opt.st_uid != 0 || (opt.st_mode & 0002) != 0) {
      return "/opt must exist, belong to root and not be writable by everyone";
    }
    if (systemJavaHome().empty() || !updaterProgram(&program_)) return "no JDK";
    chmod(scratch_.path().c_str(), 0755);
    for (const std::string& folder : {home(), records(), tools()}) fs::create_directories(folder);
    user_ = {"hvelevate", ELEVATE_USER_UID, ELEVATE_USER_GID, home()};
    writeFileBytes(passwd(), passwdText({user_}));
    chownTree(home(), user_.uid, user_.gid);
    chownTree(records(), user_.uid, user_.gid);
    pack("12");
    return "";
  }

  // Packs the installer again carrying the Quorvane version given: a run of it over an
  // install of the first one is an update.
  void repack(const std::string& qvVersion) { pack(qvVersion); }

  const TestUser& user() const { return user_; }
  const UpdaterProgram& program() const { return program_; }
  std::string master() const {
    return installType_ == "perm_all" ? master_.path : home() + "/.Halvorin/Halvorin-" + app_;
  }
  std::string home() const { return scratch_ / "home"; }
  std::string records() const { return scratch_ / "records"; }
  std::string tools() const { return scratch_ / "tools"; }
  std::string launcher() const { return scratch_ / "launcher"; }
  std::string passwd() const { return scratch_ / "passwd"; }
  // A pkexec among the tools that only records its calls; its record file.
  std::string recordingPkexec() const {
    const std::string calls = records() + "/pkexec-calls";
    writeRecordingTool(tools() + "/pkexec", calls);
    return calls;
  }

  // Turns the child into the user, in a private mount namespace with the test's passwd.
  std::function<bool()> asUser() const {
    return [this] {
      return usePrivatePasswd(passwd()) && setgroups(0, nullptr) == 0 && setgid(user_.gid) == 0 &&
             setuid(user_.uid) == 0 && chdir(home().c_str()) == 0;
    };
  }

  // The packed launcher as the user, with the fake tools first on PATH.
  DeadlineRun run(const std::vector<std::string>& args, const EnvChanges& extra,
                  DeadlineOptions options) const {
    std::vector<std::string> argv = {launcher()};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvChanges env = {{"PATH", tools() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                      {"DISPLAY", std::nullopt},
                      {RELAUNCH_MARKER_ENV, std::nullopt},
                      {FIXTURE_JAVA_CALLS_ENV, records() + "/java-calls"},
                      {UPDATER_RESULT_ENV, records() + "/updater-result"}};
    env.insert(env.end(), extra.begin(), extra.end());
    options.prepare = asUser();
    return runWithDeadline(launcher(), argv, env, options);
  }

  // The packed launcher started by root itself, with the same environment.
  DeadlineRun runAsRoot(const EnvChanges& extra, DeadlineOptions options) const {
    EnvChanges env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                      {"DISPLAY", std::nullopt},
                      {RELAUNCH_MARKER_ENV, std::nullopt},
                      {FIXTURE_JAVA_CALLS_ENV, records() + "/java-calls"},
                      {UPDATER_RESULT_ENV, records() + "/updater-result"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return runWithDeadline(launcher(), {launcher()}, env, options);
  }

  // Installs the setuid-root runner as the tools' pkexec; "" when ready, else why the
  // test must be skipped.
  std::string useRootRunnerAsPkexec() const {
    // The runner serves the user alone, from a folder only root and the user reach.
    const std::string runner =
        installSetuidRunner(ROOT_RUNNER, scratch_ / "runner", user_.uid, user_.gid);
    if (runner.empty()) return std::string("cannot install the setuid runner: ") + strerror(errno);
    writeFileBytes(tools() + "/pkexec", "#!/bin/sh\nexec '" + runner + "' \"$@\"\n");
    chmod((tools() + "/pkexec").c_str(), 0755);
    DeadlineOptions probe;
    probe.prepare = asUser();
    const DeadlineRun check = runWithDeadline(runner, {runner, "--check"}, {}, probe);
    if (check.status == 0) return "";
    return "setuid root does not take effect here (no-new-privileges, or /tmp mounted "
           "nosuid): " +
           std::to_string(check.status) + " " + check.output;
  }

 private:
  void pack(const std::string& qvVersion) {
    if (!pathExists(scratch_ / "jre")) {
      ASSERT_TRUE(buildRuntimeFixture(scratch_ / "jre"));
    }
    ASSERT_TRUE(writePng(scratch_ / "splash.png",
                         rgbaPicture(20, 10, [](uint32_t, uint32_t) { return 0x208040ffu; })));
    hvpack::ParamsBlock params;
    params.pairs = {{"jre_name", INSTALLED_JRE_NAME}};
    hvpack::TailBlock tail;
    tail.header = installedTailHeader(app_);
    tail.header.installType = installType_;
    tail.header.qvVersion = qvVersion;
    tail.header.updateUrl = hvpack::PLACEHOLDER_UPDATE_URL;
    hvpack::ArchiveBuilder entries;
    entries.file("lzma64", "lzma tool stand-in")
        .file("nativesplash.png", readFileBytes(scratch_ / "splash.png"))
        .folder("lib")
        .file("lib/updater.jar", readFileBytes(program_.jarPath))
        .file(hvpack::LAUNCH_FILE_NAME, updaterLaunchFile().bytes());
    if (online_) {
      tail.header.jreVersion = "";
      tail.header.skipSystemJre = "";
    } else {
      entries.nested("jre.p2.l2", runtimeArchive());
    }
    tail.entries = entries.bytes();
    hvpack::packLauncher(HV_LAUNCHER_PATH, launcher(), hvpack::wrapperTail(params, tail));
  }

  std::string runtimeArchive() {
    hvpack::ArchiveBuilder runtime;
    runtime.tree(scratch_ / "jre");
    if (withPack200_) runtime.pack200("lib/packed.jar", "packed by the runtime's own unpack200");
    return runtime.bytes();
  }

  bool withPack200_;
  bool online_;
  std::string installType_;
  ScratchDir scratch_;
  std::string app_ = uniqueAppName();
  OptFolder master_{"/opt/Halvorin-" + app_};
  TestUser user_;
  UpdaterProgram program_;
};

// Prepares the installer, or skips the test saying why it cannot run here.
#define PREPARE_OR_SKIP(installer)                  \
  do {                                              \
    const std::string why = (installer).prepare();  \
    if (!why.empty()) GTEST_SKIP() << why;          \
    ASSERT_FALSE(::testing::Test::HasFailure());    \
  } while (0)

// The whole road: the elevated prepare-only run installs as root, the relaunch launches.
TEST(ElevationInstall, PermAllInstallerElevatesInstallsUnderOptAndLaunchesAsTheUser) {
  PermAllInstaller installer;
  PREPARE_OR_SKIP(installer);
  const TestUser& user = installer.user();
  const std::string tools = installer.tools(), records = installer.records();

  // pkexec: the setuid-root runner, which runs its command as root in a fresh environment.
  const std::string unusable = installer.useRootRunnerAsPkexec();
  if (!unusable.empty()) GTEST_SKIP() << unusable;

  const std::string result = records + "/updater-result";
  UpdaterResult updater;
  bool reported = false;
  DeadlineOptions options;
  // The elevated run and the relaunch take a few seconds together; a road that hangs
  // fails after this long.
  options.seconds = 30;
  options.afterExit = [&](int status) {
    if (status == 0) reported = waitForUpdaterResult(result, 30000, &updater);
  };
  const DeadlineRun run = installer.run({"x", "y z"}, {}, options);
  const std::string& out = run.output;
  ASSERT_FALSE(run.timedOut) << out;
  EXPECT_EQ(0, run.status) << out;

  // One elevation: the user's run elevates, the elevated run installs as root without
  // launching, the relaunch runs what was installed.
  EXPECT_EQ(1, countLinesStartingWith(out, "[SUDO] Elevation required.")) << out;
  EXPECT_EQ(
      "",
      missingInOrder(
          out, {"[Extractor] Unable to create QV Temp folder - assuming elevation required",
                "[SUDO] Found PKExec", "[SUDO] Elevate command is located at " + tools + "/pkexec",
                "[SUDO] ======      Launching elevated setup    ======",
                "[SUDO] Elevated setup complete",
                "[SUDO] ======      Relaunching post setup      ======",
                "[Extractor] Running without extraction now", "[SUDO] Relaunch complete"}))
      << out;
  EXPECT_EQ(1, countLinesStartingWith(out, "[Extractor] This is an elevated run")) << out;

  const std::string qv = installer.master() + "/" + INSTALLED_QV_FOLDER;
  const std::string jre = installer.master() + "/" + INSTALLED_JRE_FOLDER;
  EXPECT_EQ(0u, ownerOf(qv + "/" + hvpack::LAUNCH_FILE_NAME)) << "installed by the elevated run";
  EXPECT_EQ(0u, ownerOf(jre + "/bin/java"));
  EXPECT_EQ(readFileBytes(installer.program().jarPath), readFileBytes(qv + "/lib/updater.jar"));

  // The updater ran with the user's id and the launcher's own words.
  ASSERT_TRUE(reported) << out;
  EXPECT_EQ(user.uid, ownerOf(result));
  ASSERT_GE(updater.arguments.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{"x", "y z"}),
            std::vector<std::string>(updater.arguments.end() - 2, updater.arguments.end()));
  EXPECT_EQ(1u, readFixtureCalls(records + "/java-calls").size()) << "one launch";

  // The road's picture folder in /tmp is gone.
  const std::string folder = elevationPictureFolder(out);
  ASSERT_NE("", folder) << out;
  EXPECT_FALSE(pathExists(folder)) << folder;
}

// Runs that reach the road and must not elevate: a relaunch (the marker in its
// environment) and a prepare-only run. Each ends with status 1 after a "[SUDO]" line; the
// recording pkexec on PATH is never called and nothing is installed.
struct NoElevationCase {
  const char* name;
  std::vector<std::string> args;
  EnvChanges env;
};

void PrintTo(const NoElevationCase& c, std::ostream* os) { *os << c.name; }

class NoSecondElevation : public ::testing::TestWithParam<NoElevationCase> {};

TEST_P(NoSecondElevation, StopsAtTheRoadWithASudoLine) {
  const NoElevationCase& c = GetParam();
  PermAllInstaller installer;
  PREPARE_OR_SKIP(installer);
  const std::string calls = installer.recordingPkexec();

  // The run ends at the road within a fraction of a second; one that elevates again
  // (and again) fails after this long.
  DeadlineOptions options;
  options.seconds = 20;
  const DeadlineRun run = installer.run(c.args, c.env, options);
  const std::string& out = run.output;
  ASSERT_FALSE(run.timedOut) << out;
  EXPECT_EQ(1, run.status) << out;
  EXPECT_EQ(1, countLinesStartingWith(out, "[Extractor] QV temp is ")) << out;
  const std::vector<std::string> texts = logTexts(out);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(0u, texts.back().rfind("[SUDO] ", 0)) << out;
  EXPECT_FALSE(hasLine(out, "[SUDO] Elevation required.")) << out;
  EXPECT_FALSE(pathExists(calls)) << readFileBytes(calls);
  EXPECT_FALSE(pathExists(installer.master() + "/" + INSTALLED_QV_FOLDER));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoSecondElevation,
    ::testing::Values(
        NoElevationCase{"RelaunchMarkerInTheEnvironment", {"x"}, {{RELAUNCH_MARKER_ENV, "1"}}},
        NoElevationCase{"PrepareOnlyRun", {"x", "HVPREPARE_FOR_LAUNCH_ONLY"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Root starts nothing another user planted ---------------------------------------

bool runAsOtherUser(const PermAllInstaller& installer, const std::string& script) {
  DeadlineOptions options;
  options.prepare = installer.asUser();
  return runWithDeadline("/bin/sh", {"sh", "-c", script}, {}, options).status == 0;
}

// Another local user's updater, version 99, in the open master folder an earlier shared
// layout left: its launch file adds "--planted" to the program's arguments, so the
// updater's result files tell whether it ran, and as whom.
bool plantUpdaterAsOtherUser(const PermAllInstaller& installer, const std::string& master) {
  const std::string stage = installer.records() + "/plant";
  fs::create_directories(stage);
  hvpack::LaunchFile planted = updaterLaunchFile();
  planted.extraArgs = {"--planted"};
  writeFileBytes(stage + "/" + hvpack::LAUNCH_FILE_NAME, planted.bytes());
  fs::copy_file(installer.program().jarPath, stage + "/updater.jar");
  chownTree(stage, installer.user().uid, installer.user().gid);
  const std::string folder = master + "/Halvorin-Halvorin-99-complete";
  const std::string script = "mkdir -p '" + folder + "/lib' && cp '" + stage + "/" +
                             hvpack::LAUNCH_FILE_NAME + "' '" + folder + "/' && cp '" + stage +
                             "/updater.jar' '" + folder + "/lib/'";
  return runAsOtherUser(installer, script) &&
         ownerOf(folder + "/lib/updater.jar") == installer.user().uid;
}

// "" when the planted updater left no result as root, else what it left.
std::string plantedRunAsRoot(const std::string& resultFile) {
  if (!pathExists(resultFile) || ownerOf(resultFile) != 0) return "";
  const std::string bytes = readFileBytes(resultFile);
  return bytes.find("--planted") == std::string::npos ? "" : resultFile + ": " + bytes;
}

struct PlantedCase {
  const char* name;
  bool online;  // the compatibility test of a system runtime, else the launch
  // Not null: the other user also writes the JreNameOverride file with this name.
  const char* jreNameOverride = nullptr;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class RootRunOfSharedInstall : public ::testing::TestWithParam<PlantedCase> {};

// Root starts a "perm_all" installer over an open install where another user put an
// updater of a higher version: it installs, opens the shared layout and ends with status
// 0 without launching, and neither the launch nor the compatibility test of a system
// runtime runs the planted updater as root.
TEST_P(RootRunOfSharedInstall, StartsNothingAnotherUserPlanted) {
  const PlantedCase& c = GetParam();
  PermAllInstaller installer(false, c.online);
  PREPARE_OR_SKIP(installer);
  const std::string master = installer.master();
  fs::create_directories(master);
  chmod(master.c_str(), 0777);
  ASSERT_TRUE(plantUpdaterAsOtherUser(installer, master));
  if (c.jreNameOverride != nullptr) {
    ASSERT_TRUE(runAsOtherUser(installer, "mkdir -p '" + master + "/HVApps' && printf '%s' '" +
                                              c.jreNameOverride + "' > '" + master +
                                              "/HVApps/JreNameOverride'"));
  }

  const std::string records = installer.records();
  EnvChanges env = {{UPDATER_COMPAT_RESULT_ENV, records + "/compat-result"}};
  if (c.online) {
    // A system runtime on PATH that passes every check.
    SystemRuntimeOnPath sys;
    ASSERT_TRUE(addSystemRuntime(records, "jdk", {.versionAnswer = JAVA17_VERSION_ANSWER}, &sys));
    env.push_back({"PATH", sys.pathDir + ":/usr/sbin:/usr/bin:/sbin:/bin"});
  }
  DeadlineOptions options;
  options.seconds = 60;
  // A launch leaves the updater starting in the run's group: its report is waited for
  // before the group ends. The launcher writes a launch-properties file before it, as
  // before the compatibility test (which it waits for).
  options.afterExit = [&](int) {
    int written = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(master, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind("HVLaunchProperties-", 0) == 0) ++written;
    }
    UpdaterResult ignored;
    if (written > (c.online ? 1 : 0)) waitForUpdaterResult(records + "/updater-result", 30000, &ignored);
  };
  const DeadlineRun run = installer.runAsRoot(env, options);
  const std::string& out = run.output;
  ASSERT_FALSE(run.timedOut) << out;
  EXPECT_EQ(0, run.status) << out;
  EXPECT_EQ("", plantedRunAsRoot(records + "/updater-result")) << out;
  EXPECT_EQ("", plantedRunAsRoot(records + "/compat-result")) << out;
  EXPECT_FALSE(pathExists(records + "/updater-result")) << "launched as root\n" << out;
  EXPECT_EQ(1, countLinesStartingWith(
                   out, "[Extractor] This install is shared by every user: it is not started as root"))
      << out;
  const std::vector<std::string> texts = logTexts(out);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ("[Extractor] This install is shared by every user: it is not started as root",
            texts.back());
  if (c.jreNameOverride != nullptr) {
    EXPECT_EQ(1, countLinesStartingWith(out, std::string("[JREOverride] Ignoring JRE name ") +
                                                 c.jreNameOverride))
        << out;
    EXPECT_TRUE(pathExists(master + "/" + INSTALLED_JRE_FOLDER)) << out;
    EXPECT_TRUE(pathExists(master + "/" + INSTALLED_QV_FOLDER + "/" + hvpack::LAUNCH_FILE_NAME));
  }
  if (c.online) {
    EXPECT_TRUE(hasLine(out, "[JRESearch] JRE is valid, copying...")) << out;
    EXPECT_TRUE(pathExists(records + "/compat-result")) << "the test ran this run's updater";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RootRunOfSharedInstall,
                         ::testing::Values(PlantedCase{"Launch", false},
                                           PlantedCase{"SystemRuntimeCompatibilityTest", true},
                                           // The runtime would go into the updater's
                                           // name, version 17 above the updater's 12.
                                           PlantedCase{"JreNameOverrideNamingTheUpdater", false,
                                                       "Halvorin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Taken temporary names --------------------------------------------------------------

constexpr uid_t NAME_TAKER_UID = 48103;

// As another user, makes every temporary folder name a run could try in the `seconds`
// seconds from `from` (epoch seconds) if the name were formed from the folder's entry
// count: for each second the counts around the entry count the folder will have then,
// and the 10,000 after it. false when a name could not be made.
bool takeTempNamesAsOtherUser(const std::string& master, long from, int seconds) {
  constexpr long BELOW = 50, ABOVE = 10050;  // the run's count lands within [c-50, c+50]
  const long now = from;
  const long planted = seconds * (BELOW + ABOVE + 1);
  const long first = static_cast<long>(folderNames(master).size()) + 2 + planted - BELOW;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(ELEVATE_USER_GID) != 0 || setuid(NAME_TAKER_UID) != 0) _exit(2);
    for (long s = now; s < now + seconds; ++s) {
      for (long count = first; count <= first + BELOW + ABOVE; ++count) {
        const std::string name = master + "/HalvorinTemp-" + std::to_string(s) + "-" +
                                 std::to_string(count) + "-app";
        const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) _exit(3);
        close(fd);
      }
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct TakenNamesCase {
  const char* name;
  bool asRoot;  // root starts the installer, else the user, who may write the master
};

void PrintTo(const TakenNamesCase& c, std::ostream* os) { *os << c.name; }

class TakenTempNames : public ::testing::TestWithParam<TakenNamesCase> {};

// In an open shared install another user has made, ahead of the run, every name a run
// would pick for its temporary folders were the names counted: the run installs all the
// same, never asking for root.
TEST_P(TakenTempNames, DoNotStopTheInstall) {
  const TakenNamesCase& c = GetParam();
  PermAllInstaller installer;
  PREPARE_OR_SKIP(installer);
  const std::string calls = installer.recordingPkexec();
  const std::string master = installer.master();
  for (const std::string& folder : {master, master + "/logs", master + "/HVAppsSharedConfig"}) {
    fs::create_directories(folder);
    chmod(folder.c_str(), 0777);
  }
  // The names are made for a window that opens once they are all there, however slowly a
  // loaded machine makes them; the run starts as it opens and names its folders within it.
  // Its start-up lists the master folder (every name planted) more than once: the window
  // leaves that room under a heavy load, and the lead room to make the names.
  constexpr long LEAD_SECONDS = 30;
  constexpr int WINDOW_SECONDS = 16;
  const long from = static_cast<long>(time(nullptr)) + LEAD_SECONDS;
  ASSERT_TRUE(takeTempNamesAsOtherUser(master, from, WINDOW_SECONDS));
  ASSERT_LT(static_cast<long>(time(nullptr)), from) << "the names took longer than the lead";
  while (static_cast<long>(time(nullptr)) < from) usleep(50000);

  DeadlineOptions options;
  options.seconds = 30;
  const DeadlineRun run = c.asRoot ? installer.runAsRoot({}, options) : installer.run({"x"}, {}, options);
  const std::string& out = run.output;
  ASSERT_FALSE(run.timedOut) << out;
  EXPECT_EQ(0, run.status) << out;
  EXPECT_EQ(0, countLinesStartingWith(out, "[Extractor] Cannot create folder ")) << out;
  EXPECT_TRUE(pathExists(master + "/" + INSTALLED_QV_FOLDER + "/" + hvpack::LAUNCH_FILE_NAME)) << out;
  EXPECT_TRUE(pathExists(master + "/" + INSTALLED_JRE_FOLDER + "/bin/java")) << out;
  EXPECT_FALSE(hasLine(out, "[SUDO] Elevation required.")) << out;
  EXPECT_FALSE(pathExists(calls)) << readFileBytes(calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakenTempNames,
                         ::testing::Values(TakenNamesCase{"UsersRun", false},
                                           TakenNamesCase{"RootsRun", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A shared install while root works in it ----------------------------------------

// The tree's folders, top first; links are not followed.
std::vector<std::string> foldersIn(const std::string& top) {
  std::vector<std::string> folders = {top};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  return folders;
}

// The attack of another local user: a file planted in every folder, and the runtime's
// java swapped for one of theirs. The output names each step that worked ("" when none).
std::string attackAsUser(const TestUser& user, const std::vector<std::string>& folders,
                         const std::string& java) {
  const std::string script =
      "for d in \"$@\"; do { true > \"$d/hv-planted\"; } 2>/dev/null && echo \"planted in $d\"; done\n"
      "mv -f '" + java + "' '" + java + ".theirs' 2>/dev/null && echo 'swapped " + java + "'\n";
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), folders.begin(), folders.end());
  DeadlineOptions options;
  options.prepare = [&user] {
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
  };
  return runWithDeadline("/bin/sh", argv, {}, options).output;
}

// A "perm_all" install made by root: the elevated prepare-only run of a user's installer,
// or root starting the installer itself over an install left open by an earlier one.
struct RootRunCase {
  const char* name;
  bool rootStartsIt;
};

void PrintTo(const RootRunCase& c, std::ostream* os) { *os << c.name; }

class SharedInstallByRoot : public ::testing::TestWithParam<RootRunCase> {};

// While root works (held in the runtime's unpack200) no folder it made is open to other
// users and the throwaway user can neither plant a file in one nor swap the java root
// runs; at its end the install has the shared layout, and what was there before keeps
// its modes.
TEST_P(SharedInstallByRoot, WorksClosedToOthersThenOpensTheSharedLayout) {
  const RootRunCase& c = GetParam();
  PermAllInstaller installer(true);
  std::string why = installer.prepare();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(::testing::Test::HasFailure());
  if (!c.rootStartsIt) {
    why = installer.useRootRunnerAsPkexec();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const std::string master = installer.master();
  const std::string oldQv = master + "/Halvorin-Halvorin-11-complete";
  if (c.rootStartsIt) {
    // The shared layout of an earlier install, with one folder its updater closed.
    fs::create_directories(oldQv + "/lib");
    fs::create_directories(master + "/logs");
    fs::create_directories(master + "/HVApps");
    writeFileBytes(oldQv + "/old.txt", "old");
    for (const std::string& folder : {master, master + "/logs", oldQv, oldQv + "/lib"}) {
      chmod(folder.c_str(), 0777);
    }
    chmod((oldQv + "/old.txt").c_str(), 0666);
    chmod((master + "/HVApps").c_str(), 0755);
  }
  const std::string hold = installer.records() + "/unpack200-hold";
  const std::string calls = installer.records() + "/unpack200-calls";
  writeFileBytes(hold, "");
  const EnvChanges env = {{FIXTURE_UNPACK200_HOLD_ENV, hold}, {FIXTURE_UNPACK200_CALLS_ENV, calls}};

  std::atomic<bool> ended{false};
  bool held = false;
  std::vector<std::string> openFolders;
  std::string attack, unpackProgram;
  std::thread watcher([&] {
    while (!ended.load() && !held) {
      held = !readFixtureCalls(calls).empty();
      if (!held) usleep(20000);
    }
    if (held) {
      const std::vector<std::string> folders = foldersIn(master);
      for (const std::string& folder : folders) {
        if ((modeOf(folder) & 0022) != 0) openFolders.push_back(folder);
      }
      const std::vector<std::string> call = readFixtureCalls(calls).front();
      unpackProgram = call.front();
      const fs::path runtime = fs::path(unpackProgram).parent_path().parent_path();
      attack = attackAsUser(installer.user(), folders, runtime / "bin/java");
    }
    remove(hold.c_str());
  });
  DeadlineOptions options;
  // The run takes a few seconds; one whose pipeline hangs fails after this long.
  options.seconds = 40;
  const DeadlineRun run =
      c.rootStartsIt ? installer.runAsRoot(env, options) : installer.run({}, env, options);
  ended = true;
  watcher.join();
  const std::string& out = run.output;
  ASSERT_FALSE(run.timedOut) << out;
  EXPECT_EQ(0, run.status) << out;
  ASSERT_TRUE(held) << "unpack200 never ran\n" << out;

  // What root makes is closed to others while it works; what an earlier install left open
  // root neither closes nor uses.
  std::vector<std::string> leftOpen;
  if (c.rootStartsIt) leftOpen = {master + "/logs", oldQv, oldQv + "/lib"};
  std::sort(openFolders.begin(), openFolders.end());
  std::sort(leftOpen.begin(), leftOpen.end());
  EXPECT_EQ(leftOpen, openFolders) << "open to others while root works";
  std::string plantedInLeftOpen;
  for (const std::string& folder : foldersIn(master)) {
    if (std::find(leftOpen.begin(), leftOpen.end(), folder) != leftOpen.end()) {
      plantedInLeftOpen += "planted in " + folder + "\n";
    }
  }
  EXPECT_EQ(plantedInLeftOpen, attack);
  EXPECT_EQ(0u, unpackProgram.rfind(master + "/HalvorinTemp-", 0)) << unpackProgram;
  EXPECT_EQ(c.rootStartsIt ? 1 : 0,
            countLinesStartingWith(
                out, "[ChMod] Closing " + master + " to other users while this run works"))
      << out;
  EXPECT_EQ(1, countLinesStartingWith(
                   out, "[ChMod] Opening " + master + " to all users as the shared layout has it"))
      << out;

  // The shared layout: every folder and the programs open to all, as found before.
  const std::string qv = master + "/" + INSTALLED_QV_FOLDER;
  const std::string jre = master + "/" + INSTALLED_JRE_FOLDER;
  EXPECT_EQ(readFileBytes(jre + "/lib/packed.jar"), "packed by the runtime's own unpack200");
  for (const std::string& folder : foldersIn(master)) {
    const bool closedBefore = folder == master + "/HVApps";
    EXPECT_EQ(closedBefore ? 0755u : 0777u, modeOf(folder)) << folder;
  }
  EXPECT_EQ(0777u, modeOf(qv + "/lzma64"));
  EXPECT_EQ(0777u, modeOf(jre + "/bin/unpack200"));
  EXPECT_EQ(0755u, modeOf(jre + "/bin/java"));
  EXPECT_EQ(0644u, modeOf(qv + "/" + hvpack::LAUNCH_FILE_NAME));
  if (c.rootStartsIt) {
    EXPECT_EQ(0666u, modeOf(oldQv + "/old.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedInstallByRoot,
                         ::testing::Values(RootRunCase{"ElevatedPrepareOnlyRun", false},
                                           RootRunCase{"RootStartsTheInstaller", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shared install by an ordinary user who may write the master: no root, no elevation,
// and the layout as a user's run has it: the runtime's bin folder open to all like the
// runtime's other folders.
TEST(SharedInstallByUser, RuntimeBinGetsTheLayoutsFolderMode) {
  PermAllInstaller installer;
  PREPARE_OR_SKIP(installer);
  const std::string master = installer.master();
  for (const std::string& folder : {master, master + "/logs", master + "/HVAppsSharedConfig"}) {
    fs::create_directories(folder);
    chmod(folder.c_str(), 0777);
  }
  DeadlineOptions options;
  // The install and the launch take a few seconds; a road that hangs fails after this.
  options.seconds = 30;
  const DeadlineRun run = installer.run({}, {}, options);
  const std::string& out = run.output;
  ASSERT_FALSE(run.timedOut) << out;
  EXPECT_EQ(0, run.status) << out;
  EXPECT_FALSE(hasLine(out, "[SUDO] Elevation required.")) << out;
  // Neither closed nor reopened: those belong to a run as root.
  EXPECT_EQ(0, countLinesStartingWith(out, "[ChMod] Closing ")) << out;
  EXPECT_EQ(0, countLinesStartingWith(out, "[ChMod] Opening ")) << out;

  const std::string jre = master + "/" + INSTALLED_JRE_FOLDER;
  EXPECT_EQ(installer.user().uid, ownerOf(jre + "/bin"));
  EXPECT_EQ(0777u, modeOf(jre + "/bin"));
  EXPECT_EQ(0777u, modeOf(jre + "/lib"));
  EXPECT_EQ(0777u, modeOf(jre));
}

// ---- The modes an install ends with ---------------------------------------------------

// Every entry below top (links not followed) as "<relative path> <mode>[ <owner>]", in
// order; the owner is named when it is not root. Names that hold the time (log files,
// launch properties) are shown by their kind alone.
std::vector<std::string> modesBelow(const std::string& top) {
  char topMode[16];
  snprintf(topMode, sizeof topMode, ". %04o", static_cast<unsigned>(modeOf(top)));
  std::vector<std::string> lines = {std::string(topMode) + (ownerOf(top) != 0 ? " user" : "")};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string relative = it->path().lexically_relative(top).string();
    const std::string name = it->path().filename().string();
    if (name.rfind("HVLaunchProperties-", 0) == 0) {
      relative = it->path().parent_path().lexically_relative(top).string() + "/<launch properties>";
    } else if (relative.rfind("logs/", 0) == 0) {
      relative = "logs/<log file>";
    }
    char mode[16];
    snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(modeOf(it->path())));
    std::string line = relative + mode;
    if (ownerOf(it->path()) != 0) line += " user";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// The Quorvane folder of a version and the runtime as a run as root leaves them in a
// shared install: every folder and the programs others may run or replace open to all.
std::vector<std::string> sharedQuorvane(const std::string& version) {
  const std::string qv = "Halvorin-Halvorin-" + version + "-complete";
  return {qv + " 0777",         qv + "/HalvorinLaunch 0644", qv + "/lib 0777",
          qv + "/lib/updater.jar 0644", qv + "/lzma64 0777", qv + "/nativesplash.png 0644"};
}

const std::vector<std::string> SHARED_RUNTIME = {
    "Halvorin-jre17-17-complete 0777",
    "Halvorin-jre17-17-complete/bin 0777",
    "Halvorin-jre17-17-complete/bin/java 0755",
    "Halvorin-jre17-17-complete/bin/unpack200 0777",
    "Halvorin-jre17-17-complete/lib 0777",
    "Halvorin-jre17-17-complete/lib/rt.jar 0644",
    "Halvorin-jre17-17-complete/lib/security 0777",
    "Halvorin-jre17-17-complete/lib/security/cacerts 0644",
    "Halvorin-jre17-17-complete/lib/server 0777",
    "Halvorin-jre17-17-complete/lib/server/classes.jsa 0444",
};

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

const std::vector<std::string> FRESH_SHARED = joined({
    {". 0777", "HVAppsSharedConfig 0777", "logs 0777", "logs/<log file> 0644"},
    sharedQuorvane("12"),
    SHARED_RUNTIME,
});

const std::vector<std::string> UPDATED_SHARED = joined({
    FRESH_SHARED,
    sharedQuorvane("13"),
});

// A user's own install: closed to others, every entry the user's; the launch wrote its
// properties and the runtime's copy of java named after the program.
const std::vector<std::string> PER_USER = joined({{
    ". 0755 user",
    "HVAppsSharedConfig 0755 user",
    "Halvorin-Halvorin-12-complete 0755 user",
    "Halvorin-Halvorin-12-complete/<launch properties> 0644 user",
    "Halvorin-Halvorin-12-complete/HalvorinLaunch 0644 user",
    "Halvorin-Halvorin-12-complete/lib 0755 user",
    "Halvorin-Halvorin-12-complete/lib/updater.jar 0644 user",
    "Halvorin-Halvorin-12-complete/lzma64 0755 user",
    "Halvorin-Halvorin-12-complete/nativesplash.png 0644 user",
    "Halvorin-jre17-17-complete 0755 user",
    "Halvorin-jre17-17-complete/bin 0755 user",
    "Halvorin-jre17-17-complete/bin/RunRoadUpdater 0755 user",
    "Halvorin-jre17-17-complete/bin/java 0755 user",
    "Halvorin-jre17-17-complete/bin/unpack200 0755 user",
    "Halvorin-jre17-17-complete/lib 0755 user",
    "Halvorin-jre17-17-complete/lib/rt.jar 0644 user",
    "Halvorin-jre17-17-complete/lib/security 0755 user",
    "Halvorin-jre17-17-complete/lib/security/cacerts 0644 user",
    "Halvorin-jre17-17-complete/lib/server 0755 user",
    "Halvorin-jre17-17-complete/lib/server/classes.jsa 0444 user",
    "logs 0755 user",
    "logs/<log file> 0644 user",
}});

struct ModesCase {
  const char* name;
  const char* installType;
  bool update;  // root runs the installer, then a newer one over what it installed
  const std::vector<std::string>* modes;
};

void PrintTo(const ModesCase& c, std::ostream* os) { *os << c.name; }

class InstallModes : public ::testing::TestWithParam<ModesCase> {};

TEST_P(InstallModes, TreeEndsWithTheLayoutsModes) {
  const ModesCase& c = GetParam();
  PermAllInstaller installer(false, false, c.installType);
  PREPARE_OR_SKIP(installer);
  const bool shared = std::string(c.installType) == "perm_all";
  DeadlineOptions options;
  // An install takes a few seconds; one that hangs fails after this long.
  options.seconds = 40;
  const auto install = [&] {
    const DeadlineRun run = shared ? installer.runAsRoot({}, options) : installer.run({}, {}, options);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(0, run.status) << run.output;
  };
  install();
  if (c.update) {
    installer.repack("13");
    install();
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(*c.modes, modesBelow(installer.master()));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallModes,
                         ::testing::Values(ModesCase{"FreshSharedInstallByRoot", "perm_all", false,
                                                     &FRESH_SHARED},
                                           ModesCase{"UpdateOfASharedInstallByRoot", "perm_all",
                                                     true, &UPDATED_SHARED},
                                           ModesCase{"PerUserInstall", "perm_user", false,
                                                     &PER_USER}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Another user at work while root runs over a shared install ----------------------

// Throwaway users of their own (uid = gid) for the attacks below.
constexpr uid_t SWAPPER_UID = 48101;
constexpr uid_t RECYCLER_UID = 48102;

bool becomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Runs body in a forked child as uid; true when it returned true within 60 s.
bool asUser(uid_t uid, const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    _exit(becomeUser(uid) && body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Another user's loop in a forked child, ended when the object goes (or by its own
// deadline, so a test that fails midway leaves nothing running).
class BackgroundUser {
 public:
  BackgroundUser(uid_t uid, const std::function<void()>& loop) {
    pid_ = fork();
    if (pid_ == 0) {
      alarm(300);
      if (becomeUser(uid)) loop();
      _exit(0);
    }
  }
  ~BackgroundUser() { stop(); }
  bool started() const { return pid_ > 0; }
  // Waits up to seconds for the loop to end by itself; false when it had to be killed.
  bool finish(int seconds) {
    for (int waited = 0; pid_ > 0 && waited < seconds * 100; ++waited) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      usleep(10000);
    }
    stop();
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// modesBelow without the lines of one folder of the other user's.
std::vector<std::string> modesBesides(const std::string& top, const std::string& theirs) {
  std::vector<std::string> lines = modesBelow(top);
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.rfind(theirs, 0) == 0; }),
              lines.end());
  return lines;
}

// Installs as root; false (with the output failed) when the run did not end with 0.
bool installAsRoot(const PermAllInstaller& installer) {
  DeadlineOptions options;
  // An install takes a few seconds, a run of what is installed a fraction of one.
  options.seconds = 40;
  const DeadlineRun run = installer.runAsRoot({}, options);
  EXPECT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  return !run.timedOut && run.status == 0;
}

// Another user keeps swapping files of its own, setuid and open to all, with hard links
// to root's lzma64 (open to all in the shared layout) from many threads while root runs
// the installer over the install again and again: a run changes the mode of nothing it
// did not make, so neither lzma64 nor the other user's files change mode.
TEST(SharedInstallUnderAttack, HardLinksSwappedInWhileRootRunsGetNoMode) {
  PermAllInstaller installer;
  PREPARE_OR_SKIP(installer);
  ASSERT_TRUE(installAsRoot(installer));
  const std::string master = installer.master();
  const std::string lzma = master + "/" + INSTALLED_QV_FOLDER + "/lzma64";
  ASSERT_EQ(0777u, modeOf(lzma));
  const std::string swaps = master + "/swaps";
  constexpr int PAIRS = 32;
  const auto own = [&](int i) { return swaps + "/own-" + std::to_string(i); };
  const auto linked = [&](int i) { return swaps + "/root-" + std::to_string(i); };
  ASSERT_TRUE(asUser(SWAPPER_UID, [&] {
    bool made = mkdir(swaps.c_str(), 0777) == 0 && chmod(swaps.c_str(), 0777) == 0;
    for (int i = 0; made && i < PAIRS; ++i) {
      writeFileBytes(own(i), "#!/bin/sh\nid -u\n");
      made = chmod(own(i).c_str(), 04777) == 0 && link(lzma.c_str(), linked(i).c_str()) == 0;
    }
    return made;
  }));
  const std::vector<std::string> before = modesBesides(master, "swaps");

  constexpr int ROOT_RUNS = 20;
  int runs = 0;
  {
    BackgroundUser swapper(SWAPPER_UID, [&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < PAIRS; ++i) {
        threads.emplace_back([&, i] {
          for (;;) renameat2(AT_FDCWD, own(i).c_str(), AT_FDCWD, linked(i).c_str(), RENAME_EXCHANGE);
        });
      }
      for (std::thread& thread : threads) thread.join();
    });
    ASSERT_TRUE(swapper.started());
    // Once lzma64 is setuid the attack has won: more runs would show nothing new.
    for (; runs < ROOT_RUNS && (modeOf(lzma) & 07000) == 0; ++runs) {
      ASSERT_TRUE(installAsRoot(installer)) << "run " << runs;
    }
  }
  EXPECT_EQ(ROOT_RUNS, runs) << "lzma64 is " << std::oct << modeOf(lzma);
  EXPECT_EQ(0777u, modeOf(lzma));
  EXPECT_EQ(before, modesBesides(master, "swaps"));
  for (int i = 0; i < PAIRS; ++i) {
    for (const std::string& path : {own(i), linked(i)}) {
      EXPECT_EQ(ownerOf(path) == 0 ? 0777u : 04777u, modeOf(path)) << path;
    }
  }
}

// Another user makes many files of its own, setuid and open to all, and removes them
// once root's run has looked at them, so that the files root extracts next take their
// inode numbers: none of root's files ends with a mode the run saw on another's file.
TEST(SharedInstallUnderAttack, InodeNumbersFreedDuringAnUpdateGiveNoMode) {
  PermAllInstaller installer;
  PREPARE_OR_SKIP(installer);
  ASSERT_TRUE(installAsRoot(installer));
  const std::string master = installer.master();
  const std::string many = master + "/many";
  constexpr int FILES = 3000;
  const auto file = [&](int i) { return many + "/f" + std::to_string(i); };
  ASSERT_TRUE(asUser(RECYCLER_UID, [&] {
    bool made = mkdir(many.c_str(), 0777) == 0 && chmod(many.c_str(), 0777) == 0;
    for (int i = 0; made && i < FILES; ++i) {
      const int fd = open(file(i).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      made = fd >= 0 && fchmod(fd, 04777) == 0;
      if (fd >= 0) close(fd);
    }
    return made;
  }));
  installer.repack("13");

  // Each file goes as soon as root has changed its mode (it has looked at it then), all
  // that are left at the latest when root starts to extract.
  BackgroundUser recycler(RECYCLER_UID, [&] {
    std::vector<bool> gone(FILES, false);
    for (int left = FILES; left > 0;) {
      bool extracting = false;
      for (const std::string& name : folderNames(master)) {
        extracting = extracting || name.rfind("HalvorinTemp-", 0) == 0;
      }
      for (int i = 0; i < FILES; ++i) {
        if (gone[i] || (!extracting && modeOf(file(i)) == 04777)) continue;
        unlink(file(i).c_str());
        gone[i] = true;
        --left;
      }
    }
  });
  ASSERT_TRUE(recycler.started());
  ASSERT_TRUE(installAsRoot(installer));
  EXPECT_TRUE(recycler.finish(10));
  EXPECT_EQ(UPDATED_SHARED, modesBesides(master, "many"));
  EXPECT_EQ(0777u, modeOf(many)) << "the other user's folder";
}

constexpr uid_t SWAPPING_UID = 48106;

struct SwapCase {
  const char* name;
  bool atBin;   // the runtime's bin before the java copy, else every temporary folder
  bool link;    // a link to a folder of theirs outside the install, else a folder of theirs
  int status;   // of the user's run
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedInFolders : public ::testing::TestWithParam<SwapCase> {};

// In a shared install opened to all by an earlier run, another user exchanges the user's
// folders as they appear for a link to a folder of theirs outside the install, or for a
// folder of their own: the run writes nothing outside the install, and nothing into a
// folder of theirs in place of one it made.
TEST_P(SwappedInFolders, ReceiveNothingOfTheRun) {
  const SwapCase& c = GetParam();
  PermAllInstaller installer;
  PREPARE_OR_SKIP(installer);
  const std::string master = installer.master();
  if (c.atBin) {
    ASSERT_TRUE(installAsRoot(installer));
  } else {
    for (const std::string& folder : {master, master + "/logs", master + "/HVAppsSharedConfig"}) {
      fs::create_directories(folder);
      chmod(folder.c_str(), 0777);
    }
  }
  const std::string outside = installer.records() + "/theirs";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0777));
  ASSERT_EQ(0, chmod(outside.c_str(), 0777));
  ASSERT_EQ(0, chown(outside.c_str(), SWAPPING_UID, SWAPPING_UID));
  const std::string jre = master + "/" + INSTALLED_JRE_FOLDER;
  const std::string bin = jre + "/bin";
  // At bin another user's folder holds a java of theirs: a copy taken from it would be
  // written beside it.
  const std::vector<std::string> theirs = c.atBin ? std::vector<std::string>{"java"}
                                                  : std::vector<std::string>{};
  if (c.atBin) {
    writeFileBytes(outside + "/java", "#!/bin/sh\n");
    ASSERT_EQ(0, chown((outside + "/java").c_str(), SWAPPING_UID, SWAPPING_UID));
  }
  // As the other user: what stands in a folder's place is made beside it, then the two
  // are exchanged at once, the user's folder keeping the other name.
  const auto swapIn = [&](const std::string& path) {
    static int moved = 0;
    const std::string aside = fs::path(path).parent_path() / ("aside-" + std::to_string(moved++));
    if (c.link) {
      symlink(outside.c_str(), aside.c_str());
    } else if (mkdir(aside.c_str(), 0777) == 0) {
      chmod(aside.c_str(), 0777);
      if (c.atBin) writeFileBytes(aside + "/java", "#!/bin/sh\n");
    }
    renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  };
  {
    BackgroundUser swapper(SWAPPING_UID, [&] {
      std::set<std::string> seen;
      for (;;) {
        if (c.atBin) {
          struct stat st;
          if (lstat(bin.c_str(), &st) == 0 && st.st_uid == 0) swapIn(bin);
        } else {
          for (const std::string& name : folderNames(master)) {
            if (name.rfind("HalvorinTemp-", 0) == 0 && seen.insert(name).second) swapIn(master + "/" + name);
          }
        }
      }
    });
    ASSERT_TRUE(swapper.started());
    usleep(100000);
    DeadlineOptions options;
    options.seconds = 40;
    const DeadlineRun run = installer.run({}, {}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(c.status, run.status) << run.output;
    if (!c.atBin) {
      // The folder at a complete name is not the one it filled (the updater's, or the
      // runtime's when the first swap came late): the run ends there.
      EXPECT_EQ(1, countLinesStartingWith(run.output, "[Rename] [FAIL] '" + master + "/Halvorin-"))
          << run.output;
      EXPECT_NE(std::string::npos,
                run.output.find("' is not the folder this run filled, cannot continue"))
          << run.output;
    }
  }
  EXPECT_TRUE(pathExists((c.atBin ? jre : master) + "/aside-0")) << "nothing was swapped";
  // Nothing of the run's in the folder outside, nor in a folder of theirs in the install.
  EXPECT_EQ(theirs, folderNames(outside));
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(master, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ownerOf(it->path()) != SWAPPING_UID || !fs::is_directory(it->symlink_status())) continue;
    EXPECT_EQ(theirs, folderNames(it->path())) << it->path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedInFolders,
                         ::testing::Values(SwapCase{"LinkAtTheTemporaryFolders", false, true, 1},
                                           SwapCase{"TheirFolderAtTheTemporaryFolders", false, false, 1},
                                           // A folder of theirs at bin is inside the install:
                                           // what reaches it there is the shared layout's.
                                           SwapCase{"LinkAtBinBeforeTheJavaCopy", true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Another user's master at the master's name ----------------------------------------

constexpr uid_t PROGRAM_PLANTER_UID = 48601;

struct PlantedProgramCase {
  const char* name;
  const char* program;  // where the run's own program stands in its temporary folder
  bool withPack200;     // the runtime carries a pack200 entry
};

void PrintTo(const PlantedProgramCase& c, std::ostream* os) { *os << c.name; }

class ProgramsOfTheRun : public ::testing::TestWithParam<PlantedProgramCase> {};

// Root installs a "perm_all" installer over an open master while the folder holding it
// is open to everyone too (a scratch folder bound over /opt for root's run alone). Once
// root holds the runtime's temporary folder, another user puts a master of theirs at the master's
// name (a rename within one folder needs no right on the folder moved), with a folder of
// theirs at the temporary folder's name holding a program of theirs where the run's own
// stands: root neither runs nor changes the mode of their program, nothing of the run
// lands in their master, and the run ends at the runtime's rename.
TEST_P(ProgramsOfTheRun, AreNeverAnotherUsersAtTheirName) {
  const PlantedProgramCase& c = GetParam();
  PermAllInstaller installer(c.withPack200);
  PREPARE_OR_SKIP(installer);
  const std::string shared = installer.records() + "/opt";
  const std::string master = shared + "/" + fs::path(installer.master()).filename().string();
  for (const std::string& folder : {shared, master, master + "/logs", master + "/HVAppsSharedConfig"}) {
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    ASSERT_EQ(0, chmod(folder.c_str(), 0777));
  }
  const std::string marker = installer.records() + "/planted-program-ran";
  const std::string theirs = shared + "/theirs";
  ASSERT_TRUE(asUser(PROGRAM_PLANTER_UID, [&] {
    const std::string program = theirs + "/staged/" + c.program;
    for (const std::string& folder : {theirs, theirs + "/staged", theirs + "/staged/bin"}) {
      if (mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0) return false;
    }
    writeFileBytes(program, "#!/bin/sh\nid -u > '" + marker + "'\n");
    return chmod(program.c_str(), 0750) == 0;
  }));
  // The other user's own notes: watching, then the name swapped.
  const std::string notes = installer.records() + "/planter";
  ASSERT_EQ(0, mkdir(notes.c_str(), 0755));
  ASSERT_EQ(0, chown(notes.c_str(), PROGRAM_PLANTER_UID, PROGRAM_PLANTER_UID));
  const std::string swapped = notes + "/swapped";
  {
    BackgroundUser planter(PROGRAM_PLANTER_UID, [&] {
      const int events = inotify_init1(IN_CLOEXEC);
      if (events < 0 || inotify_add_watch(events, master.c_str(), IN_CREATE) < 0) return;
      writeFileBytes(notes + "/watching", "");
      alignas(struct inotify_event) char buffer[4096];
      for (;;) {
        const ssize_t got = read(events, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
          const std::string name = event->len > 0 ? event->name : "";
          // The Quorvane's folder comes first: the temporary folder that appears once
          // it has its complete name is the runtime's.
          if (name.rfind("HalvorinTemp-", 0) != 0 ||
              !pathExists(master + "/" + INSTALLED_QV_FOLDER)) {
            continue;
          }
          // Root holds its folder by the time it makes a folder in it (the link count
          // grows): only then do the masters change places.
          struct stat st;
          while (lstat((master + "/" + name).c_str(), &st) == 0 && st.st_nlink <= 2) {
          }
          if (rename((theirs + "/staged").c_str(), (theirs + "/" + name).c_str()) == 0 &&
              renameat2(AT_FDCWD, theirs.c_str(), AT_FDCWD, master.c_str(), RENAME_EXCHANGE) == 0) {
            writeFileBytes(swapped, name);
          }
          return;
        }
      }
    });
    ASSERT_TRUE(planter.started());
    for (int waited = 0; !pathExists(notes + "/watching") && waited < 500; ++waited) usleep(10000);
    DeadlineOptions options;
    options.seconds = 40;
    options.prepare = [&] {
      return unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(shared.c_str(), "/opt", nullptr, MS_BIND, nullptr) == 0;
    };
    const DeadlineRun run = installer.runAsRoot({}, options);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_FALSE(pathExists(marker)) << "root ran their " << c.program << "\n" << run.output;
    ASSERT_TRUE(pathExists(swapped)) << "nothing was swapped\n" << run.output;
    EXPECT_EQ(0750u, modeOf(master + "/" + INSTALLED_JRE_FOLDER + "/" + c.program)) << run.output;
    // The runtime's complete name holds their folder: the run ends there.
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_EQ(1, countLinesStartingWith(run.output, "[Rename] [FAIL] '" + installer.master() +
                                                        "/" + INSTALLED_JRE_FOLDER + "' is not"))
        << run.output;
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(master, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    EXPECT_EQ(PROGRAM_PLANTER_UID, ownerOf(it->path())) << it->path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramsOfTheRun,
                         ::testing::Values(PlantedProgramCase{"ClassDataDump", "bin/java", false},
                                           PlantedProgramCase{"Unpack200", "bin/unpack200", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
