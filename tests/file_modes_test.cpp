/*
 * Tests for the chmod helpers: each test builds files in a ScratchDir, captures the "[ChMod]" log
 * on standard output, calls a helper, then checks the resulting modes with modeOf and the logged
 * command. The cases cover a name full of shell characters, the recursive forms, the forms that
 * act through a held folder descriptor, links that are never followed, a missing path, and an
 * overlong path refused before anything runs.
 */
#include "core/file_modes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(Chmod, PathWithQuotesAndDollarPassesUnharmed) {
  ScratchDir dir;
  // The name holds a double quote, $(...), backticks, a single quote and a backslash; any of them
  // reaching a shell unquoted would create a file named "pwned".
  const std::string name = "a\"b$(touch pwned)`touch pwned`'c\\";
  const std::string path = dir / name;
  writeFileBytes(path, "x");
  chmod(path.c_str(), 0600);
  CaptureStdout();
  EXPECT_EQ(0, chmod777(path.c_str()));
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(0644u, modeOf(path));
  EXPECT_FALSE(pathExists(dir / "pwned"));
  // Checked in the working directory too, where an unquoted command would also have created the
  // file.
  EXPECT_FALSE(pathExists("pwned"));
  // The logged line is the command as run.
  const std::string quoted = "'" + dir.path() + "/a\"b$(touch pwned)`touch pwned`'\\''c\\'";
  EXPECT_NE(std::string::npos, out.find("[ChMod] Executing chmod 644 " + quoted + "\n")) << out;
}

TEST(Chmod, RecursiveForms) {
  ScratchDir dir;
  mkdir((dir / "t").c_str(), 0700);
  mkdir((dir / "t/sub").c_str(), 0700);
  writeFileBytes(dir / "t/sub/f", "x");
  chmod((dir / "t/sub/f").c_str(), 0600);
  CaptureStdout();
  EXPECT_EQ(0, chmodAllExecutable((dir / "t").c_str()));
  // a+x adds 0111, so the 0700 folder and the 0600 file both end at 0711.
  EXPECT_EQ(0711u, modeOf(dir / "t/sub"));
  EXPECT_EQ(0711u, modeOf(dir / "t/sub/f"));
  EXPECT_EQ(0, chmod755Recursive((dir / "t").c_str()));
  GetCapturedStdout();
  EXPECT_EQ(0755u, modeOf(dir / "t/sub/f"));
}

// The held forms act on the folder held open, whatever has been put at its name since,
// and log the command with the name as before.
TEST(Chmod, HeldRecursiveFormsActThroughTheFolderHeld) {
  struct Case {
    const char* name;
    int32_t (*call)(int, const char*, const char*);
    const char* command;
    mode_t mode;
  };
  for (const Case& c : {Case{"AllExecutable", chmodAllExecutableAt, "chmod -R a+x ", 0711},
                        Case{"755", chmod755RecursiveAt, "chmod -R 755 ", 0755}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string top = dir / "t";
    const auto makeTree = [&] {
      mkdir(top.c_str(), 0700);
      mkdir((top + "/sub").c_str(), 0700);
      writeFileBytes(top + "/sub/f", "x");
      chmod((top + "/sub/f").c_str(), 0600);
    };
    makeTree();
    const int held = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // After the rename, makeTree puts a fresh 0700/0600 tree at the same name; only the tree
    // reached through held may change.
    ASSERT_EQ(0, rename(top.c_str(), (dir / "held").c_str()));
    makeTree();
    CaptureStdout();
    // The arguments are the held descriptor, a path relative to it, and the name used only in the
    // log line.
    EXPECT_EQ(0, c.call(held, ".", top.c_str()));
    EXPECT_EQ(0, c.call(held, "sub/f", (top + "/sub/f").c_str()));
    const std::string out = GetCapturedStdout();
    close(held);
    EXPECT_EQ(c.mode, modeOf(dir / "held/sub/f"));
    EXPECT_EQ(c.mode, modeOf(dir / "held/sub"));
    EXPECT_EQ(0600u, modeOf(top + "/sub/f")) << "the folder at the name since";
    EXPECT_EQ(0700u, modeOf(top + "/sub"));
    // The prefix ends with the closing quote after top, so only the first call's line matches; the
    // "sub/f" call's line does not.
    EXPECT_EQ(1, countLinesStartingWith(out, "[ChMod] Executing " + std::string(c.command) + "\"" +
                                                 top + "\"")) << out;
  }
}

// A link at the path, or inside a tree, is never followed: its target keeps its mode.
TEST(Chmod, LinksAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<int32_t(const char*)> call;
    const char* command;  // the logged command's prefix; null for chmodNoFollow
    int32_t result;
  };
  // chmodNoFollow returns -1 and logs no Executing line, so its command is null; the other helpers
  // report status 256.
  const Case cases[] = {
      {"chmod777", chmod777, "chmod 644 ", 256},
      {"chmodAllExecutable", chmodAllExecutable, "chmod -R a+x ", 256},
      {"chmod755Recursive", chmod755Recursive, "chmod -R 755 ", 256},
      {"chmodNoFollow", [](const char* p) { return chmodNoFollow(p, 0777); }, nullptr, -1},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    writeFileBytes(dir / "victim", "v");
    chmod((dir / "victim").c_str(), 0600);
    mkdir((dir / "victimdir").c_str(), 0700);
    symlink((dir / "victim").c_str(), (dir / "link").c_str());
    symlink((dir / "victimdir").c_str(), (dir / "dirlink").c_str());
    OutputCapture capture;
    capture.start();
    const int32_t onFile = c.call((dir / "link").c_str());
    const int32_t onFolder = c.call((dir / "dirlink").c_str());
    capture.stop();
    EXPECT_EQ(c.result, onFile) << c.name;
    EXPECT_EQ(c.result, onFolder) << c.name;
    EXPECT_EQ(0600u, modeOf(dir / "victim")) << c.name;
    EXPECT_EQ(0700u, modeOf(dir / "victimdir")) << c.name;
    const std::string& out = capture.out();
    // Each link gets exactly one "Leaving link alone" line, even though both calls are logged.
    EXPECT_EQ(1, countOf(out, "[ChMod] Leaving link alone: " + dir / "link" + "\n")) << out;
    EXPECT_EQ(1, countOf(out, "[ChMod] Leaving link alone: " + dir / "dirlink" + "\n")) << out;
    if (c.command != nullptr) {
      EXPECT_EQ(1, countOf(out, std::string("[ChMod] Executing ") + c.command + "\"" +
                                    dir / "link" + "\"\n"))
          << out;
    }
  }
}

