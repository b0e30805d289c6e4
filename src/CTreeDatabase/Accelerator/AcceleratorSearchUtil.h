#pragma once
// Pieces shared by the accelerator's file searches and key walks.
#include <cstdint>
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

// The three files of one search or walk, opened read-only under the
// accelerator's read lock, which is taken at construction and held until the
// files are closed.
struct ReadSession {
    explicit ReadSession(SearchAccelerator& accel);
    CKoError Open();
    // The key record at `at`; damage is 22 with `message` (ReadKeyRecord).
    CKoError ReadRecord(int64_t at, const char* message, DocIdOffsetRec& record);
    // Appends the newest block of the key whose record is at `at` to
    // `chains`, for reading after the walk (RECORD_MESSAGE on damage).
    CKoError CollectChain(int64_t at, std::vector<int64_t>& chains);

    SearchAccelerator& accel;
    Utils::ReadLockGuard readLock;
    CTreeIndex termIndex;
    CKoFile docOffsets;
    CKoFile docIds;
};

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
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

// Adds the ids of each chain, given by its newest block, in the order given.
CKoError FetchChains(CKoFile& docIds, const std::vector<int64_t>& chains, ResultSet& result);

// Refuses, with 22, an operation that builds key images of `expected` bytes
// on an accelerator whose key length differs: the term index would read past
// the image or compare only part of it.
CKoError RequireKeyLength(const SearchAccelerator& accel, uint32_t expected, const char* operation);

// A failed write-cache part of a search is logged and the search goes on with
// the files.
void LogCacheError(const Utils::DbgLogger& log, const char* function, const CKoError& err);

// The levelled log of the accelerator's code that belongs to no object (the
// passes of the compactions).
const Utils::DbgLogger& AccelLog();

}  // namespace AccelSearch
}  // namespace I2
