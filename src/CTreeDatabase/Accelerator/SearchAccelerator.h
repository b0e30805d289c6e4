#pragma once
// SearchAccelerator: an inverted index from keys to sets of 64-bit ids, kept
// in three files of one directory plus an in-memory write cache (TermMap).
//
// On-disk format. For an accelerator named N in directory D:
//   D/N_terms.idx         term index (CTreeIndex, fixed key length): key image
//                         -> record_offset_t, the byte offset of the key's
//                         record in the document-offset file
//   D/N_docidoffsets.dat  document-offset file
//   D/N_docids.dat        document-id file
// Every integer in the two data files is big-endian.
//
// Key images are exactly key-length bytes, ordered by the index as unsigned
// byte strings:
//   kind 0 text      the token's bytes (lower-cased by Tokenize), cut at the
//                    key length, zero-filled (24 for file names, 8 for extensions)
//   kind 1 numeric   the value, 8 bytes
//   kind 2 bucketed  the bucket number, 8 bytes
//   kind 3 prefixed  16-bit prefix, 2 bytes, then the 64-bit value, 8 bytes
// so numeric keys walk in numeric order and each prefix is one contiguous run.
//
// Document-offset file:
//   0          u32  version word, 1
//   4 + 24k    24   record of key k, in the order keys were first written
//   4 + 24n    u32  footer 0xDEADCAFE (version 1 only)
// Record (DocIdOffsetRec): u32 magic 0xDEADBEEF @0, u32 free bytes @4 (the
// padding left after the newest block's payload, 1..24 once the key has a
// block), u64 newest-block offset @8, u64 total ids of the chain @16. A record
// never moves once written; the term index points at it.
//
// Document-id file:
//   0          u32  version word, 1
//   4 ...           blocks, in the order they were appended
//   end - 4    u32  footer 0xDEADCAFE (version 1 only)
// Block: 24-byte header (DocIdHeader: u32 magic 0xDEADBEEF @0, u32 payload
// bytes @4, u64 offset of the key's previous block @8 (0 = none), u64 id
// count @16), the payload, then 24 - payload % 24 zero bytes of padding
// (1..24). So every block spans a multiple of 24 bytes and, in a version-1
// file, starts at 4 + 24j. A later flush may write a batch into the padding
// of a key's newest block only when the batch is strictly shorter than the
// padding, so the padding keeps 24 - payload % 24 and at least one byte.
//
// Payload: one batch per flush that wrote into the block. A batch is unsigned
// LEB128 varints: 0, then each id as the difference to the previous id; a 0
// before an id smaller than its predecessor restarts the base at 0 (the next
// varint is an absolute id). A decoder adds every varint to a running value
// and treats a 0 that arrives while the value is not 0 as that restart, so an
// id of 0 is never read back.
//
// Id chain: a key's newest block names its previous block and so on down to
// the first; blocks are only appended, so every previous offset is smaller
// than the offset naming it. A key's ids are the union of its chain's ids.
//
// End offsets: for version 1 each data file's end offset is its size - 4 (the
// footer's position, where the next append starts) and the key count is
// (4 + 24n) / 24; for any other version word there is no footer and the end
// offset is the file size. A flush that appends writes over the footer and
// writes it back when it completes, so a version-1 file without its footer is
// the mark of an interrupted or failed flush: Open and isCorrupt report 22.
//
// Locks, in the order they are taken; nothing takes them in another order:
//   1. the write cache's write lock (TermMap::GetLock): adds, and a flush for
//      its whole run. An add takes nothing else, so no search holds it up.
//   2. the write cache's pin (TermMap::GetPin): a search holds it shared while
//      it walks the cache, beside the adds and the other searches, and lets
//      it go before it reads the files; a flush holds it exclusively from
//      before its first write until the cache is emptied.
//   3. the accelerator's read/write lock: file readers read, a flush (inside
//      1 and 2) or a re-creation writes.
//   4. the lock of the kept read files, held for a few moves of pointers only.
// A search reads the cache before the files, and a flush empties the cache
// only after the files hold its ids, so a search finds every id whose add
// returned before it began: in the cache or, moved by a flush meanwhile, in
// the files. What a flush costs: adds wait for its whole run (as it moves
// their keys); it waits for the cache walks under way (at most one per
// searching thread, since a waiting flush keeps new ones out), and cache
// searches wait for it, as file searches wait for its write lock.
//
// Failed files: an add's or a flush's write, or a search's read, that fails
// on the files (damaged bytes, an I/O error, a full disk) raises FilesFailed,
// which only a new Create (or ReCreate) of the files lowers. The ids of a
// failed write stay in the write cache, so searches still find them; the
// owner, which can make the keys again from its own records, rebuilds the
// accelerator. A caller's bad argument, a refused lock or a walk that its
// callback ended raises nothing.
//
// Read path: the searches keep the three files open between calls, with the
// term index's read transaction (AccelSearch::ReadFiles), so that a search
// costs no open and a walk steps one cursor; every change of the files
// (flush, ReCreate, Delete, Create, Initialize, compaction) moves a
// generation number on and the next search opens them again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CTreeDatabase/Accelerator/TermMap.h"
#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ThisProcess.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/file/CKoFile.h"
#include "Utils/RWLockGuards.h"
#include "platform/recstore/CTreeIndex.h"

