/*
 * Keeps configuration as one process-wide map of strings behind a shared mutex. Look-ups take the
 * shared lock only long enough to copy the value out, then trim, parse and log outside it; the
 * setters and the file load take the exclusive lock. LoadFromFile parses the whole file into a
 * list before locking, so a bad line leaves the store untouched. It then merges the entries over
 * existing keys.
 */
#include "platform/idxutil/ConfigLoader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "platform/base/ForkGuard.h"
#include "platform/base/Mutex.h"

namespace I2::Utils {

namespace {

// Settings fork() copies whole (ForkGuard.h); a leaf: a value is logged only
// once the lock is let go.
constinit ProcessSharedMutex g_storeMutex;
std::map<std::string, std::string> g_store GUARDED_BY(g_storeMutex);
[[maybe_unused]] const bool g_storeHeldAcrossFork = HoldAcrossFork(g_storeMutex);

// Returns a copy so the lock is released before the caller parses or logs the value.
std::optional<std::string> Lookup(const std::string& key) {
    SharedLock guard(g_storeMutex);
    auto it = g_store.find(key);
    if (it == g_store.end()) return std::nullopt;
    return it->second;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

CKoError ConfigLoader::GetProperty(const std::string& key, const std::string& defaultText, int& out) const {
    std::optional<std::string> value = Lookup(key);
    // An empty default counts as none, so a key cannot default to an empty value.
    if (!value && !defaultText.empty()) value = defaultText;
    if (!value) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kNotFound, "Configuration key [%s] is not set", key.c_str());
    }
    std::string text = Trim(*value);
    // Cleared so that ERANGE afterwards can only come from this strtoll.
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text.c_str(), &end, 10);
    // Rejects trailing text and an empty value: "12abc" stops at 'a', and blank text would
    // otherwise parse as 0.
    if (text.empty() || end == nullptr || *end != '\0') {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Configuration key [%s] value [%s] is not a number", key.c_str(),
                                       value->c_str());
    }
    // Example: "3000000000" fits a long long but exceeds INT_MAX, so it fails with ERANGE and out
    // is unchanged.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ERANGE, "Configuration key [%s] value [%s] is out of range",
                                       key.c_str(), value->c_str());
    }
    out = static_cast<int>(parsed);
    if (m_log.getDebugLevel() >= 5) m_log.Debug("ConfigLoader::GetProperty", "%s = %d", key.c_str(), out);
    return CKoError::Success();
}

CKoError ConfigLoader::GetProperty(const std::string& key, const std::string& defaultText, std::string& out) const {
    std::optional<std::string> value = Lookup(key);
    if (!value && !defaultText.empty()) value = defaultText;
    if (!value) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kNotFound, "Configuration key [%s] is not set", key.c_str());
    }
    // Unlike the int form, the text is returned untrimmed.
    out = *value;
    if (m_log.getDebugLevel() >= 5) m_log.Debug("ConfigLoader::GetProperty", "%s = [%s]", key.c_str(), out.c_str());
    return CKoError::Success();
}

void ConfigLoader::SetProperty(const std::string& key, const std::string& value) {
    ExclusiveLock guard(g_storeMutex);
    g_store[key] = value;
}

void ConfigLoader::RemoveProperty(const std::string& key) {
    ExclusiveLock guard(g_storeMutex);
    g_store.erase(key);
}

void ConfigLoader::ClearProperties() {
    ExclusiveLock guard(g_storeMutex);
    g_store.clear();
}

CKoError ConfigLoader::LoadFromFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        // The stream may leave errno unset, so ENOENT is reported then.
        int e = errno ? errno : ENOENT;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot open configuration file [%s]: %s", path.c_str(),
                                       strerror(e));
    }
    std::vector<std::pair<std::string, std::string>> entries;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string trimmed = Trim(line);
        // '#' starts a comment only as the first non-blank character, so "a=b # c" keeps "b # c"
        // as the value.
        if (trimmed.empty() || trimmed[0] == '#') continue;
        size_t eq = trimmed.find('=');
        // The line is split at the first '=', so "path=a=b" gives key path and value a=b.
        std::string key = eq == std::string::npos ? std::string() : Trim(trimmed.substr(0, eq));
        if (key.empty()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Configuration file [%s] line %d is not KEY=VALUE", path.c_str(), lineNo);
        }
        entries.emplace_back(key, Trim(trimmed.substr(eq + 1)));
    }
    // bad() separates a read failure from the normal end of the file that stops getline.
    if (in.bad()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, EIO, "Cannot read configuration file [%s]", path.c_str());
    }
    ExclusiveLock guard(g_storeMutex);
    // Entries are assigned in file order, so a key repeated in the file keeps its last value, and
    // keys absent from the file stay.
    for (auto& [key, value] : entries) g_store[key] = value;
    return CKoError::Success();
}

}  // namespace I2::Utils
