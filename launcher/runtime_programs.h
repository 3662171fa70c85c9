// The programs of an installed runtime folder that the launcher itself runs: bin/java
// (the class-data dump) and bin/unpack200 (pack200 entries). Main thread only; a path
// that cannot be had ends the process with status 1.
#pragma once

// <folder>/bin/java, made 0755 (a banner when that fails); new buffer.
char* locateJavaExe(const char* folder);
// <folder>/bin/unpack200, given the layout's program mode (a banner when that fails); new buffer.
char* locateUnpack200(const char* folder);
// Runs <folder>/bin/java (locateJavaExe) with "-Xshare:dump" and waits for it, at most
// WORK_CHILD_LIMIT_SECONDS (then it is killed); the caller logs its own "Regenerating
// jsa" line.
void regenerateClassData(const char* folder);