namespace I2 {

class ResultSet;
class Statistics;
namespace Utils {
class BitMappedValue;
}
namespace AccelSearch {
struct ReadFiles;
class ReadFilesChange;
class ReadSession;
}

// The key kind of an accelerator, fixed at construction.
enum ACCELERATOR_TYPE : uint32_t {
    ACCEL_TEXT_TOKENS = 0,
    ACCEL_NUMERIC_IDS = 1,
    ACCEL_BUCKETED_NUMBERS = 2,
    ACCEL_PREFIXED_NUMBERS = 3,
};

extern const char* const DOCID_FILE_NAME;        // "docids.dat"
extern const char* const DOC_OFFSETS_FILE_NAME;  // "docidoffsets.dat"
extern const char* const TERM_IDX_FILE_NAME;     // "terms.idx"
extern const char* const TERM_TABLE_NAME;        // "terms"; not used by the engine

constexpr uint32_t ACCELERATOR_VERSION_HEADER = 1;
constexpr uint32_t ACCELERATOR_FOOTER = 0xDEADCAFE;
constexpr uint32_t MIN_BLOCK_SIZE = 24;  // record and block-header size
extern const char MIN_BLOCK_BUFF[MIN_BLOCK_SIZE];  // zero bytes for padding

// Key hash of the write cache: h = 5 * h + byte over the bytes taken
// unsigned, in 32-bit arithmetic from 0.
uint32_t compute_hash(const std::string& key);
uint32_t compute_hash(const char* p, uint64_t n);

// Conversions between a file offset and the term index's value type.
int64_t CKoFileOffset(const record_offset_t& r);
record_offset_t RecordOffset(int64_t offset);

class SearchAccelerator {
public:
    SearchAccelerator(const std::string& name, ACCELERATOR_TYPE type, uint32_t keyLength, uint64_t bucketMask);
    // Flushes the write cache (in the process that made the accelerator, as
    // every flush); a failure is logged, since the ids it could not write
    // are lost with the object.
    virtual ~SearchAccelerator();
    SearchAccelerator(const SearchAccelerator&) = delete;
    SearchAccelerator& operator=(const SearchAccelerator&) = delete;

    // Lifecycle of the three files.
    void Initialize(const std::string& directory);
    CKoError Create(const std::string& directory);
    // Opens the three files in the directory (access 1 or 2 read-write, else
    // read-only), checks the version-1 footers, sets the file version, key
    // count and end offsets, and leaves both data files at their end offsets.
    // Runs under the caller's lock. Note the order: offsets file, then id file.
    CKoError Open(CTreeIndex& termIndex, CKoFile& docOffsets, CKoFile& docIds, TTableAccessEnum access);
    // Success when the three files open, their footers are present, both
    // data files end on a whole record or block and the term index names no
    // more keys than the offsets file holds records: what an interrupted
    // flush leaves fails one of these. Nothing is walked.
    CKoError isCorrupt(bool readOnlyView);
    CKoError Delete(const std::string& directory);
    CKoError ReCreate(const std::string& directory);

