// Folders of the install tree: making one level, telling whether an entry exists, and
// emptying a tree. Folders are opened without following a link at their name, and a
// tree is walked by descriptor (core/tree_walk.h), never through a symbolic link, also
// when one is swapped in during the walk. Modes come from core/install_modes.h. Failures
// are returned or logged, never fatal. Any thread.
#pragma once

#include <cstdint>

// 0 when path is a folder or was made (DescriptorFiles_makeFolder with folderMode, then
// set to the layout's mode as chmod777 sets and logs it: a mode that cannot be set is
// logged, the folder still made), -1 with errno set: mkdir's when mkdir failed, ELOOP
// when the name is a symbolic link (never taken for a folder, whatever it points to), or
// ELOOP, ENOTDIR or EPERM when what stands at the name once made is not the folder made
// (another hand swapped it in; left as it is). A folder another run made between the
// look and the mkdir is -1 with EEXIST too, as mkdir told it, though it gets the layout's
// mode (not in a run as root on a shared install). Something else at the name (a file,
// a FIFO) is left exactly as it was, its mode included: -1 with EEXIST.
int32_t ensureFolder(const char* path);
// ensureFolder for name in the open folder dirFd; shown is its path for the log lines.
int32_t ensureFolderAt(int dirFd, const char* name, const char* shown);
// Makes a new folder of folderMode (DescriptorFiles_makeFolder, the mode logged as
// chmod777 logs it): 0 only when this call created it; -1 with errno set (EEXIST when
// anything of that name exists) otherwise.
int32_t createFolderExclusive(const char* path);
// createFolderExclusive that returns a descriptor of the folder made (close-on-exec, the
// caller's), opened without following a link and checked to be the running user's
// (ELOOP, ENOTDIR or EPERM when something else was swapped in at the name), or -1 with
// errno set.
int openNewFolder(const char* path);
// Folders made by these calls in a run as root on a shared install are held for the
// run's end (holdMadeFolder, core/install_tree.h).

// 1 when path names an entry this user may read, or a symbolic link (never followed),
// else 0; both logged. Nothing is opened: a FIFO or device at the name is not touched.
int32_t fileExists(const char* path);

// Empties a folder tree, keeping the folder. A symbolic link is removed itself, never
// descended into, also when it replaced a folder during the walk ("Failed to delete");
// a folder path that is itself a link is not opened. 0 when the folder was listed
// (whatever failed inside), 1 when it cannot be opened or the walk failed (a listing
// error, a tree too deep).
int32_t DeleteFolder(const char* folder);
