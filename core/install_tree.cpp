#include "core/install_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/descriptor_files.h"
#include "core/install_modes.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/tree_walk.h"

namespace {

constexpr mode_t OTHERS_WRITE = 0022;

// What a SharedLater run opens at its end: the folders it made, each held from its
// creation, and the master folder as closeInstallTree found it.
struct HeldFolder {
  int fd;
  std::string shown;
};
std::mutex heldMutex;
std::vector<HeldFolder> madeFolders;
int masterFd = -1;
mode_t masterMode = 0;

void reportModeFailure(const std::string& shown) {
  fprintf(stderr, "chmod: changing permissions of '%s': %s\n", shown.c_str(), strerror(errno));
  fflush(stderr);
}

// The name a foreign entry is moved to: no '-', so no component name is ever read from
// it, and never one that exists (the rename replaces nothing).
constexpr char FOREIGN_PREFIX[] = "HalvorinForeign_";

void moveAside(const TreeEntry& entry) {
  const std::string shown = entry.shown;
  const std::string folder = shown.substr(0, lastNameStart(shown.c_str()));
  std::string name;
  if (DescriptorFiles_moveAside(entry.parentFd, entry.name,
                                FOREIGN_PREFIX + std::to_string(entry.st.st_uid) + "_",
                                &name) == 0) {
    logMessage("[ChMod] %s belongs to user %u: moved aside to %s%s, never read\n", shown.c_str(),
               static_cast<unsigned>(entry.st.st_uid), folder.c_str(), name.c_str());
    return;
  }
  logMessage("[ChMod] %s belongs to user %u and cannot be moved aside: %s\n", shown.c_str(),
             static_cast<unsigned>(entry.st.st_uid), strerror(errno));
}

// A per-user or temporary install: takes write for group and others from the running
// user's own entries, each through a descriptor of its own checked to be the entry the
// walk met; another user's entry is moved aside. announce: the line to log before the
// first change.
class CloseVisitor : public TreeVisitor {
 public:
  explicit CloseVisitor(const char* announce) : announce_(announce) {}
  bool enter(const TreeEntry& entry) override {
    const mode_t mode = entry.st.st_mode & 07777;
    const bool folder = S_ISDIR(entry.st.st_mode);
    if (entry.depth > 0 && !ownerTrusted(entry.st.st_uid)) {
      announce();
      moveAside(entry);
      return false;
    }
    if (S_ISLNK(entry.st.st_mode)) return false;
    // Another owner's entry (root's) or a file with a second name, which may be anything
    // outside the tree, is never changed.
    const bool own = entry.st.st_uid == geteuid() && (folder || entry.st.st_nlink == 1);
    // A folder is closed before it is listed: nothing new can appear in it meanwhile.
    if (own && (mode & OTHERS_WRITE) != 0) {
      announce();
      if (DescriptorFiles_setModeAt(entry.parentFd, entry.name, mode & ~OTHERS_WRITE, geteuid(),
                                    &entry.st) != 0) {
        reportModeFailure(entry.shown);
      }
    }
    return folder;
  }
  void failed(const TreeEntry& entry) override {
    if (entry.st.st_mode != 0) reportModeFailure(entry.shown);
  }

 private:
  void announce() {
    if (announce_ != nullptr) logMessage("%s", announce_);
    announce_ = nullptr;
  }
  const char* announce_;
};

// Opens the folders below one this run made: root's folders only, each through the
// descriptor its children were read through, after them. Files keep their modes.
class OpenMadeFolders : public TreeVisitor {
 public:
  bool enter(const TreeEntry& entry) override {
    return S_ISDIR(entry.st.st_mode) && entry.st.st_uid == 0;
  }
  void leave(const TreeEntry& entry, int folderFd) override { open(folderFd, entry.shown); }
  void failed(const TreeEntry& entry) override {
    if (entry.st.st_mode != 0) reportModeFailure(entry.shown);
  }
  static void open(int fd, const std::string& shown) {
    if (DescriptorFiles_setMode(fd, SHARED_MODE, 0) != 0) reportModeFailure(shown);
  }
};

bool sameEntry(int a, int b) {
  struct stat first, second;
  return a >= 0 && b >= 0 && fstat(a, &first) == 0 && fstat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

void holdMadeFolder(int fd, const char* shown) {
  if (installModePolicy() != ModePolicy::SharedLater) return;
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    // Not opened at the end: it stays closed to others, which is safe.
    logMessage("[ChMod] Cannot keep %s open: %s\n", shown, strerror(errno));
    return;
  }
  std::lock_guard<std::mutex> hold(heldMutex);
  madeFolders.push_back({kept, shown});
}

void closeInstallTree(const char* sharedDir, const char* master) {
  const ModePolicy current = installModePolicy();
  if (current == ModePolicy::SharedLater) {
    struct stat st;
    if (lstat(master, &st) != 0) return;
    logMessage("[ChMod] Closing %s to other users while this run works\n", master);
    const int fd = DescriptorFiles_openFolderAt(AT_FDCWD, master);
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != 0) {
      // Whatever root would write below it, another user could reach.
      logMessage("[ChMod] %s is not a folder of root's, cannot continue\n", master);
      endProcess(1);
    }
    std::lock_guard<std::mutex> hold(heldMutex);
    masterFd = fd;
    masterMode = st.st_mode & 0777;
    if (DescriptorFiles_setMode(fd, masterMode & ~OTHERS_WRITE, 0) != 0) {
      reportModeFailure(master);
    }
    return;
  }
  if (current != ModePolicy::Closed) return;
  // Any entry may have been left open, not only the shared dir: each run looks at all.
  std::string line = std::string("[ChMod] Closing ") + sharedDir + " to other users\n";
  CloseVisitor visitor(line.c_str());
  walkTree(sharedDir, &visitor);
}

void shareInstallTree(const char* master) {
  if (installModePolicy() != ModePolicy::SharedLater) return;
  logMessage("[ChMod] Opening %s to all users as the shared layout has it\n", master);
  std::lock_guard<std::mutex> hold(heldMutex);
  // A master this run made is one of its folders, opened last and not walked: what is in
  // it is either held itself or was there before.
  int madeMaster = -1;
  if (masterFd < 0) {
    const int fd = DescriptorFiles_openFolderAt(AT_FDCWD, master);
    for (const HeldFolder& folder : madeFolders) {
      if (madeMaster < 0 && sameEntry(fd, folder.fd)) madeMaster = folder.fd;
    }
    if (fd >= 0) close(fd);
  }
  for (const HeldFolder& folder : madeFolders) {
    if (folder.fd == madeMaster) continue;
    OpenMadeFolders visitor;
    walkTreeBelow(folder.fd, folder.shown.c_str(), &visitor);
    OpenMadeFolders::open(folder.fd, folder.shown);
  }
  if (madeMaster >= 0) OpenMadeFolders::open(madeMaster, master);
  if (masterFd >= 0 && DescriptorFiles_setMode(masterFd, masterMode, 0) != 0) {
    reportModeFailure(master);
  }
}