    // Adding ids. Each add may flush the cache when its memory passes the
    // limit; the only error an add returns is that flush's.
    void Tokenize(const char* text, std::vector<std::string>& tokens) const;
    void TokenizeRegex(const char* pattern, std::vector<std::string>& tokens) const;
    // The tokens of the text in one cache add, up to one that takes the
    // cache past its limit (its flush follows, as after a single add).
    CKoError Add(const std::string& text, uint64_t docId);
    CKoError AddToken(const std::string& token, uint64_t docId);
    CKoError AddPrefixKeyToken(const char* key, uint64_t docId);
    // `count` keys of key-length bytes, end to end, in a few cache adds of
    // many keys each, with the limit test of a single add after each key.
    // Every key is added whatever a flush between them answered; the first
    // failure is returned.
    CKoError AddPrefixKeyTokens(const char* keys, size_t count, uint64_t docId);
    CKoError Add(uint64_t key, uint64_t docId);
    CKoError AddDocIds(uint64_t key, std::vector<uint64_t>& docIds);

    // Searches
    // All of them only add to the caller's sets and never clear them. Those
    // that also read the write cache ask it first; its failure is logged, not
    // returned. File parts run under the read lock.
    // The write cache alone, keys in their stored form.
    CKoError SearchTokenInCache(const std::string& token, ResultSet& result);
    CKoError SearchPrefixTokenInCache(const char* key, ResultSet& result);
    CKoError SearchInCache(std::vector<uint64_t>& keys, ResultSet& result);
    CKoError SearchInCache(ResultSet& keys, ResultSet& result);
    CKoError SearchInCache(uint64_t key, ResultSet& result);
    CKoError PatternSearchInCache(const std::string& pattern, char delimiter, ResultSet& result);
    CKoError RangeSearchInCache(const uint64_t& low, bool lowPartial, const uint64_t& high, bool highPartial,
                                ResultSet& exact, ResultSet& boundary);
    // One key: a text token (kind 0) or a binary key of the key length.
    CKoError Search(const std::string& key, ResultSet& result);
    // Several keys as bytes, lower-cased for kind 0; the files only.
    CKoError Search(const std::vector<std::string>& keys, ResultSet& result);
    CKoError Search(uint64_t key, ResultSet& result);
    // Sorts `keys` ascending in place, also when it fails.
    CKoError Search(std::vector<uint64_t>& keys, ResultSet& result);
    // The keys are the members of an ordered set.
    CKoError Search(ResultSet& keys, ResultSet& result);
    // As the vector Search; appends to `missing`, ascending, every requested
    // key with no ids in the files (cached ids do not count).
    CKoError SearchAndReturnMissingKeys(std::vector<uint64_t>& keys, ResultSet& result,
                                        std::vector<uint64_t>& missing);
    // Key walks over the files only, in index order. The callback gets the key
    // (text keys terminated; others as their image plus a zero byte), the
    // key's ids and `context`; it runs under the read lock and must not flush
    // or re-create this accelerator. Its error ends the walk.
    using EntryCallback = std::function<CKoError(const char* key, ResultSet& ids, void* context)>;
    CKoError ForEachEntry(const EntryCallback& callback, void* context);
    // Numeric keys whose chains hold an id of `filter`, inserted into `keys`.
    CKoError FindMatchingKeys(ResultSet& filter, std::set<uint64_t>& keys);
    // Every numeric key, appended in ascending order.
    CKoError GetKeys(std::vector<uint64_t>& keys);
    // Text keys matching a wildcard pattern, ignoring case.
    CKoError PatternSearch(const std::string& pattern, char delimiter, ResultSet& result);
    // As PatternSearch into `exact`; keys that fill the key length and may be
    // cut tokens the pattern could match go to `probable` (files only).
    CKoError PatternSearchAndGiveProbableTruncatedIds(const std::string& pattern, char delimiter, ResultSet& exact,
                                                      ResultSet& probable);
    // Ids of keys in [low, high]. A key equal to low goes to `boundary` when
    // lowPartial is set; else a key equal to high when highPartial is set;
    // every other key of the range to `exact`.
    CKoError RangeSearch(const uint64_t& low, bool lowPartial, const uint64_t& high, bool highPartial,
                         ResultSet& exact, ResultSet& boundary);
    // The same over the keys (prefix, value); the files only.
    CKoError RangeSearchWithKeyPrefix(uint16_t prefix, const uint64_t& low, bool lowPartial, const uint64_t& high,
                                      bool highPartial, ResultSet& exact, ResultSet& boundary);
    // One page of a walk over the numeric keys from `startKey` (0: from the
    // first key ascending, the last descending): `output` becomes the ids of
    // the keys walked that `filter` holds, once at least `limit` of them were
    // found or the walk ended. `startKey` is set to where the next page
    // begins; `done` is set (never cleared) when the walk reached the end of
    // the index. The files only.
    CKoError RangeIntersect(uint64_t limit, uint64_t& startKey, bool ascending, ResultSet& output, ResultSet& filter,
                            bool& done);

