#pragma once
// Pieces shared by the accelerator's file searches and key walks.
#include <cstdint>
#include <vector>

#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "Utils/RWLockGuards.h"
#include "platform/file/CKoFile.h"
#include "platform/recstore/CTreeIndex.h"

namespace I2 {

class ResultSet;
class SearchAccelerator;

namespace AccelSearch {

// The three files of one search or walk, opened read-only under the
// accelerator's read lock, which is taken at construction and held until the
// files are closed.
struct ReadSession {
    explicit ReadSession(SearchAccelerator& accel);
    CKoError Open();

    SearchAccelerator& accel;
    Utils::ReadLockGuard readLock;
    CTreeIndex termIndex;
    CKoFile docOffsets;
    CKoFile docIds;
};

// Reads the 24-byte record of a key at `at` in the document-offset file. A
// short read or a record without its magic is damage: error 22 with `message`,
// which takes the offset (%lld) and the file version (%d).
CKoError ReadKeyRecord(CKoFile& docOffsets, int64_t at, uint32_t version, const char* message,
                       DocIdOffsetRec& record);

// Adds the ids of each chain, given by its newest block, in the order given.
CKoError FetchChains(CKoFile& docIds, const std::vector<int64_t>& chains, ResultSet& result);

// Refuses, with 22, an operation that builds key images of `expected` bytes
// on an accelerator whose key length differs: the term index would read past
// the image or compare only part of it.
CKoError RequireKeyLength(const SearchAccelerator& accel, uint32_t expected, const char* operation);

// A failed write-cache part of a search is logged and the search goes on with
// the files.
void LogCacheError(const Utils::DbgLogger& log, const char* function, const CKoError& err);

}  // namespace AccelSearch
}  // namespace I2
