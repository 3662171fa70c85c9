// A fresh folder for one test, removed with everything in it when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

class ScratchDir {
 public:
  // Creates a new folder below base ("/tmp" unless given).
  explicit ScratchDir(const std::string& base = "/tmp");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Small file helpers for tests.
void writeFileBytes(const std::string& path, const std::string& bytes);
std::string readFileBytes(const std::string& path);
bool pathExists(const std::string& path);
// What an entry itself is (links are never followed); 0, or uid -1, where there is none.
mode_t modeOf(const std::string& path);
uid_t ownerOf(const std::string& path);
bool isLink(const std::string& path);
// Entries of a folder, "." and ".." not counted.
int entryCount(const std::string& folder);
// A stand-in program at path (mode 0755) that only records its calls: it appends its
// arguments, one line a call, to callsFile and exits 0.
void writeRecordingTool(const std::string& path, const std::string& callsFile);
