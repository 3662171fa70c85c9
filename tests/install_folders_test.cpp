/*
 * Tests the install-folder helpers: the base install folder chosen from the install type and the
 * running user's password entry, the name and version fields read out of dash-separated folder
 * names, and PickFolder's choice of the highest version in a folder. It also tests building the
 * complete, temp and launch-properties paths into buffers of PATH_BUFFER_SIZE. Base-folder cases
 * run in a child as a throwaway user, against a password file written into the scratch folder.
 * Name buffers are exactly sized heap blocks filled with 'Z', so an overrun trips the sanitizer
 * and an untouched or emptied buffer is visible.
 */
#include "core/install_folders.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/timeutil.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- install base folder ----------------------------------------------------------

// Who runs getInstallBaseFolder: a user whose password entry names a home folder in the
// scratch folder, one whose entry has an empty home, or a user id without any entry.
enum class User { WithHome, EmptyHome, NoEntry };

// Only HOME_UID and EMPTY_HOME_UID are written into the test's password file; NO_ENTRY_UID has no
// entry at all.
constexpr uid_t HOME_UID = 47101, EMPTY_HOME_UID = 47102, NO_ENTRY_UID = 47103;

// exitStatus is the child's expected status, 1 when no home folder is found. modeLine is the line
// logged for the install type. created says whether home/.Halvorin exists afterwards.
struct BaseFolderCase {
  const char* label;
  User user;
  const char* installType;
  int exitStatus;
  const char* result;  // "HOME" stands for the user's home folder; nullptr: none
  const char* modeLine;
  bool created;
};

void PrintTo(const BaseFolderCase& c, std::ostream* os) { *os << c.label; }

// Runs body as the chosen user, with a password database of the test's own in which
// hvhome's home is in the scratch folder and hvempty has none. Nothing ever reaches a
// real user's home.
ChildRun runAsHomeUser(const ScratchDir& dir, uid_t uid, const std::function<int()>& body) {
  const std::string passwd = dir / "passwd";
  // hvhome's home is the scratch "home" folder, and hvempty's home field is empty. Both use group
  // 100, the same group the child runs under.
  writeFileBytes(passwd, passwdText({{"hvhome", HOME_UID, 100, dir / "home"},
                                     {"hvempty", EMPTY_HOME_UID, 100, ""}}));
  return runAsUser(passwd, uid, 100, body);
}

class InstallBaseFolder : public testing::TestWithParam<BaseFolderCase> {};

TEST_P(InstallBaseFolder, FollowsInstallTypeAndPasswordEntry) {
  const BaseFolderCase& c = GetParam();
  ScratchDir dir;
  const std::string home = dir / "home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  // Owned by the user so that getInstallBaseFolder, running as HOME_UID, can create .Halvorin
  // inside it.
  ASSERT_EQ(0, chown(home.c_str(), HOME_UID, 100));
  chmod(dir.path().c_str(), 0755);  // the user must reach its home
  const uid_t uid = c.user == User::WithHome ? HOME_UID
                    : c.user == User::EmptyHome ? EMPTY_HOME_UID
                                                : NO_ENTRY_UID;
  // Recorded before the run so the test can show the call never creates or removes a folder at the
  // filesystem root.
  const bool rootSharedBefore = pathExists("/.Halvorin");
  const ChildRun run = runAsHomeUser(dir, uid, [&] {
    // Runs inside the child under the test user. The printed RESULT line is the only way the value
    // reaches the parent.
    char* shared = getInstallBaseFolder(c.installType);
    printf("RESULT %s\n", shared);
    free(shared);
    return 0;
  });
  // A status at or above TEST_USER_SETUP_FAILED comes from becoming the user, not from the call,
  // so the case stops instead of being judged.
  ASSERT_LT(run.exitStatus, TEST_USER_SETUP_FAILED) << "cannot set up the test user: " << run.exitStatus;
  EXPECT_EQ(c.exitStatus, run.exitStatus) << run.output;
  EXPECT_TRUE(contains(run.output, c.modeLine)) << run.output;
  // Only unrecognized install types log "Temporary install", so the other two mode lines must come
  // without it.
  EXPECT_EQ(std::string(c.modeLine) == "Temporary install\n",
            contains(run.output, "Temporary install\n"));
  std::string expected;
  if (c.result != nullptr) {
    // "HOME" expands to the scratch home plus /.Halvorin; any other result, such as /opt, is taken
    // literally.
    expected = std::string("RESULT ") + (std::string(c.result) == "HOME" ? home + "/.Halvorin"
                                                                          : c.result) + "\n";
    EXPECT_TRUE(contains(run.output, expected)) << run.output;
  } else {
    // A case that ends with status 1 must exit before printing anything as its result.
    EXPECT_FALSE(contains(run.output, "RESULT")) << run.output;
  }
  // The HomeDir line is expected exactly when the result came from a WithHome password entry.
  // perm_all answers /opt without logging a home folder.
  EXPECT_EQ(c.user == User::WithHome && c.exitStatus == 0 && c.result != nullptr &&
                std::string(c.result) == "HOME",
            contains(run.output, "HomeDir is " + home + "\n"))
      << run.output;
  EXPECT_EQ(c.created, pathExists(home + "/.Halvorin"));
  // The filesystem root must be as it was, whatever the case.
  EXPECT_EQ(rootSharedBefore, pathExists("/.Halvorin"));
  if (c.exitStatus == 1) {
    EXPECT_TRUE(contains(run.output, "No home folder for user id ")) << run.output;
  }
}

