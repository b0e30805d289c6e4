#pragma once
// Directory creation and removal.
#include <string>

#include "platform/base/CKoError.h"

namespace I2 {

class CKoDirectory {
public:
    // Creates the directory, mode 0700 whatever the umask (an existing one
    // keeps its mode).
    // recursive: also creates missing parents. An existing directory is no
    // error; an existing non-directory is (EEXIST).
    static CKoError Create(const std::string& path, bool recursive);
    // Removes the directory. recursive: with everything in it (symbolic links
    // are removed, never followed); otherwise it must be empty. contentsOnly:
    // empties it and keeps the directory itself. A missing directory is
    // ENOENT.
    static CKoError Remove(const std::string& path, bool recursive, bool contentsOnly);
};

}  // namespace I2
