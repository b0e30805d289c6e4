#pragma once
// Reads configuration values from one process-wide in-memory store.
//
// The host fills the store through the static setters, or loads it from a
// file it names; the library itself consults no environment variable and no
// file of its own. A loader is cheap and is built on the stack for each look-up.
#include <string>

#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "platform/base/OXPlatformInfo.h"

namespace I2::Utils {

class ConfigLoader : public OXPlatformInfo {
public:
    ConfigLoader() = default;

    // The value of `key` into `out`. When the key is absent, `defaultText` is
    // used if it is not empty; otherwise, and whenever the value cannot be
    // read as the output's type, `out` keeps what the caller preset and an
    // error says why (ENOENT absent, EINVAL not a number, ERANGE out of range).
    CKoError GetProperty(const std::string& key, const std::string& defaultText, int& out) const;
    CKoError GetProperty(const std::string& key, const std::string& defaultText, std::string& out) const;

    // Host side.
    static void SetProperty(const std::string& key, const std::string& value);
    static void RemoveProperty(const std::string& key);
    static void ClearProperties();
    // Merges "KEY=VALUE" lines into the store: blanks around key and value are
    // trimmed, empty lines and lines starting with '#' are skipped. A line
    // without '=' or with an empty key fails the whole load (EINVAL, file
    // name and line number in the message) and changes nothing.
    static CKoError LoadFromFile(const std::string& path);

private:
    EvDebug m_log;
};

}  // namespace I2::Utils