// Install types match exactly and case-sensitively, so PERM_USER, per_user and "" all fall to the
// temporary install, which still uses the home folder. perm_all gives /opt even with no password
// entry. Home-based types end with status 1 when the entry is missing or its home is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBaseFolder,
    testing::Values(
        BaseFolderCase{"PermAll", User::WithHome, "perm_all", 0, "/opt",
                       "Permanent install for all users\n", false},
        BaseFolderCase{"PermUser", User::WithHome, "perm_user", 0, "HOME",
                       "Permanent install for current user\n", true},
        BaseFolderCase{"UpperCase", User::WithHome, "PERM_USER", 0, "HOME", "Temporary install\n",
                       true},
        BaseFolderCase{"Misspelt", User::WithHome, "per_user", 0, "HOME", "Temporary install\n",
                       true},
        BaseFolderCase{"Empty", User::WithHome, "", 0, "HOME", "Temporary install\n", true},
        BaseFolderCase{"PermAllNeedsNoEntry", User::NoEntry, "perm_all", 0, "/opt",
                       "Permanent install for all users\n", false},
        BaseFolderCase{"NoEntryEnds", User::NoEntry, "perm_user", 1, nullptr,
                       "Permanent install for current user\n", false},
        BaseFolderCase{"EmptyHomeEnds", User::EmptyHome, "", 1, nullptr, "Temporary install\n",
                       false}),
    [](const testing::TestParamInfo<BaseFolderCase>& info) { return info.param.label; });

// ---- field readers ----------------------------------------------------------------

struct FieldCase {
  // A name of the form prefix-name-version-rest: the second dash field is compared with wanted and
  // the third is read as the version.
  const char* entry;
  const char* wanted;
  // True when folderMatchesName returns 0.
  bool matches;
  // The expected folderVersion result, -1 when the name has fewer than three dashes.
  int64_t version;
};

TEST(FolderFields, MatchAndVersionFollowTheDashes) {
  // Versions read like a signed decimal: leading zeros drop (0042 gives 42), a leading blank or +
  // is accepted, reading stops at the first non-digit (12abc gives 12), no digits give 0, and
  // overflow saturates at INT64_MAX. A match needs the whole second field equal to wanted and no
  // .plugin ending. A wanted value with a dash never matches, because the second field ends at the
  // next dash ("Hal" against "Hal-vorin").
  const FieldCase cases[] = {
      {"Halvorin-Halvorin-12-complete", "Halvorin", true, 12},
      {"Halvorin-Halvorin-0042-complete", "Halvorin", true, 42},
      {"x-Halvorin-3-y", "Halvorin", true, 3},
      {"Halvorin-Halvorin-10-complete.plugin", "Halvorin", false, 10},
      {"a-b-.plugin", "b", false, -1},
      {"Halvorin-Halvorin-abc-complete", "Halvorin", true, 0},
      {"Halvorin-Halvorin-12abc-complete", "Halvorin", true, 12},
      {"Halvorin-Halvorin- 7-complete", "Halvorin", true, 7},
      {"Halvorin-Halvorin-+8-complete", "Halvorin", true, 8},
      {"Halvorin-Halvorin--complete", "Halvorin", true, 0},
      {"Halvorin-Halvorin-99999999999999999999-complete", "Halvorin", true, INT64_MAX},
      {"Halvorin-Halvorin-5", "Halvorin", true, -1},
      {"Halvorin-Halvorin", "Halvorin", false, -1},
      {"Halvorin", "Halvorin", false, -1},
      {"Halvorin-Halvorinx-1-complete", "Halvorin", false, 1},
      {"Halvorin-Halvo-1-complete", "Halvorin", false, 1},
      {"Halvorin-Hal-vorin-3-complete", "Hal-vorin", false, 0},
      {"a--1-b", "", true, 1},
      {"HalvorinTemp-1700000000-5-app", "Halvorin", false, 5},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(c.matches, folderMatchesName(c.entry, c.wanted) == 0) << c.entry << " " << c.wanted;
    EXPECT_EQ(c.version, folderVersion(c.entry)) << c.entry;
  }
}