TEST(Chmod, RecursiveFormsPassOverLinksInside) {
  ScratchDir dir;
  writeFileBytes(dir / "victim", "v");
  chmod((dir / "victim").c_str(), 0600);
  mkdir((dir / "victimdir").c_str(), 0700);
  writeFileBytes(dir / "victimdir/inner", "i");
  chmod((dir / "victimdir/inner").c_str(), 0600);
  mkdir((dir / "t").c_str(), 0700);
  writeFileBytes(dir / "t/f", "f");
  chmod((dir / "t/f").c_str(), 0600);
  symlink((dir / "victim").c_str(), (dir / "t/link").c_str());
  symlink((dir / "victimdir").c_str(), (dir / "t/dirlink").c_str());
  OutputCapture capture;
  capture.start();
  EXPECT_EQ(0, chmodAllExecutable((dir / "t").c_str()));
  EXPECT_EQ(0, chmod755Recursive((dir / "t").c_str()));
  capture.stop();
  EXPECT_EQ(0755u, modeOf(dir / "t/f"));
  EXPECT_EQ(0600u, modeOf(dir / "victim"));
  EXPECT_EQ(0700u, modeOf(dir / "victimdir"));
  EXPECT_EQ(0600u, modeOf(dir / "victimdir/inner"));
  // Both recursive calls meet t/link once each, hence 2 lines.
  EXPECT_EQ(2, countOf(capture.out(), "[ChMod] Leaving link alone: " + dir / "t/link" + "\n"));
  // Passing over links must not make chmod complain on standard error.
  EXPECT_EQ("", capture.err());
}

// A missing path: the command line, chmod's own complaint on standard error, status 256.
TEST(Chmod, MissingPathFailsWithOneLine) {
  ScratchDir dir;
  const std::string path = dir / "Halvorin-App-splash.png";
  OutputCapture capture;
  capture.start();
  EXPECT_EQ(256, chmod777(path.c_str()));
  capture.stop();
  // Exactly one log line, the command itself; chmod's message goes to standard error only.
  EXPECT_EQ(std::vector<std::string>{"[ChMod] Executing chmod 644 \"" + path + "\""},
            logTexts(capture.out()));
  EXPECT_EQ("chmod: changing permissions of '" + path + "': No such file or directory\n",
            capture.err());
}

TEST(Chmod, TooLongPathIsRefusedWithoutRunning) {
  const std::string path = "/tmp/" + std::string(6000, 'x');
  CaptureStdout();
  // With a 6000-character name, the helper returns -1 before logging or running any command.
  EXPECT_EQ(-1, chmod777(path.c_str()));
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(std::string::npos, out.find("[ChMod] Executing"));
}

}  // namespace
