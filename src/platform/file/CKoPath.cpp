/*
 * Joins path strings and tells whether a name exists, using lstat so a link is looked at, not
 * followed.
 */
#include "platform/file/CKoPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace I2 {

CKoString CKoPath::Append(const std::string& directory, const std::string& name) {
    if (directory.empty()) return CKoString(name);
    std::string joined = directory;
    // Leading slashes of the name are skipped so exactly one separates the parts: "a/" and "/b"
    // give "a/b".
    if (joined.back() != '/') joined.push_back('/');
    size_t skip = 0;
    while (skip < name.size() && name[skip] == '/') ++skip;
    joined.append(name, skip, std::string::npos);
    return CKoString(joined);
}

bool CKoPath::Exists(const std::string& path) {
    bool exists = false;
    CKoError err = Exists(path, exists);
    return !err.IsError() && exists;
}

CKoError CKoPath::Exists(const std::string& path, bool& exists) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        exists = true;
        return CKoError::Success();
    }
    int e = errno;
    // ENOTDIR, where a middle part of the path is not a directory, means absence just as ENOENT
    // does.
    if (e == ENOENT || e == ENOTDIR) {
        exists = false;
        return CKoError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot look up path [%s]: %s", path.c_str(), strerror(e));
}

}  // namespace I2
