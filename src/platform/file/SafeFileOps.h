#pragma once
// File-system changes that leave the goal state or report why they could not:
// removing what is already gone succeeds, and a rename never replaces a file.
#include <string>

#include "platform/base/CKoError.h"

namespace I2::Utils {

// Removes a file (not a directory). A missing file is success.
CKoError safeRemove(const std::string& path);
// Moves a file to a name that does not exist yet (EEXIST when it does).
CKoError safeRename(const std::string& from, const std::string& to);
// CKoDirectory::Remove, except that a missing directory is success.
CKoError safeRmDir(const std::string& path, bool recursive, bool contentsOnly);

}  // namespace I2::Utils
