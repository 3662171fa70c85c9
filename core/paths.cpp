/*
 * Builds and inspects '/'-separated paths in fixed buffers. appendPathN is the single bounded
 * join. buildPathN, and through it buildPath2 to buildPath5, starts from setString and appends
 * each part with appendPath. It stops at the first refusal, leaving the buffer empty. Copies come
 * from malloc, and the index helpers walk the text once, returning -1 when nothing matches.
 */
#include "core/paths.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

void fixSeparators(char* path) { (void)path; }

namespace {

// The joining rule: one '/' between path and part, none after an empty path or one that
// ends with '/'.
bool needsSeparator(const char* path, size_t length) { return length > 0 && path[length - 1] != '/'; }

}  // namespace

char* appendPathN(char* path, size_t size, const char* part) {
  fixSeparators(path);
  const size_t pathLen = strlen(path);
  const size_t partLen = strlen(part);
  const bool needSlash = needsSeparator(path, pathLen);
  const size_t total = pathLen + (needSlash ? 1 : 0) + partLen;
  // total + 1 leaves room for the terminator: path "a" with part "b" gives total 3 (1 + '/' + 1),
  // so size must be at least 4.
  if (total + 1 > size) {
    logMessage("[Utils] Path too long, refused: '%s' + '%s'\n", path, part);
    path[0] = 0;
    return nullptr;
  }
  // The part may lie inside path itself: move it before the '/' can overwrite its end.
  memmove(path + pathLen + (needSlash ? 1 : 0), part, partLen);
  if (needSlash) path[pathLen] = '/';
  path[total] = 0;
  return path;
}

char* appendPath(char* path, const char* part) { return appendPathN(path, PATH_BUFFER_SIZE, part); }

std::string joinPath(const std::string& path, const std::string& part) {
  std::string joined = path;
  // Same rule as appendPathN, with no size limit: "a" and "b" give "a/b", "a/" and "b" give "a/b",
  // "" and "b" give "b".
  if (needsSeparator(joined.data(), joined.size())) joined += '/';
  return joined + part;
}

char* copyFixSeparators(const char* path) {
  char* copy = copyString(path);
  fixSeparators(copy);
  return copy;
}

char* setString(char* buffer, const char* text) {
  const size_t len = strlen(text);
  if (len + 1 > static_cast<size_t>(PATH_BUFFER_SIZE)) {
    logMessage("[Utils] Path too long, refused: '%.200s...'\n", text);
    buffer[0] = 0;
    return nullptr;
  }
  // memmove lets text lie inside buffer, and len + 1 moves the terminator along with it.
  memmove(buffer, text, len + 1);
  return buffer;
}

static char* buildPathN(char* buffer, const char* const* parts, int count) {
  // setString replaces whatever buffer held, so earlier contents never lead the result; any
  // refused step returns NULL with the buffer already emptied.
  if (setString(buffer, parts[0]) == nullptr) return nullptr;
  for (int i = 1; i < count; ++i) {
    if (appendPath(buffer, parts[i]) == nullptr) return nullptr;
  }
  return buffer;
}

char* buildPath2(char* buffer, const char* p1, const char* p2) {
  const char* parts[] = {p1, p2};
  return buildPathN(buffer, parts, 2);
}

char* buildPath3(char* buffer, const char* p1, const char* p2, const char* p3) {
  const char* parts[] = {p1, p2, p3};
  return buildPathN(buffer, parts, 3);
}

char* buildPath4(char* buffer, const char* p1, const char* p2, const char* p3, const char* p4) {
  const char* parts[] = {p1, p2, p3, p4};
  return buildPathN(buffer, parts, 4);
}

char* buildPath5(char* buffer, const char* p1, const char* p2, const char* p3, const char* p4,
                 const char* p5) {
  const char* parts[] = {p1, p2, p3, p4, p5};
  return buildPathN(buffer, parts, 5);
}

