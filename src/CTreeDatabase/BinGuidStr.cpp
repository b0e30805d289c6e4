/*
 * Converts GUIDs between their 16-byte stored form and host text, and compares them with memcmp,
 * which orders by unsigned byte values so the first differing byte decides.
 */
#include "CTreeDatabase/BinGuidStr.h"

#include <algorithm>
#include <cstring>

#include "platform/base/EvDebug.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {

BinGuidStr_t::BinGuidStr_t() { memset(guid, 0, sizeof guid); }

BinGuidStr_t::BinGuidStr_t(const char* bytes) { memcpy(guid, bytes, sizeof guid); }

BinGuidStr_t::BinGuidStr_t(std::string text) {
    // Hyphens are removed wherever they appear, so hyphenated and bare 32-digit text give the same
    // bytes.
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    // Never more than the 16 bytes: the conversion refuses any text but 32
    // digits and then leaves them all zero.
    if (!Utils::md5_str_to_bytes(text, guid) && !text.empty()) {
        // Empty text gives the zero GUID without a log line; only rejected non-empty text reaches
        // this log.
        Utils::DbgLogger log;
        if (log.getDebugLevel() >= 0) {
            log.Debug(log.getDebugLevel() > 1 ? __PRETTY_FUNCTION__ : "",
                      "Invalid GUID text [%.64s] of length [%zu], using the zero GUID", text.c_str(), text.size());
        }
    }
}

BinGuidStr_t& BinGuidStr_t::operator=(const char* bytes) {
    memcpy(guid, bytes, sizeof guid);
    return *this;
}

bool BinGuidStr_t::operator<(const BinGuidStr_t& other) const { return memcmp(guid, other.guid, sizeof guid) < 0; }

bool BinGuidStr_t::operator==(const BinGuidStr_t& other) const {
    return memcmp(guid, other.guid, sizeof guid) == 0;
}

bool BinGuidStr_t::operator==(const char* bytes) const { return memcmp(guid, bytes, sizeof guid) == 0; }

}  // namespace I2
