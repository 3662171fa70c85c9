/*
 * Builds the local and remote names of the JRE version file and starts its download, unless the
 * update URL is the placeholder. The remote name carries a time query, so each request differs.
 */
#include "launcher/version_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "pipeline/streamer.h"

namespace {

constexpr int CACHE_BUSTER_SIZE = 101;

const char* orEmpty(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

bool isSentinelUpdateUrl(const char* url) {
  // Only the placeholder's length is compared, so a URL that starts with it counts even with more
  // after it.
  return url != nullptr && strncmp(url, PLACEHOLDER_UPDATE_URL, PLACEHOLDER_UPDATE_URL_LENGTH) == 0;
}

char* cacheBusterString() {
  char* text = static_cast<char*>(calloc(CACHE_BUSTER_SIZE, 1));
  if (text == nullptr) {
    logMessage("[Utils] Out of memory\n");
    endProcess(1);
  }
  // calloc zeroes the buffer, and snprintf stays within its 101 bytes.
  snprintf(text, CACHE_BUSTER_SIZE, "%lu", static_cast<unsigned long>(currentTimeMillis()));
  return text;
}

bool buildVersionFileNames(char* local, char* remote, const char* qvFolder,
                           const char* updateUrl, const char* jreName, const char* cacheBuster) {
  char name[PATH_BUFFER_SIZE];
  // On any overflow both outputs are emptied, so a caller never sees a half-built name.
  if (!formatText(name, sizeof name, "Halvorin-%s-version.txt", jreName) ||
      buildPath2(local, qvFolder, name) == nullptr ||
      !formatText(remote, PATH_BUFFER_SIZE, "%s%s?time=%s", orEmpty(updateUrl), name,
                  cacheBuster)) {
    local[0] = 0;
    remote[0] = 0;
    return false;
  }
  return true;
}

void fetchVersionFile(const char* qvFolder, const char* updateUrl, const char* jreName) {
  if (isSentinelUpdateUrl(updateUrl)) {
    logMessage("[Extractor] Invalid Update URL. Skipping...\n");
    return;
  }
  char local[PATH_BUFFER_SIZE];
  char remote[PATH_BUFFER_SIZE];
  char* cacheBuster = cacheBusterString();
  if (buildVersionFileNames(local, remote, qvFolder, updateUrl, jreName, cacheBuster)) {
    // The download is bounded by JRE_VERSION_FILE_MAX_BYTES, and its result is not looked at.
    Streamer_downloadToFile(remote, local, JRE_VERSION_FILE_MAX_BYTES);
  } else {
    logMessage("[Extractor] Version file names do not fit, not asking for the JRE version\n");
  }
  free(cacheBuster);
}
