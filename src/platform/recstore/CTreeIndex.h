#pragma once
// A key index: fixed-length keys (1 to 64 bytes) in unsigned byte order, each
// with a record_offset_t. One file at the path it is given. Opening and
// closing are cheap: its users open it for every operation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/recstore/CTreeRecordBase.h"

namespace I2 {

class CTreeIndex {
public:
    CTreeIndex();
    ~CTreeIndex();  // closes an open index
    CTreeIndex(const CTreeIndex&) = delete;
    CTreeIndex& operator=(const CTreeIndex&) = delete;

    // Removes the index file at `path`; a missing file is success. The store
    // keeps a closed file open for a quick reopening, which once the file is
    // removed nothing could find by its name again to close: it would hold
    // the file's descriptors and disk space. So that is closed first. An
    // object that still has the file open keeps it until its close.
    static CKoError Remove(const std::string& path);

    // Fails when the file exists.
    CKoError Create(const std::string& path, uint32_t keyLength);
    // Access 0 and 3 open read only.
    CKoError Open(const std::string& path, int access);
    CKoError Close();
    bool IsOpen() const;
    uint32_t GetKeyLength() const;

    // comparator 0 exact, 1 first above, 2 first at or above, 3 last below,
    // 4 last at or below. The found key goes to `foundKey` when not null.
    // Not found, empty and stepping past either end succeed with an invalid
    // offset; NxtKey and PrvKey step from the key last returned: the cursor
    // moves on while no commit came between, else it finds its place again.
    // A step to a key that does not sort past (before) the last one is a
    // damaged index: 22.
    CKoError Lookup(const char* key, char* foundKey, record_offset_t& offset, int comparator);
    CKoError FrsKey(char* key, record_offset_t& offset);
    CKoError LstKey(char* key, record_offset_t& offset);
    CKoError NxtKey(char* key, record_offset_t& offset);
    CKoError PrvKey(char* key, record_offset_t& offset);
    // The number of keys, without a walk.
    CKoError KeyCount(uint64_t& count);
    // Adds a key that is not present; a present key is an error and keeps
    // its offset. The offset must be valid (walks stop on an invalid one).
    CKoError InsertKey(const char* key, record_offset_t offset);
    // Adds keys none of which is present, in one write transaction: all of
    // them or, on any error, none. `images` holds the key images back to
    // back, one per offset.
    CKoError InsertKeys(const std::vector<char>& images, const std::vector<record_offset_t>& offsets);

private:
    struct Impl;
    CKoError Step(int op, const char* probe, char* key, record_offset_t& offset);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace I2