// A mismatch is ordered as strcmp orders the second field against wanted: Halvo sorts before
// Halvorin, Halvorinx after it, and Alpha before Beta.
TEST(FolderFields, MismatchOrdersLikeStrcmp) {
  EXPECT_LT(folderMatchesName("H-Halvo-1-c", "Halvorin"), 0);
  EXPECT_GT(folderMatchesName("H-Halvorinx-1-c", "Halvorin"), 0);
  EXPECT_LT(folderMatchesName("H-Alpha-1-c", "Beta"), 0);
}

// ---- PickFolder -------------------------------------------------------------------

struct PickCase {
  const char* label;
  std::vector<const char*> folders;
  std::vector<const char*> files;
  const char* wanted;
  // The expected folder name alone, without the parent path.
  const char* pick;  // nullptr: none
  // Each line must appear somewhere in the captured output; other lines are allowed.
  std::vector<const char*> logLines;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.label; }

class PickFolderCases : public testing::TestWithParam<PickCase> {};

TEST_P(PickFolderCases, PicksTheHighestVersion) {
  const PickCase& c = GetParam();
  ScratchDir dir;
  for (const char* name : c.folders) ASSERT_EQ(0, mkdir((dir / name).c_str(), 0755)) << name;
  for (const char* name : c.files) writeFileBytes(dir / name, "x");
  char* pick = nullptr;
  // Output is captured so the case can check the [PickFolder] log lines.
  const std::string out = captureStdout([&] { pick = PickFolder(dir.path().c_str(), c.wanted); });
  if (c.pick == nullptr) {
    EXPECT_EQ(nullptr, pick) << pick;
  } else {
    ASSERT_NE(nullptr, pick) << out;
    EXPECT_STREQ(c.pick, pick);
  }
  free(pick);
  for (const char* line : c.logLines) EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
}

