// GUIDs are RFC 4122 name-based (SHA-1) UUIDs, one namespace for object GUIDs
// and one for version GUIDs, over a byte string that spells every input with
// its length or width, so that no two different input sets spell the same.
#include "platform/idxutil/GuidGenerator.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>

namespace I2 {

namespace {

// Made when the library loads, not behind a static's guard at a first call:
// a child could find such a guard held for ever by a thread of its parent.
const boost::uuids::uuid g_objectNamespace =
    boost::uuids::string_generator()("23f9442c-b7cd-4781-b4a0-3d304404938b");
const boost::uuids::uuid g_versionNamespace =
    boost::uuids::string_generator()("7acebfee-9808-4e11-a8b1-2fdf43cc6413");

const boost::uuids::uuid& ObjectNamespace() { return g_objectNamespace; }

const boost::uuids::uuid& VersionNamespace() { return g_versionNamespace; }

void PutNumber(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void PutText(std::string& out, const std::string& text) {
    PutNumber(out, text.size());
    out += text;
}

std::string FoldedPath(const std::string& path, bool ignoreCase) {
    if (!ignoreCase) return path;
    std::string out = path;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string Hex(const boost::uuids::uuid& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : id) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

}  // namespace

void GetObjectGuid(const std::string& path, bool ignoreCase, char delimiter, std::string& guid) {
    std::string name;
    PutText(name, FoldedPath(path, ignoreCase));
    name.push_back(delimiter);
    guid = Hex(boost::uuids::name_generator_sha1(ObjectNamespace())(name.data(), name.size()));
}

void GetVersionGuid(const std::string& path, const std::string& appGuid, uint64_t mtime, uint64_t ctime,
                    uint64_t size, uint32_t flags, bool ignoreCase, char delimiter, std::string& guid,
                    uint32_t variant) {
    std::string app;
    for (char c : appGuid) {
        if (c == '-') continue;
        app.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    std::string name;
    PutText(name, FoldedPath(path, ignoreCase));
    name.push_back(delimiter);
    PutText(name, app);
    PutNumber(name, mtime);
    PutNumber(name, ctime);
    PutNumber(name, size);
    PutNumber(name, flags);
    PutNumber(name, variant);
    guid = Hex(boost::uuids::name_generator_sha1(VersionNamespace())(name.data(), name.size()));
}

}  // namespace I2
