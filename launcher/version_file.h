// The update site's JRE version file: the placeholder URL that names no site, the local
// and remote names of the file, and the request for it that lets a proxy detect the
// site (its answer is read only on the download road). Main thread only.
#pragma once

#include <cstdint>

// An update URL of the packaging side that names no update site.
constexpr char PLACEHOLDER_UPDATE_URL[] = "http://0.0.0.0:80/";
constexpr int PLACEHOLDER_UPDATE_URL_LENGTH = 18;
constexpr int MAX_JRE_VERSION_LENGTH = 50;
// Of the JRE version file at most this much is taken: a longer one is a failed download.
constexpr int64_t JRE_VERSION_FILE_MAX_BYTES = 4096;

// True when the first 18 characters of url are the placeholder update URL; false for none.
bool isSentinelUpdateUrl(const char* url);
// The epoch milliseconds as text in a new 101-byte buffer.
char* cacheBusterString();
// Local <qvFolder>/Halvorin-<jreName>-version.txt and remote
// <updateUrl>Halvorin-<jreName>-version.txt?time=<cacheBuster>; false when either does
// not fit its PATH_BUFFER_SIZE buffer.
bool buildVersionFileNames(char* local, char* remote, const char* qvFolder,
                           const char* updateUrl, const char* jreName, const char* cacheBuster);
// The proxy detection request: the version file into the QV folder, outcome ignored.
void fetchVersionFile(const char* qvFolder, const char* updateUrl, const char* jreName);