// NumbersNotText: 10 wins over 9 even though "9" sorts after "10" as text. NoThirdDashNeverPicked:
// a match with version -1 is logged but never becomes latest. FileCountsLikeAFolder: a plain file
// with a matching name is picked over a folder. HugeVersionSaturates: the saturated value still
// wins over 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickFolderCases,
    testing::Values(
        PickCase{"NumbersNotText",
                 {"Halvorin-Halvorin-9-complete", "Halvorin-Halvorin-10-complete"},
                 {},
                 "Halvorin",
                 "Halvorin-Halvorin-10-complete",
                 {"[PickFolder] Folder Halvorin-Halvorin-9-complete matches Halvorin with version 9\n",
                  "[PickFolder] Set latest to 10 Halvorin-Halvorin-10-complete\n"}},
        PickCase{"PluginNeverMatches",
                 {"Halvorin-Halvorin-10-complete.plugin", "Halvorin-Halvorin-3-complete"},
                 {},
                 "Halvorin",
                 "Halvorin-Halvorin-3-complete",
                 {}},
        PickCase{"NoDigitsIsZero",
                 {"Halvorin-Halvorin-abc-complete"},
                 {},
                 "Halvorin",
                 "Halvorin-Halvorin-abc-complete",
                 {"[PickFolder] Folder Halvorin-Halvorin-abc-complete matches Halvorin with version 0\n",
                  "[PickFolder] Set latest to 0 Halvorin-Halvorin-abc-complete\n"}},
        PickCase{"NoThirdDashNeverPicked",
                 {"Halvorin-Halvorin-5"},
                 {},
                 "Halvorin",
                 nullptr,
                 {"[PickFolder] Folder Halvorin-Halvorin-5 matches Halvorin with version -1\n"}},
        PickCase{"OuterFieldsIgnored", {"x-Halvorin-3-y"}, {}, "Halvorin", "x-Halvorin-3-y", {}},
        PickCase{"WantedWithDash",
                 {"Halvorin-Hal-vorin-3-complete", "Halvorin-Hal-1-complete"},
                 {},
                 "Hal-vorin",
                 nullptr,
                 {}},
        PickCase{"OtherComponentsAndTempFolders",
                 {"Halvorin-Other-99-complete", "HalvorinTemp-1700000000-7-app",
                  "Halvorin-Halvorin-1-complete"},
                 {},
                 "Halvorin",
                 "Halvorin-Halvorin-1-complete",
                 {}},
        PickCase{"FileCountsLikeAFolder",
                 {"Halvorin-Halvorin-2-complete"},
                 {"Halvorin-Halvorin-7-complete"},
                 "Halvorin",
                 "Halvorin-Halvorin-7-complete",
                 {}},
        PickCase{"HugeVersionSaturates",
                 {"Halvorin-Halvorin-99999999999999999999-complete", "Halvorin-Halvorin-5-complete"},
                 {},
                 "Halvorin",
                 "Halvorin-Halvorin-99999999999999999999-complete",
                 {}},
        PickCase{"EmptyFolder", {}, {}, "Halvorin", nullptr, {}},
        PickCase{"MasterFolderWithoutCopies",
                 {"logs", "HVApps", "HVAppsSharedConfig"},
                 {},
                 "Halvorin",
                 nullptr,
                 {}}),
    [](const testing::TestParamInfo<PickCase>& info) { return info.param.label; });

// A parent that cannot be opened gives NULL rather than a crash.
TEST(PickFolder, MissingFolderGivesNull) {
  EXPECT_EQ(nullptr, PickFolder("/nonexistent/hv/master", "Halvorin"));
}

// Names in the order readdir yields them, "." and ".." included, which is why an empty scratch
// folder counts 2 entries below.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (const dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// 5 and 05 are both version 5: whichever the listing yields first stays picked.
TEST(PickFolder, EqualVersionsKeepTheFirstListed) {
  ScratchDir dir;
  ASSERT_EQ(0, mkdir((dir / "Halvorin-Halvorin-5-complete").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "Halvorin-Halvorin-05-complete").c_str(), 0755));
  std::string first;
  // Finds which of the two equal-version names the listing yields first; the test expects
  // PickFolder to keep exactly that one.
  for (const std::string& name : listing(dir.path())) {
    if (name.rfind("Halvorin-", 0) == 0) {
      first = name;
      break;
    }
  }
  char* pick = nullptr;
  const std::string out = captureStdout([&] { pick = PickFolder(dir.path().c_str(), "Halvorin"); });
  ASSERT_NE(nullptr, pick);
  EXPECT_EQ(first, pick);
  free(pick);
  size_t setLines = 0;
  // Only the first equal version may log "Set latest". A second line would mean the tie replaced
  // the earlier pick.
  for (size_t at = out.find("Set latest"); at != std::string::npos; at = out.find("Set latest", at + 1)) {
    ++setLines;
  }
  EXPECT_EQ(1u, setLines) << out;
}

// ---- name builders ----------------------------------------------------------------

std::unique_ptr<char[]> pathBuffer() {
  // Exactly PATH_BUFFER_SIZE on the heap, so a write past it is caught by the sanitizer.
  std::unique_ptr<char[]> buffer(new char[PATH_BUFFER_SIZE]);
  // Filled with 'Z' and no terminator, so a builder that writes nothing or stops early shows up in
  // the string checks.
  memset(buffer.get(), 'Z', PATH_BUFFER_SIZE);
  return buffer;
}

TEST(CompleteFolderName, JoinsWithOneSlash) {
  // With and without a trailing slash on the parent, the joined name must contain exactly one
  // slash before the folder name.
  const char* parents[] = {"/m/master", "/m/master/"};
  for (const char* parent : parents) {
    auto dst = pathBuffer();
    // The builder returns dst itself on success.
    EXPECT_EQ(dst.get(), makeCompleteFolderName(dst.get(), parent, "My App", "0042"));
    EXPECT_STREQ("/m/master/Halvorin-My App-0042-complete", dst.get());
  }
}

