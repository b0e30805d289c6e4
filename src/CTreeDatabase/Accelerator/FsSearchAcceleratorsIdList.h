#pragma once
// Id-list files: one list of 64-bit ids in a file of its own, for the host.
//
// File format (big-endian integers; no version word, no footer):
//   0    i64  offset of the newest block; -1 before the first block
//   8    u64  id count: the sum of the cache's id counts at every dump
//   16   ...  blocks, each appended at the end of the file
// Block: the 24-byte header of the accelerator id file (DocIdHeader: u32
// magic 0xDEADBEEF, u32 payload bytes, u64 offset of the previous block of
// the list, -1 in the oldest one, u64 ids, always 0 here), then the payload,
// with no padding. The payload is a write-cache id list as it stands (see
// DocIdBlock.h): a leading varint 0, then deltas; a 0 before an id below its
// predecessor restarts the base; an immediate repeat is not stored.
// Every previous offset is below the block that names it (blocks are only
// appended). Bytes no header reaches (blocks of a failed dump, of an earlier
// list after Create) may lie in the file.
#include <cstdint>
#include <string>

#include "CTreeDatabase/Accelerator/DocIdBlock.h"
#include "platform/base/CKoError.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ThisProcess.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/idxsrvutil/MemoryPool.h"
#include "platform/idxutil/RWLock.h"

namespace I2 {

class ResultSet;

// The 16 bytes at the start of a list file.
struct DocIdListFileHeader {
    static constexpr uint32_t BYTES = 16;

    int64_t m_newestBlock = -1;  // -1: no block yet
    uint64_t m_idCount = 0;

    void Normalize(char* out) const;
    void DeNormalize(const char* in);
};

// Collects ids in a write cache (one delta-coded id list from a memory pool)
// and appends it to the file as one block when the pool's memory passes
// ACCEL_MAX_MEM (read at construction; 0 dumps at every add, a negative
// value only when asked) or when asked.
class DocIdListFile {
public:
    DocIdListFile();
    // Writes nothing: ids not dumped are dropped.
    virtual ~DocIdListFile();
    DocIdListFile(const DocIdListFile&) = delete;
    DocIdListFile& operator=(const DocIdListFile&) = delete;

    // Opens or creates the file (0600) and writes an empty header at offset 0.
    CKoError Create(const std::string& name);
    CKoError Add(const std::string& name, uint64_t id) EXCLUDES(m_lock);
    // Appends the cache to the file (which must exist) as one block and
    // empties it. Nothing cached: nothing written. A failed dump keeps every
    // id in the cache. In a forked child's copy nothing is written and the
    // ids stay: they are the parent's to write.
    virtual CKoError dumpDocBlocksToFile(const std::string& name) EXCLUDES(m_lock);
    // Adds every id of the file's list to `result`; the two numbers are not
    // used. A damaged file is 22.
    CKoError Fetch(const std::string& name, uint64_t, uint64_t, ResultSet& result);

    uint64_t GetCacheLimit() const { return m_limit; }

protected:
    const MakerProcess m_maker;

private:
    MemoryPool m_pool GUARDED_BY(m_lock);
    DocIdBlock m_cache GUARDED_BY(m_lock);  // gets its first memory block at the first add after a dump
    OxCriticalSection m_lock;                // over the cache and every dump
    uint64_t m_limit = 0;                    // ACCEL_MAX_MEM, sign-extended
};

// A list kept in a directory the host names. Single-file: "<name>.dat" is
// written and read. Two-file: ids go to "<name>_write.dat", which a commit
// puts in place of "<name>_read.dat", the file readers read.
//
// Only the object whose Create started the write file commits it: a reader
// (Initialize) never does, so a list being written is never published half
// done, nor taken from under its writer.
//
// Locks: the read/write lock before the cache's critical section. Fetch
// reads under the read lock; a single-file dump and a commit's replace run
// under the write lock.
class OrderedNodeList : public DocIdListFile {
public:
    OrderedNodeList(const std::string& name, bool singleFile);
    // Commits the write file this object started (a failure is logged).
    ~OrderedNodeList() override;

    // Writer: stores the directory and starts an empty write file.
    CKoError Create(const std::string& directory);
    // Reader: stores the directory.
    CKoError Initialize(const std::string& directory);
    CKoError Add(uint64_t id);
    CKoError Fetch(uint64_t from, uint64_t to, ResultSet& result);
    CKoError dumpDocBlocksToFile(const std::string& name) override;
    // Dumps the cache to the write file and, with two files, durably
    // replaces the read file by it. With no write file of this object's
    // (none started since the last commit, or only Initialize called) there
    // is nothing to commit: the read file stays as it is. Nor is there in a
    // forked child's copy: its write file is the parent's.
    CKoError FlushAndCommit();

    std::string ReadFilePath() const;
    std::string WriteFilePath() const;

private:
    std::string m_directory;
    std::string m_readFile;
    std::string m_writeFile;
    bool m_singleFile;
    Utils::RWLock m_rwLock;
    // Create started the write file and no commit has taken it since.
    bool m_startedWriteFile GUARDED_BY(m_rwLock) = false;
};

}  // namespace I2
