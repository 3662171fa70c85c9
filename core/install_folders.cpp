/*
 * Builds the install tree's paths and names, and reads installed folder names back. The base
 * folder comes from the password database, and the name builders each format one name and hand it
 * to joinName, which joins it onto the parent or empties the buffer when it would not fit.
 * createTempFolder pairs makeTempFolderName with openNewFolder, drawing a fresh name in the same
 * parent while the old one is taken. PickFolder lists a folder and filters it through
 * folderMatchesName, ownerTrusted and folderVersion, keeping the highest version seen.
 */
#include "core/install_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/folders.h"
#include "core/install_modes.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"

namespace {

const char SHARED_DIR_NAME[] = "/.Halvorin";
const char PLUGIN_SUFFIX[] = ".plugin";
const char TEMP_FOLDER_PREFIX[] = "HalvorinTemp-";

// Entries one listing yields, "." and ".." included; 0 when it cannot be listed.
int32_t entryCount(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;
  int32_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// dst := parent joined with name, built aside so dst may be the parent itself.
char* joinName(char* dst, const char* parent, const char* name, bool nameFits) {
  char joined[PATH_BUFFER_SIZE];
  if (!nameFits) {
    logMessage("[Utils] Folder name too long, refused in '%.200s'\n", parent);
    dst[0] = 0;
    return nullptr;
  }
  // A failure of either step leaves dst empty rather than holding a partial path.
  if (setString(joined, parent) == nullptr || appendPath(joined, name) == nullptr) {
    dst[0] = 0;
    return nullptr;
  }
  memcpy(dst, joined, strlen(joined) + 1);
  return dst;
}

// The n-th '-' (from 1) of text, or NULL.
const char* nthDash(const char* text, int n) {
  const char* at = strchr(text, '-');
  // For "Halvorin-app-12-complete", n = 2 returns the dash just before "12".
  for (int i = 1; i < n && at != nullptr; ++i) at = strchr(at + 1, '-');
  return at;
}

// [begin, end) read the way atol reads text, saturated at the signed 64-bit limits.
int64_t readDecimal(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint64_t value = 0;
  // A negative magnitude may reach 2^63, one more than INT64_MAX, so that INT64_MIN itself can be
  // read.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  for (; p < end && isdigit(static_cast<unsigned char>(*p)); ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // The test is true exactly when value * 10 + digit would pass limit, so the product is never
    // formed. Once saturated, value stays at limit, and "9223372036854775808" reads as INT64_MAX.
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(value);
  // 2^63 cannot be negated as an int64_t, so INT64_MIN is returned directly.
  return value == limit ? INT64_MIN : -static_cast<int64_t>(value);
}

}  // namespace

char* getInstallBaseFolder(const char* installType) {
  char* shared = static_cast<char*>(calloc(PATH_BUFFER_SIZE, 1));
  if (shared == nullptr) {
    logMessage("[Utils] Out of memory\n");
    endProcess(1);
  }
  // A null type is read as empty, which logs as a temporary install and takes the home-folder
  // path.
  const char* type = installType == nullptr ? "" : installType;
  if (strcmp(type, "perm_all") == 0) {
    logMessage("Permanent install for all users\n");
    setString(shared, "/opt");
    return shared;
  }
  if (strcmp(type, "perm_user") == 0) {
    logMessage("Permanent install for current user\n");
  } else {
    logMessage("Temporary install\n");
  }
  // The password database, not HOME: the install must not follow a changed environment.
  const uid_t uid = getuid();
  const struct passwd* entry = getpwuid(uid);
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    logBanner("No home folder for user id %u in the password database! Cannot install.\n",
              static_cast<unsigned>(uid));
    endProcess(1);
  }
  logMessage("HomeDir is %s\n", entry->pw_dir);
  if (!formatText(shared, PATH_BUFFER_SIZE, "%s%s", entry->pw_dir, SHARED_DIR_NAME)) {
    logBanner("Home folder path too long! Cannot install.\n");
    endProcess(1);
  }
  ensureFolder(shared);
  return shared;
}

char* makeCompleteFolderName(char* dst, const char* parent, const char* name,
                             const char* version) {
  char folder[PATH_BUFFER_SIZE];
  const bool fits = formatText(folder, sizeof folder, "Halvorin-%s-%s-complete", name, version);
  return joinName(dst, parent, folder, fits);
}

namespace {

// The parent of path (everything before its last '/'), for a new name beside it.
void parentOf(const char* path, char* parent) {
  const size_t start = lastNameStart(path);
  // The length drops the '/' before the name, and a start of 0 leaves parent empty.
  const size_t length = start == 0 ? 0 : start - 1;
  memcpy(parent, path, length);
  parent[length] = '\0';
}

}  // namespace