int entriesOf(const std::string& folder) { return static_cast<int>(listing(folder).size()); }

// "HalvorinTemp-<seconds>-<number>-app" in the parent: the seconds of the clock, the
// number as decimal digits (*number), false when the name has another shape.
bool tempNameParts(const std::string& parent, const std::string& path, long* seconds,
                   unsigned long long* number) {
  const std::string prefix = parent + "/HalvorinTemp-";
  if (path.rfind(prefix, 0) != 0) return false;
  int consumed = 0;
  // %n records how many characters were consumed, so any text after "-app" fails the length check.
  // It is not counted in sscanf's result, hence the comparison with 2.
  return sscanf(path.c_str() + prefix.size(), "%ld-%llu-app%n", seconds, number, &consumed) == 2 &&
         path.size() == prefix.size() + static_cast<size_t>(consumed);
}

// Another user cannot take the name a run will use: each name carries a number of 64
// random bits, not anything that can be counted or guessed (the entry count, a clock).
TEST(TempFolderName, CarriesARandomNumberOfSixtyFourBits) {
  ScratchDir dir;
  constexpr int NAMES = 64;
  std::set<std::string> names;
  bool beyond32Bits = false;
  for (int i = 0; i < NAMES; ++i) {
    auto dst = pathBuffer();
    // before and after bracket the call so the seconds field can be checked against the clock.
    const long before = static_cast<long>(time(nullptr));
    ASSERT_EQ(dst.get(), makeTempFolderName(dst.get(), dir.path().c_str()));
    const long after = static_cast<long>(time(nullptr));
    long seconds = 0;
    unsigned long long number = 0;
    ASSERT_TRUE(tempNameParts(dir.path(), dst.get(), &seconds, &number)) << dst.get();
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // If the number were 64 random bits, all 64 draws would stay at or below UINT32_MAX with a
    // chance of about 2^-2048.
    beyond32Bits = beyond32Bits || number > UINT32_MAX;
    names.insert(dst.get());
  }
  EXPECT_EQ(static_cast<size_t>(NAMES), names.size()) << "a name came twice";
  EXPECT_TRUE(beyond32Bits) << "no number above 32 bits in " << NAMES;
  // Only "." and ".." remain, so building a name creates nothing.
  EXPECT_EQ(2, entriesOf(dir.path())) << "nothing was created";
}

// A name that is taken (by a folder, a file or a link another user made) is formed again
// with a new number in the same folder; the folder made is the one held.
TEST(TempFolder, TakenNameIsFormedAgainWithANewNumber) {
  ScratchDir dir;
  // Each taker occupies the name another way: a folder, an empty file, and a link to a missing
  // target.
  const std::function<void(const std::string&)> takers[] = {
      [](const std::string& path) { mkdir(path.c_str(), 0777); },
      [](const std::string& path) { writeFileBytes(path, ""); },
      [](const std::string& path) { symlink("/nonexistent", path.c_str()); },
  };
  for (const auto& take : takers) {
    // The entry count makes each taker's number fresh. The first round uses -2-app in the empty
    // folder, and the next round sees 4 entries.
    const std::string taken = dir / ("HalvorinTemp-1700000000-" + std::to_string(entriesOf(dir.path())) + "-app");
    take(taken);
    auto path = pathBuffer();
    strcpy(path.get(), taken.c_str());
    int held = -1;
    // createTempFolder rewrites path in place with the new name and stores an open descriptor for
    // the folder in held.
    const std::string out = captureStdout([&] { EXPECT_EQ(0, createTempFolder(path.get(), &held)); });
    long seconds = 0;
    unsigned long long number = 0;
    EXPECT_TRUE(tempNameParts(dir.path(), path.get(), &seconds, &number)) << path.get();
    EXPECT_NE(taken, path.get());
    EXPECT_TRUE(contains(out, "[Utils] " + taken + " is taken, trying " + path.get() + "\n")) << out;
    struct stat named, opened;
    // lstat, so a link at the new name could not pass as the folder.
    ASSERT_EQ(0, lstat(path.get(), &named));
    ASSERT_EQ(0, fstat(held, &opened));
    close(held);
    EXPECT_TRUE(S_ISDIR(named.st_mode));
    // The mode checked is the permission and special bits only.
    EXPECT_EQ(0755u, named.st_mode & 07777);
    // Equal inodes show that the descriptor refers to the folder at the reported name, not to
    // something swapped in.
    EXPECT_EQ(named.st_ino, opened.st_ino) << "the descriptor holds the folder named";
  }
  // Other failures are not retried.
  auto path = pathBuffer();
  // The parent does not exist, so the failure is not a taken name: the call must return -1 and
  // leave path unchanged.
  strcpy(path.get(), (dir / "missing/HalvorinTemp-1700000000-1-app").c_str());
  captureStdout([&] { EXPECT_EQ(-1, createTempFolder(path.get())); });
  EXPECT_EQ(dir / "missing/HalvorinTemp-1700000000-1-app", path.get());
}

