// The install tree's modes: the policy each install type and user gets, and the modes
// each policy gives.
#include "core/install_modes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

namespace {

// A uid for the user-side rows; it is the only user written to the scratch passwd file.
constexpr uid_t ORDINARY_UID = 47261;
constexpr gid_t TEST_GID = 100;
constexpr unsigned CHILD_DEADLINE_SECONDS = 20;

// One row: an install type and whether setInstallModes runs as root, with the policy and the four
// modes it must then report.
struct PolicyCase {
  const char* installType;  // nullptr: no tail value
  bool asRoot;
  ModePolicy policy;
  mode_t folder, newFile, program, file;
};

// Only the exact text "perm_all" opens anything: Shared for a user, SharedLater for root. A
// trailing space, other case, empty text, null or "perm_user" all fall to Closed with 0755 and
// 0644.
const PolicyCase POLICY_CASES[] = {
    {"perm_all", true, ModePolicy::SharedLater, 0700, 0644, 0777, 0777},
    {"perm_all", false, ModePolicy::Shared, 0777, 0666, 0777, 0777},
    {"perm_user", true, ModePolicy::Closed, 0755, 0644, 0755, 0644},
    {"perm_user", false, ModePolicy::Closed, 0755, 0644, 0755, 0644},
    {"temp", false, ModePolicy::Closed, 0755, 0644, 0755, 0644},
    {"perm_all ", false, ModePolicy::Closed, 0755, 0644, 0755, 0644},
    {"PERM_ALL", true, ModePolicy::Closed, 0755, 0644, 0755, 0644},
    {"", false, ModePolicy::Closed, 0755, 0644, 0755, 0644},
    {nullptr, true, ModePolicy::Closed, 0755, 0644, 0755, 0644},
};

// Names a row in gtest messages, e.g. "perm_all" as root, or (none) for a null install type.
void PrintTo(const PolicyCase& c, std::ostream* os) {
  *os << (c.installType == nullptr ? "(none)" : "\"" + std::string(c.installType) + "\"")
      << (c.asRoot ? " as root" : " as a user");
}

// What setInstallModes decided and the modes it gives, in one line to compare.
std::string decided(const char* installType) {
  setInstallModes(installType);
  char line[128];
  // Modes print in octal, so 0755 reads 755 as in expected(); one string puts every difference
  // into a single failure message.
  snprintf(line, sizeof line, "policy %d folder %o newFile %o program %o file %o",
           static_cast<int>(installModePolicy()), folderMode(), newFileMode(),
           layoutMode(EntryKind::Program), layoutMode(EntryKind::File));
  return line;
}

std::string expected(const PolicyCase& c) {
  char line[128];
  snprintf(line, sizeof line, "policy %d folder %o newFile %o program %o file %o",
           static_cast<int>(c.policy), c.folder, c.newFile, c.program, c.file);
  return line;
}

class InstallModesPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(InstallModesPolicy, ByInstallTypeAndUser) {
  const PolicyCase& c = GetParam();
  // Root is needed for both kinds of row, since user rows switch a child to ORDINARY_UID.
  ASSERT_EQ(0u, geteuid()) << "needs root to run both as root and as a throwaway user";
  if (c.asRoot) {
    EXPECT_EQ(expected(c), decided(c.installType));
    // Folders and layout folders agree, whatever the policy.
    EXPECT_EQ(folderMode(), layoutMode(EntryKind::Folder));
    return;
  }
  ScratchDir dir;
  writeFileBytes(dir / "passwd", passwdText({{"hvmodeuser", ORDINARY_UID, TEST_GID, ""}}));
  const ChildRun run = runAsUser(
      dir / "passwd", ORDINARY_UID, TEST_GID,
      [&] {
        // Status 3 shows the child never became the throwaway user, so nothing was decided as that
        // user.
        if (geteuid() != ORDINARY_UID) return 3;
        printf("%s\n", decided(c.installType).c_str());
        fflush(stdout);
        // Status 4: the folder mode and the layout's folder mode disagree for this user.
        return folderMode() == layoutMode(EntryKind::Folder) ? 0 : 4;
      },
      {"", CHILD_DEADLINE_SECONDS});
  // The status is checked first, so a failed child shows its output instead of a mismatched line.
  ASSERT_EQ(0, run.exitStatus) << run.output;
  EXPECT_EQ(expected(c) + "\n", run.output);
}

INSTANTIATE_TEST_SUITE_P(Table, InstallModesPolicy, ::testing::ValuesIn(POLICY_CASES));

}  // namespace
