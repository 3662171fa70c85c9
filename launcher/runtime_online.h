// The online road of the runtime setup: a compatible system runtime copied into the
// master folder (launcher/runtime_search), else the runtime named by the update site's
// version file downloaded. Main thread only, like the rest of the runtime setup.
#pragma once

#include "launcher/run.h"

// The online road: the system runtime search, else the download. Returns with
// run->jreTemp (filled) and run->jreFolder named, or ends the process; the caller runs
// the common ending.
void RuntimeSetup_onlineRoad(ExtractorRun* run);

// Reads the JRE version, the version file's first token (up to a CR, LF, blank or the
// end), into run->jreVersion. A file that cannot be opened reads as empty; a token
// longer than MAX_JRE_VERSION_LENGTH or holding a '/' (the version becomes part of folder
// names) ends the process with status 1.
void readJreVersionFile(ExtractorRun* run, const char* path);