TEST(LaunchPropertiesName, MillisecondsThenEntryCount) {
  ScratchDir dir;
  // Adds a file so the expected count, 3 with "." and "..", differs from an empty folder's.
  writeFileBytes(dir / "HalvorinLaunch", "");
  const struct {
    std::string parent;
    int count;
  } cases[] = {{dir.path(), entriesOf(dir.path())}, {"/nonexistent/hv", 0}};
  for (const auto& c : cases) {
    auto dst = pathBuffer();
    const uint64_t before = currentTimeMillis();
    EXPECT_EQ(dst.get(), makeLaunchPropertiesName(dst.get(), c.parent.c_str()));
    const uint64_t after = currentTimeMillis();
    unsigned long long millis = 0;
    int count = -1;
    // The name's fields are the milliseconds, then the parent's entry count.
    const std::string format = c.parent + "/HVLaunchProperties-%llu-%d";
    ASSERT_EQ(2, sscanf(dst.get(), format.c_str(), &millis, &count)) << dst.get();
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
    EXPECT_EQ(c.count, count);
    // Still 3 after each build: naming creates nothing.
    EXPECT_EQ(3, entriesOf(dir.path()));  // nothing was created
  }
}

// A name that would not fit is refused: NULL, the buffer emptied, nothing written past.
TEST(NameBuilders, RefuseWhatDoesNotFit) {
  // With N as PATH_BUFFER_SIZE, the long parent is N-19 characters, and
  // "/Halvorin-Halvorin-1-complete" adds 29 more, past N. The fitting parent is N-39, and
  // "/Halvorin-H-1-complete" adds 22, for N-17 plus the 0x00.
  const std::string longParent = "/" + std::string(PATH_BUFFER_SIZE - 20, 'p');
  const std::string longVersion(PATH_BUFFER_SIZE, '9');
  const std::string fittingParent = "/" + std::string(PATH_BUFFER_SIZE - 40, 'p');
  struct Case {
    const char* label;
    std::function<char*(char*)> build;
    bool fits;
  };
  const Case cases[] = {
      {"CompleteLongParent",
       [&](char* d) { return makeCompleteFolderName(d, longParent.c_str(), "Halvorin", "1"); },
       false},
      {"CompleteLongVersion",
       [&](char* d) { return makeCompleteFolderName(d, "/m", "Halvorin", longVersion.c_str()); },
       false},
      {"CompleteJustFits",
       [&](char* d) { return makeCompleteFolderName(d, fittingParent.c_str(), "H", "1"); }, true},
      {"Temp", [&](char* d) { return makeTempFolderName(d, longParent.c_str()); }, false},
      {"LaunchProperties", [&](char* d) { return makeLaunchPropertiesName(d, longParent.c_str()); },
       false},
  };
  for (const Case& c : cases) {
    auto dst = pathBuffer();
    char* result = nullptr;
    captureStdout([&] { result = c.build(dst.get()); });
    if (c.fits) {
      EXPECT_EQ(dst.get(), result) << c.label;
      EXPECT_LT(strlen(dst.get()), static_cast<size_t>(PATH_BUFFER_SIZE)) << c.label;
    } else {
      EXPECT_EQ(nullptr, result) << c.label;
      // A refused build must leave an empty string, not the 'Z' fill or a partly written name.
      EXPECT_STREQ("", dst.get()) << c.label;
    }
  }
}

}  // namespace
