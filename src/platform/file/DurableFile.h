#pragma once
// Creating and replacing the library's own files.
//
// Every file the library creates is private to its owner (mode 0600) and
// every directory 0700, whatever the process umask: an index holds the names
// of every file of an organisation. A new file is created exclusively and
// without following links, so a name that already exists (a planted link
// included) is an error, never opened or written through.
//
// A replace writes a temporary file of its own next to the target (created as
// above), syncs it, renames it over the target and syncs the directory, so a
// reader or a crash finds the old content or the new one, never a torn file,
// and a replace that returned survives a crash.
#include <functional>
#include <string>

#include "platform/base/CKoError.h"

namespace I2 {

class CKoFile;

namespace Utils {

inline constexpr int kPrivateFileMode = 0600;
inline constexpr int kPrivateDirectoryMode = 0700;

// Creates `path` as a new file of mode 0600 and opens it with `flags` (the
// access mode and any extra flags such as O_APPEND; O_CREAT, O_EXCL,
// O_NOFOLLOW and O_CLOEXEC are added). An existing name is EEXIST, a link
// ELOOP or EEXIST.
CKoError CreateNewFile(const std::string& path, int flags, CKoFile& file);
// The same for callers that keep the descriptor themselves (close-on-exec).
CKoError CreateNewFile(const std::string& path, int flags, int& fd);

// Replaces `path` (or creates it) with exactly `bytes`, durably.
CKoError ReplaceFileDurably(const std::string& path, const std::string& bytes);
// The same with the content written by `write` into the open temporary
// file; an error from it abandons the replace and is returned.
CKoError ReplaceFileDurably(const std::string& path, const std::function<CKoError(CKoFile&)>& write);

// Puts the existing file `from` in place of `path` (replacing it when it
// exists), durably: `from` is synced, renamed, and the directory synced. A
// failure before the rename leaves both names as they were.
CKoError MoveFileDurably(const std::string& from, const std::string& path);

// Makes the directory's entries durable (renames, creations, removals in it).
CKoError SyncDirectory(const std::string& directory);
// SyncDirectory of the directory that holds `path`.
CKoError SyncParentDirectory(const std::string& path);
// Removes a file and makes the removal durable; a missing file is success
// and syncs nothing.
CKoError RemoveFileDurably(const std::string& path);

}  // namespace Utils
}  // namespace I2