char* makeTempFolderName(char* dst, const char* parent) {
  uint64_t number = 0;
  // A short read counts as a failure just as an error does, so a number is never partly random.
  if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
    logMessage("[Utils] No random number for a temporary folder name: %s\n", strerror(errno));
    dst[0] = 0;
    return nullptr;
  }
  char folder[PATH_BUFFER_SIZE];
  // For example, "HalvorinTemp-100-42-app" for second 100 and random number 42.
  const bool fits = formatText(folder, sizeof folder, "%s%ld-%llu-app", TEMP_FOLDER_PREFIX,
                               static_cast<long>(time(nullptr)),
                               static_cast<unsigned long long>(number));
  return joinName(dst, parent, folder, fits);
}

int32_t createTempFolder(char* path, int* heldFd) {
  for (int32_t attempt = 1;; ++attempt) {
    const int fd = openNewFolder(path);
    if (fd >= 0) {
      if (heldFd != nullptr) {
        *heldFd = fd;
      } else {
        close(fd);
      }
      return 0;
    }
    // Only EEXIST leads to another name. Since attempt counts the names tried, openNewFolder runs
    // at most FREE_TEMP_NAME_TRIES times.
    if (errno != EEXIST || attempt == FREE_TEMP_NAME_TRIES) return -1;
    char parent[PATH_BUFFER_SIZE];
    char next[PATH_BUFFER_SIZE];
    parentOf(path, parent);
    if (makeTempFolderName(next, parent) == nullptr) return -1;
    logMessage("[Utils] %s is taken, trying %s\n", path, next);
    // path is rewritten in place, so the caller's buffer must hold PATH_BUFFER_SIZE bytes.
    memcpy(path, next, strlen(next) + 1);
  }
}

char* makeLaunchPropertiesName(char* dst, const char* parent) {
  // The count includes "." and "..", so an empty folder that can be listed gives 2.
  const int32_t count = entryCount(parent);
  const unsigned long long millis = currentTimeMillis();
  char file[PATH_BUFFER_SIZE];
  const bool fits = formatText(file, sizeof file, "HVLaunchProperties-%llu-%d", millis, count);
  return joinName(dst, parent, file, fits);
}

int folderMatchesName(const char* entry, const char* wanted) {
  const size_t length = strlen(entry);
  const size_t suffix = sizeof PLUGIN_SUFFIX - 1;
  // A ".plugin" name returns 1, so it is never a match.
  if (length >= suffix && strcmp(entry + length - suffix, PLUGIN_SUFFIX) == 0) return 1;
  const char* first = nthDash(entry, 1);
  const char* second = first == nullptr ? nullptr : strchr(first + 1, '-');
  // A name with fewer than two dashes has no second field and returns 1.
  if (second == nullptr) return 1;
  // strcmp of field 2 (which ends at the second '-') with the wanted name.
  const size_t fieldLength = static_cast<size_t>(second - first - 1);
  const int head = strncmp(first + 1, wanted, fieldLength);
  if (head != 0) return head;
  // When the field is a proper prefix of wanted, strncmp reports equal, so the next byte of wanted
  // decides. "Halvorin-app-12-complete" against "app" gives fieldLength 3 and wanted[3] == '\0',
  // hence 0.
  return wanted[fieldLength] == '\0' ? 0 : -static_cast<unsigned char>(wanted[fieldLength]);
}

int64_t folderVersion(const char* entry) {
  const char* second = nthDash(entry, 2);
  const char* third = second == nullptr ? nullptr : strchr(second + 1, '-');
  // For "Halvorin-app-12-complete" the digits between the second and third dash read as 12.
  if (third == nullptr) return -1;
  return readDecimal(second + 1, third);
}

char* PickFolder(const char* parent, const char* wanted) {
  DIR* dir = opendir(parent);
  if (dir == nullptr) return nullptr;
  int64_t best = -1;
  char* pick = nullptr;
  while (const struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // Names of two bytes or fewer are skipped, which covers "." and "..".
    if (strlen(name) <= 2) continue;
    if (folderMatchesName(name, wanted) != 0) continue;
    struct stat st;
    // The entry is not followed, so a link is judged by its own owner.
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !ownerTrusted(st.st_uid)) {
      logMessage("[PickFolder] Folder %s is not the running user's, passed over\n", name);
      continue;
    }
    const int64_t version = folderVersion(name);
    logMessage("[PickFolder] Folder %s matches %s with version %ld\n", name, wanted,
               static_cast<long>(version));
    // The strict comparison keeps the first of equal versions. A version of -1 never passes the
    // starting best of -1, so a name with fewer than three dashes is never picked.
    if (version > best) {
      free(pick);
      pick = copyString(name);
      best = version;
      logMessage("[PickFolder] Set latest to %ld %s\n", static_cast<long>(version), name);
    }
  }
  closedir(dir);
  return pick;
}
