/*
 * Gives each test its own scratch space: ScratchDir makes a unique folder with mkdtemp and deletes
 * its whole tree when destroyed. The free helpers read, write and inspect files inside it, looking
 * at entries themselves rather than at link targets.
 */
#include "tests/support/scratch_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Failures are ignored and 0 keeps nftw walking, so removal is best effort.
  remove(path);
  return 0;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& base) {
  std::string pattern = base + "/hvtest-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; throwing here means no object exists without a folder.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // FTW_PHYS: links are removed, never followed; FTW_DEPTH: contents before folders.
  chmod(path_.c_str(), 0700);
  nftw(path_.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The check comes after the write, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t ownerOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool isLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int entryCount(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

void writeRecordingTool(const std::string& path, const std::string& callsFile) {
  // echo joins the arguments with spaces, so argument boundaries are not recorded.
  writeFileBytes(path, "#!/bin/sh\necho \"$@\" >> '" + callsFile + "'\nexit 0\n");
  chmod(path.c_str(), 0755);
}
