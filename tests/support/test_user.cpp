/*
 * Runs test code as a throwaway user inside a forked child. passwdText writes the passwd lines,
 * and usePrivatePasswd unshares the mount namespace and has shadowFile cover /etc so that it shows
 * those lines. usePrivateTmp may then bind a test folder over /tmp, and runAsUser drops to the
 * user's gid and uid before the body runs. runProgramAsUser is runAsUser with a body that execs a
 * program. The steps must run in this order: mounts need root and a private namespace, so the
 * identity change comes last.
 */
#include "tests/support/test_user.h"

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

std::string passwdText(const std::vector<TestUser>& users) {
  std::string text = "root:x:0:0:root:/root:/bin/sh\n";
  for (const TestUser& u : users) {
    // An empty home leaves an empty sixth field: {tester, 1001, 1001, "/home/t"} gives
    // "tester:x:1001:1001::/home/t:/bin/sh".
    text += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::" + u.home +
            ":/bin/sh\n";
  }
  return text;
}

namespace {

// Where shadowFile keeps the real folder reachable, below the tmpfs that covers it.
constexpr char SHADOWED_FOLDER[] = ".hv-shadowed";

bool readWhole(const std::string& path, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<size_t>(n));
  close(fd);
  // Only a read that reached end of file counts; an error midway gives false.
  return n == 0;
}

bool writeWhole(const std::string& path, const std::string& bytes) {
  // O_EXCL means the name must not exist yet, which holds on the fresh tmpfs because shadowFile
  // skipped that entry.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

}  // namespace

bool shadowFile(const std::string& path, const std::string& bytesPath) {
  const size_t slash = path.rfind('/');
  // A path with no slash, or one ending in a slash, names no file; "/x" puts the file in "/".
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  std::string bytes;
  // The bytes are read before the tmpfs goes up, while bytesPath is still reachable even if it
  // lies in that folder.
  if (!readWhole(bytesPath, &bytes)) return false;
  // The real folder's entries, links with their own text: a relative link means the same
  // from the covered folder, which has the same place.
  std::vector<std::pair<std::string, std::string>> entries;  // name, link text or ""
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string entryName = entry->d_name;
    if (entryName == "." || entryName == ".." || entryName == name) continue;
    std::string linkText;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
      if (n > 0) linkText.assign(target, static_cast<size_t>(n));
    }
    entries.emplace_back(entryName, linkText);
  }
  closedir(dir);
  // A copy of the real folder's mounts (the files bound into /etc by a container too),
  // taken before the tmpfs covers it and attached below it.
  const int real = open_tree(AT_FDCWD, folder.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
  if (real < 0) return false;
  const std::string hidden = folder + "/" + SHADOWED_FOLDER;
  const bool covered =
      mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
      mkdir(hidden.c_str(), 0755) == 0 &&
      move_mount(real, "", AT_FDCWD, hidden.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
  close(real);
  if (!covered) return false;
  for (const auto& [entryName, linkText] : entries) {
    // Plain entries become links into the hidden real folder: for /etc/passwd, "group" links to
    // "/etc/.hv-shadowed/group".
    const std::string target = linkText.empty() ? hidden + "/" + entryName : linkText;
    if (symlink(target.c_str(), (folder + "/" + entryName).c_str()) != 0) return false;
  }
  return writeWhole(path, bytes);
}

bool usePrivatePasswd(const std::string& passwdPath) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Marking every mount private keeps the tmpfs and the binds from propagating back to the parent
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!shadowFile("/etc/passwd", passwdPath)) return false;
  setenv("HOME", "/tmp/hv-not-the-home", 1);
  return true;
}

bool usePrivateTmp(const std::string& folder) {
  const std::string x11 = "/tmp/.X11-unix";
  struct stat st;
  if (lstat(x11.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string inside = folder + "/.X11-unix";
    // The X11 socket folder is bound in first, while /tmp still names the real one; mkdir may fail
    // when the folder already exists.
    mkdir(inside.c_str(), 01777);
    if (mount(x11.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return mount(folder.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

ChildRun runAsUser(const std::string& passwdPath, uid_t uid, gid_t gid,
                   const std::function<int()>& body, const ChildSandbox& sandbox) {
  return runInChild([&] {
    // The alarm is set first so that setup is bounded too; it stays pending across the later exec.
    if (sandbox.deadlineSeconds != 0) alarm(sandbox.deadlineSeconds);
    if (!usePrivatePasswd(passwdPath)) return TEST_USER_SETUP_FAILED;
    if (!sandbox.privateTmp.empty() && !usePrivateTmp(sandbox.privateTmp)) {
      return TEST_USER_SETUP_FAILED + 4;
    }
    // setuid goes last because once root is dropped, the group calls would be refused.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      return TEST_USER_SETUP_FAILED + 1;
    }
    return body();
  });
}

ChildRun runProgramAsUser(const std::string& passwdPath, const TestUser& user,
                          const std::string& path, const std::vector<std::string>& argv,
                          const std::string& cwd, const EnvironmentList& env,
                          const ChildSandbox& sandbox) {
  // Opened before the sandbox is set up: a private /tmp hides a program that was built
  // below /tmp (a checkout there), so the child starts it from this descriptor.
  const int program = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ChildRun run = runAsUser(passwdPath, user.uid, user.gid, [&] {
    // These run after usePrivatePasswd, so an env entry named HOME overrides the value it set.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) return TEST_USER_SETUP_FAILED + 2;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    dup2(1, 2);
    // fexecve returns only on failure; the path is then tried, and status +3 means both attempts
    // failed.
    if (program >= 0) fexecve(program, args.data(), environ);
    execv(path.c_str(), args.data());
    return TEST_USER_SETUP_FAILED + 3;
  }, sandbox);
  if (program >= 0) close(program);
  return run;
}
