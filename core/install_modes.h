// The modes of the install tree, decided in one place from the install type. A per-user
// or temporary install is closed to other users: folders and programs 0755, other files
// 0644. A "perm_all" install is shared: what the layout opens to everyone is 0777. A run
// as root on a "perm_all" install makes every folder 0700, so that nothing it makes can
// be reached by another user until its last step opens the folders it made
// (core/install_tree.h); the files in them get their layout's modes at once. Until
// setInstallModes runs the tree is closed. Any thread.
#pragma once

#include <sys/types.h>

enum class ModePolicy {
  Closed,       // not "perm_all"
  Shared,       // "perm_all", a run without root rights: modes as the layout has them
  SharedLater,  // "perm_all" as root: its folders 0700 until shareInstallTree opens them
};

// What an entry is, for the mode the layout gives it where it opens it to everyone.
enum class EntryKind { Folder, Program, File };

constexpr mode_t SHARED_MODE = 0777;

// Decides the policy from the tail's "Install Type" and the effective user id.
void setInstallModes(const char* installType);
ModePolicy installModePolicy();

// The mode every folder made in the install tree gets (mkdir, then set exactly).
mode_t folderMode();
// The creation mode of every file made in the install tree (the umask narrows it).
mode_t newFileMode();
// The mode of an entry the shared layout opens to everyone: SHARED_MODE when shared, and
// for a file of a run as root (a folder's is 0700 then); else 0755 for a folder or a
// program, 0644 for any other file.
mode_t layoutMode(EntryKind kind);
// Whether the run may take an entry of this owner: in a per-user or temporary install
// only its own user's (or root's); in a shared install anyone's.
bool ownerTrusted(uid_t owner);
