#pragma once
// Pieces shared by the accelerator's file searches and key walks: the read
// files an accelerator keeps between searches, the session through which a
// search uses them, key records, key walks and chain reads.
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "Utils/RWLockGuards.h"
#include "platform/file/CKoFile.h"
#include "platform/recstore/CTreeIndex.h"

namespace I2 {

class ResultSet;

namespace AccelSearch {

// The three files of an accelerator opened read-only, with what Open found
// in them, kept by the accelerator between searches until its files change
// (a flush, ReCreate, Delete, Create, Initialize or a compaction moves its
// generation on). The term index keeps its read transaction and cursor, so a
// walk steps on until a commit; chain blocks are read at their positions
// into `buffer`, without a seek or a size query.
struct ReadFiles {
    CTreeIndex termIndex;
    CKoFile docOffsets;
    CKoFile docIds;
    uint64_t generation = 0;   // the accelerator's generation when they were opened
    uint32_t version = 0;      // the file version
    uint32_t numKeys = 0;      // the key count
    int64_t recordsEnd = 0;    // the document-offset end offset
    int64_t docIdsSize = 0;    // the document-id file's size
    std::vector<char> buffer;  // chain blocks are read into it
};

// One search or walk over the files: the accelerator's read lock, taken at
// construction and held to the end, and its read files, handed back when the
// session ends. A failure of the files met through it (opening them, the
// term index, a record, a chain) raises the accelerator's FilesFailed.
class ReadSession {
public:
    explicit ReadSession(SearchAccelerator& accel);
    ~ReadSession();
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    // Takes the accelerator's kept read files, or opens them (Open, access 0).
    CKoError Open();

    uint32_t FileVersion() const { return m_files->version; }
    uint32_t NumKeys() const { return m_files->numKeys; }

    // The record offset of one key image; `at` stays 0 when the key is not
    // on disk.
    CKoError FindKey(const char* image, int64_t& at);
    // AccelSearch::WalkKeys over the term index (below). An error of `visit`
    // is its own; one of the index is the files'.
    template <typename Visit>
    CKoError WalkKeys(char* key, const char* from, bool ascending, Visit&& visit);

    // The key record at `at`; damage is 22 with `message` (ReadKeyRecord).
    CKoError ReadRecord(int64_t at, const char* message, DocIdOffsetRec& record);
    // Appends the newest block of the key whose record is at `at` to
    // `chains`, for reading after the walk (RECORD_MESSAGE on damage).
    CKoError CollectChain(int64_t at, std::vector<int64_t>& chains);
    // The chain reads of FetchDocIds and ReturnOnFirstMatching on these files.
    CKoError FetchChain(int64_t newest, ResultSet& result);
    // Adds the ids of each chain, given by its newest block, in the order given.
    CKoError FetchChains(const std::vector<int64_t>& chains, ResultSet& result);
    CKoError FirstMatching(int64_t newest, ResultSet& filter, bool& found);

    SearchAccelerator& accel;

private:
    // Returns `err`, raising FilesFailed when it is an error.
    CKoError Files(CKoError err);

    Utils::ReadLockGuard m_readLock;
    std::unique_ptr<ReadFiles> m_files;
};

// Moves the accelerator's read generation on when it ends: a compaction,
// whose files its caller puts in place of the accelerator's afterwards.
class ReadFilesChange {
public:
    explicit ReadFilesChange(SearchAccelerator& accel) : m_accel(accel) {}
    ~ReadFilesChange();
    ReadFilesChange(const ReadFilesChange&) = delete;
    ReadFilesChange& operator=(const ReadFilesChange&) = delete;

private:
    SearchAccelerator& m_accel;
};

// The chain readers behind FetchDocIds and ReturnOnFirstMatching, on a
// document-id file of `size` bytes, reading blocks into `buffer`.
CKoError FetchChain(CKoFile& docIds, int64_t size, std::vector<char>& buffer, int64_t newest, ResultSet& result);
CKoError FirstMatchingInChain(CKoFile& docIds, int64_t size, std::vector<char>& buffer, int64_t newest,
                              ResultSet& filter, bool& found);

// The message of a damaged key record in the walks and numeric searches
// (offset, file version).
inline constexpr const char* RECORD_MESSAGE =
    "Header corrupted in DocOffset file at offset [%lld], Accelerator Version [%d]";

// Reads the 24-byte record of a key at `at` of the document-offset file,
// whose records end at `end`. A record outside [4, end), a short read or a
// record without its magic is damage: `code` with `message`, which takes the
// offset (%lld) and the file version (%d).
CKoError ReadKeyRecord(CKoFile& docOffsets, int64_t at, int64_t end, uint32_t version, int code, const char* message,
                       DocIdOffsetRec& record);

// Walks the term index in key order from the first key at or above `from`
// (descending: at or below), or from the first (last) key when `from` is
// null. Each key image lands in `key` (key length + 1 bytes) and goes with
// its record offset to visit(key, at, more); visit clears `more` to end the
// walk, and an error of visit or of the index ends it with that error.
template <typename Visit>
CKoError WalkKeys(CTreeIndex& termIndex, char* key, const char* from, bool ascending, Visit&& visit) {
    record_offset_t offset;
    CKoError err;
    if (from != nullptr)
        err = termIndex.Lookup(from, key, offset, ascending ? TTableGreaterOrEqual : TTableLessOrEqual);
    else
        err = ascending ? termIndex.FrsKey(key, offset) : termIndex.LstKey(key, offset);
    bool more = true;
    while (!err.IsError() && offset.isValid() && more) {
        err = visit(static_cast<const char*>(key), CKoFileOffset(offset), more);
        if (!err.IsError() && more)
            err = ascending ? termIndex.NxtKey(key, offset) : termIndex.PrvKey(key, offset);
    }
    return err.Push(FX_LOC);
}

template <typename Visit>
CKoError ReadSession::WalkKeys(char* key, const char* from, bool ascending, Visit&& visit) {
    bool visitFailed = false;
    CKoError err = AccelSearch::WalkKeys(m_files->termIndex, key, from, ascending,
                                         [&](const char* image, int64_t at, bool& more) {
        CKoError step = visit(image, at, more);
        visitFailed = step.IsError();
        return step;
    });
    return visitFailed ? err : Files(err);
}

// Refuses, with 22, an operation that builds key images of `expected` bytes
// on an accelerator whose key length differs: the term index would read past
// the image or compare only part of it.
CKoError RequireKeyLength(const SearchAccelerator& accel, uint32_t expected, const char* operation);

// A lock guard's refusal (std::runtime_error), caught at an exported entry
// point of maintenance (flushes, adds, re-creation, compactions, reports):
// 1001 with its reason, so that no exception leaves the accelerator.
CKoError LockRefused(const FXCodeLocation& where, const std::exception& refusal);

// A failed write-cache part of a search is logged and the search goes on with
// the files.
void LogCacheError(const Utils::DbgLogger& log, const char* function, const CKoError& err);

// The levelled log of the accelerator's code that belongs to no object (the
// passes of the compactions).
const Utils::DbgLogger& AccelLog();

}  // namespace AccelSearch
}  // namespace I2
