#pragma once
// Path texts: joining and existence.
#include <string>

#include "platform/base/CKoError.h"
#include "platform/base/CKoString.h"

namespace I2 {

class CKoPath {
public:
    // directory + "/" + name, with one '/' between them whatever the directory
    // ends with; an empty directory gives the name alone.
    static CKoString Append(const std::string& directory, const std::string& name);
    // True when something exists at path (a dangling symbolic link counts).
    static bool Exists(const std::string& path);
    // The same with the cause of a failed look-up: absence is no error, any
    // other failure (permission, I/O) is returned and leaves `exists` alone.
    static CKoError Exists(const std::string& path, bool& exists);
};

}  // namespace I2