    // Writes the whole write cache to the files.
    CKoError Flush();
    // Moves the write cache into the files when forced or when its memory has
    // reached the limit. In a forked child's copy it writes nothing and
    // succeeds, keeping the cache: the ids are the parent's to write.
    CKoError dumpTermsToDisk(bool force);

    // Adds every id of the chain whose newest block is at `offset` to
    // `result` (not cleared first). Damaged data gives 22, a chain that does
    // not point backwards 1001. Moves the file position.
    static CKoError FetchDocIds(CKoFile& docIds, int64_t offset, ResultSet& result);
    // Sets `found` when an id of the chain is in `filter`; never clears it.
    CKoError ReturnOnFirstMatching(CKoFile& docIds, int64_t offset, ResultSet& filter, bool& found);

    // Whether the files failed since they were last created (top of this file).
    bool FilesFailed() const { return m_filesFailed.load(std::memory_order_acquire); }

    Utils::RWLock* GetLock() RETURN_CAPABILITY(*m_lock) { return m_lock.get(); }
    unsigned int GetNumKeys() const { return m_numKeys.load(std::memory_order_relaxed); }
    const std::string& getName() const { return m_name; }

    const std::string& GetDirectory() const { return m_directory; }
    ACCELERATOR_TYPE GetType() const { return m_type; }
    uint32_t GetKeyLength() const { return m_keyLength; }
    uint64_t GetBucketMask() const { return m_bucketMask; }
    uint64_t GetCacheLimit() const { return m_cacheLimit; }
    uint32_t GetFileVersion() const { return m_fileVersion.load(std::memory_order_relaxed); }
    int64_t GetDocIdEndOffset() const { return m_docIdEnd.load(std::memory_order_relaxed); }
    int64_t GetDocOffsetEndOffset() const { return m_docOffsetEnd.load(std::memory_order_relaxed); }
    TermMap& GetTermMap() { return m_termMap; }

    std::string TermIndexPath() const;
    std::string DocOffsetsPath() const;
    std::string DocIdsPath() const;

