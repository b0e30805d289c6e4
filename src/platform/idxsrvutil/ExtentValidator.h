#pragma once
// Extent bitmaps: which extents of each archive file a block-level job has
// indexed, kept per archive file and saved under the view's run-time
// directory; and the ids an index database path names.
#include <cstdint>
#include <map>
#include <string>

#include <roaring/roaring.hh>

#include "platform/base/CKoError.h"
#include "platform/base/OxCriticalSection.h"

namespace I2 {

// A set of 32-bit bit numbers.
class HVBBitMap {
public:
    HVBBitMap();
    explicit HVBBitMap(const std::string& name);

    const std::string& GetName() const { return m_name; }
    const std::string& GetKind() const { return m_kind; }

    void SetBit(uint32_t bit);
    bool IsBitSet(uint32_t bit) const;
    uint64_t Count() const;
    void Union(const HVBBitMap& other);

    // The stored form (runs of set bits); Decode replaces the content and
    // refuses damaged bytes with error 22, leaving the bitmap as it was.
    std::string Encode() const;
    CKoError Decode(const std::string& bytes);

private:
    std::string m_name;
    std::string m_kind;
    Roaring m_bits;
};

class ExtentValidator {
public:
    ExtentValidator();
    ~ExtentValidator();
    ExtentValidator(const ExtentValidator&) = delete;
    ExtentValidator& operator=(const ExtentValidator&) = delete;

    void SetExtentBit(uint32_t afileId, uint32_t extentId);
    bool IsExtentBitSet(uint32_t afileId, uint32_t extentId) const;

    // Writes the bitmaps changed since they were last written or read, one
    // file per archive file under dir/"EVCache" (both created when missing).
    CKoError DumpBitmapToDisk(const std::string& dir);
    // Adds the stored bitmaps to those in memory. A directory that holds none
    // (a view never flushed) is success; a damaged file fails the whole read
    // with error 22 and changes nothing.
    CKoError ReadBitmapFromDisk(const std::string& dir);

private:
    struct Entry {
        HVBBitMap bitmap;
        bool dirty = false;  // changed since last written or read
    };

    std::string CacheDir(const std::string& dir) const { return dir + "/" + m_dirName; }

    // Lock order: m_dumpLock, then m_lock. Files are written and read under
    // m_dumpLock only, so SetExtentBit never waits for the disk.
    OxCriticalSection m_dumpLock ACQUIRED_BEFORE(m_lock);  // one dump or read at a time
    mutable OxCriticalSection m_lock;
    std::map<uint32_t, Entry> m_bitmaps GUARDED_BY(m_lock);
    const std::string m_suffix = ".evprops";
    const std::string m_dirName = "EVCache";
};

// What an index database path names. Path type 1: a database directory,
// "<index root>/<client>/<database>". Path type 2: a view directory in it,
// "<database directory>/<view directory>", the view directory being named by
// its view-component id ("<view id>_<component id>"), or else taken whole as
// the component name.
struct DbIdentifier {
    uint32_t pathType = 0;
    std::string indexRoot;
    std::string clientName;
    std::string databaseName;
    std::string componentName;
    std::string viewId;
    std::string databasePath;
};

// Error 22 for an unknown path type, an empty path, or a view path with no
// database directory above it; ids is then left as it was.
CKoError GetIdsFromPath(const std::string& path, DbIdentifier& ids, uint32_t pathType);

}  // namespace I2