char* copyString(const char* text) {
  const size_t len = strlen(text);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) {
    logMessage("[Utils] Out of memory\n");
    endProcess(1);
  }
  memcpy(copy, text, len + 1);
  return copy;
}

char* substring(const char* text, int32_t start, int32_t length) {
  // The result gets length + 1 bytes: substring("hello", 1, 3) copies "ell" and puts the
  // terminator at result[3].
  char* result = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (result == nullptr) {
    logMessage("[Utils] Out of memory\n");
    endProcess(1);
  }
  memcpy(result, text + start, static_cast<size_t>(length));
  result[length] = 0;
  return result;
}

bool staysInFolder(const char* name) {
  return strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int32_t lastIndexOf(const char* text, char c) {
  int32_t found = -1;
  // The scan runs to the end and keeps the latest match: lastIndexOf("a/b/c", '/') gives 3.
  for (int32_t i = 0; text[i] != 0; ++i) {
    if (text[i] == c) found = i;
  }
  return found;
}

size_t lastNameStart(const char* path) {
  const char* slash = strrchr(path, '/');
  // For "a/b/c" the last '/' is at 3, so the name starts at 4; for "c" it is 0.
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

bool hasParentComponent(const char* path) {
  const char* part = path;
  for (;;) {
    const char* slash = strchr(part, '/');
    // Each component runs to the next '/' or the end. "a/../b" is true at its second component,
    // while "a/..b" and "..." are not, their components not being 2 bytes long.
    const size_t length = slash == nullptr ? strlen(part) : static_cast<size_t>(slash - part);
    if (length == 2 && part[0] == '.' && part[1] == '.') return true;
    if (slash == nullptr) return false;
    part = slash + 1;
  }
}

int32_t indexOfNth(const char* text, char c, int32_t n) {
  if (n < 1) return -1;
  int32_t count = 0;
  for (int32_t i = 0; text[i] != 0; ++i) {
    // count grows only on a match: indexOfNth("a.b.c", '.', 2) gives 3.
    if (text[i] == c && ++count == n) return i;
  }
  return -1;
}

char* toAbsolutePath(char* path) {
  // An absolute path comes back as the same pointer, and only a relative one gets a fresh calloc
  // buffer, so which result is the caller's to free follows path[0].
  if (path[0] == '/') return path;
  constexpr size_t SIZE = 1024;
  char* result = static_cast<char*>(calloc(SIZE, 1));
  if (result == nullptr) {
    logMessage("[Utils] Out of memory\n");
    endProcess(1);
  }
  if (getcwd(result, SIZE) == nullptr) {
    logMessage("[Utils] Cannot read the current folder to make '%s' absolute\n", path);
    free(result);
    return nullptr;
  }
  if (appendPathN(result, SIZE, path) == nullptr) {
    free(result);
    return nullptr;
  }
  return result;
}

int32_t getExePath(char* buffer, int32_t size) {
  if (size <= 0) return -1;
  memset(buffer, 0, static_cast<size_t>(size));
  // readlink writes no terminator; reading at most size - 1 bytes into the zeroed buffer keeps its
  // last byte 0.
  const ssize_t n = readlink("/proc/self/exe", buffer, static_cast<size_t>(size - 1));
  if (n < 0) {
    buffer[0] = 0;
    return -1;
  }
  logMessage("Path to exe is %s\n", buffer);
  return 0;
}

bool appendText(char* buffer, size_t size, const char* text) {
  const size_t have = strnlen(buffer, size);
  const size_t add = strlen(text);
  // strnlen stops at size, so a buffer with no terminator within size gives have == size and is
  // refused untouched. For example, "ab" plus "c" in size 4 needs 2 + 1 + 1 = 4 bytes and fits.
  if (have >= size || have + add + 1 > size) return false;
  memcpy(buffer + have, text, add + 1);
  return true;
}

bool formatText(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would need: n == size means the terminator did not
  // fit, so the cut text is dropped.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) buffer[0] = 0;
    return false;
  }
  return true;
}