    // Statistics and compaction
    // Reports over the accelerator files only; ids still in the write cache
    // are not seen. Each holds the read lock for its whole run.
    CKoError GetStatistics(Statistics& stats);
    // (key, total ids) per key in key order, appended; numeric kind only.
    CKoError GetNumericKeysAndFrequencies(std::vector<std::pair<uint64_t, uint64_t>>& keysAndCounts);
    // One line per key: "key ::: total" and, unless keysOnly, " ::: " and
    // the ids in ascending order, each followed by ",".
    CKoError DumpToFile(const char* path, bool keysOnly);
    // Compacts into `newDirectory`, where Create has made this accelerator's
    // files, dropping every id of `removed`. Without a key bitmap this is
    // BlockCompact; with one, every key left with ids gets one new block
    // (and a kind-1 key outside a non-empty bitmap is dropped unread).
    CKoError Compact(const ResultSet& removed, const std::string& newDirectory,
                     const Utils::BitMappedValue* keyBitmap);
    // Both rewrite every key's chain into sorted blocks, keeping every record
    // at its position, and put a copy of this accelerator's term index beside
    // the new data files. BlockCompact reads the whole id file into memory
    // (so refuses files above 1,000 MiB); ChainCompact streams it once.
    CKoError BlockCompact(const ResultSet& removed, const std::string& newDirectory);
    CKoError ChainCompact(const ResultSet& removed, const std::string& newDirectory);

protected:
    friend class AccelSearch::ReadFilesChange;
    friend class AccelSearch::ReadSession;

    // The same with a read/write lock of the caller's (a lock that refuses,
    // in tests).
    SearchAccelerator(const std::string& name, ACCELERATOR_TYPE type, uint32_t keyLength, uint64_t bucketMask,
                      std::unique_ptr<Utils::RWLock> lock);

    // The read files the searches keep between calls (AccelSearch::ReadFiles).
    uint64_t ReadGeneration() const { return m_readGeneration.load(std::memory_order_acquire); }
    // Kept files of the current generation, or null.
    std::unique_ptr<AccelSearch::ReadFiles> TakeReadFiles();
    // Keeps them for the next search, unless they are stale or enough are kept.
    void ReturnReadFiles(std::unique_ptr<AccelSearch::ReadFiles> files);
    // The files are changing (flush, ReCreate, Delete, Create, Initialize,
    // compaction): the kept ones are closed and those in use are closed when
    // their search ends; the next search opens them again.
    void InvalidateReadFiles();
    // Raises FilesFailed; the first failure since the files were made is logged.
    void NoteFilesFailed(const CKoError& err);
    // isCorrupt's tests; the caller holds the read lock.
    CKoError TestFiles(bool readOnlyView) REQUIRES_SHARED(*m_lock);

    // The flush's walk over the cache; the caller holds both locks and has
    // opened the files.
    CKoError WriteCachedKeys(CTreeIndex& termIndex, CKoFile& docOffsets, CKoFile& docIds)
        REQUIRES(*m_lock, m_termMap.GetLock(), m_termMap.GetPin());
    // Adds the limit test after a cache add.
    CKoError FlushIfOverLimit(uint64_t memory, bool force);

    TermMap m_termMap;
    // Set by every Open, which readers run under the read lock, and advanced
    // by the flush under the write lock: atomic so that concurrent readers
    // storing the same values do not race.
    std::atomic<int64_t> m_docIdEnd{0};
    std::atomic<int64_t> m_docOffsetEnd{0};
    const uint32_t m_keyLength;
    const ACCELERATOR_TYPE m_type;
    std::string m_directory;  // set before concurrent use begins
    const std::string m_name;
    const std::unique_ptr<Utils::RWLock> m_lock;
    uint64_t m_cacheLimit = 0;     // ACCEL_MAX_MEM, sign-extended
    const uint64_t m_bucketMask;   // passed on to the compactions' temporary accelerators
    std::atomic<uint32_t> m_fileVersion{ACCELERATOR_VERSION_HEADER};
    std::atomic<uint32_t> m_numKeys{0};
    Utils::DbgLogger m_log;
    // A forked child's copy holds ids its parent has yet to write, which only
    // the parent writes.
    const MakerProcess m_maker;
    // Moved on by every change of the files; read files opened before are stale.
    std::atomic<uint64_t> m_readGeneration{1};
    std::atomic<bool> m_filesFailed{false};
    // Taken alone, never while another lock is requested.
    OxCriticalSection m_readFilesLock;
    std::vector<std::unique_ptr<AccelSearch::ReadFiles>> m_idleReadFiles GUARDED_BY(m_readFilesLock);
};

}  // namespace I2
