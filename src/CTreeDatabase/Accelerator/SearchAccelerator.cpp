#include "CTreeDatabase/Accelerator/SearchAccelerator.h"

#include <fcntl.h>

#include <iterator>
#include <utility>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "Utils/ByteOrder.h"
#include "platform/file/CKoPath.h"
#include "platform/file/DurableFile.h"
#include "platform/file/SafeFileOps.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

const char* const DOCID_FILE_NAME = "docids.dat";
const char* const DOC_OFFSETS_FILE_NAME = "docidoffsets.dat";
const char* const TERM_IDX_FILE_NAME = "terms.idx";
const char* const TERM_TABLE_NAME = "terms";
const char MIN_BLOCK_BUFF[MIN_BLOCK_SIZE] = {};

namespace {

bool WritableAccess(TTableAccessEnum access) {
    return access == TTableAccessWrite || access == TTableAccessExclusive;
}

// Reads one big-endian word at the file's current position.
CKoError ReadWord(CKoFile& file, uint32_t& word, bool& complete) {
    char bytes[4];
    uint64_t got = 0;
    CKoError err = file.Read(bytes, sizeof(bytes), &got);
    if (err.IsError())
        return err.Push(FX_LOC);
    complete = got == sizeof(bytes);
    netorder_bytes_to_host_value(bytes, word);
    return CKoError::Success();
}

// Positions `file` at its end offset (before the footer for version 1) and
// checks the footer there.
CKoError SeekToEnd(CKoFile& file, uint32_t version, int64_t& end, const char* footerMessage,
                   const std::string& accelName) {
    const bool hasFooter = version == ACCELERATOR_VERSION_HEADER;
    CKoError err = file.Seek(hasFooter ? -4 : 0, 2, &end);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (!hasFooter)
        return CKoError::Success();
    uint32_t footer = 0;
    bool complete = false;
    err = ReadWord(file, footer, complete);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (!complete || footer != ACCELERATOR_FOOTER)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, footerMessage, accelName.c_str());
    err = AccelIo::SeekTo(file, end);
    return err.Push(FX_LOC);
}

// Creates a data file holding only the version word and the footer: a new
// private file (0600; the files hold every key of the accelerator), so a name
// that exists, a planted link included, is refused and never written through.
CKoError CreateDataFile(const std::string& path) {
    CKoFile file;
    CKoError err = Utils::CreateNewFile(path, O_RDWR, file);
    if (err.IsError())
        return err.Push(FX_LOC);
    char image[8];
    host_value_to_netorder_bytes(ACCELERATOR_VERSION_HEADER, image);
    host_value_to_netorder_bytes(ACCELERATOR_FOOTER, image + 4);
    err = AccelIo::WriteAt(file, 0, image, sizeof(image));
    return err.Push(FX_LOC);
}

// Removes each existing file in order: the term index first, through the
// store, which lets go of it, then the two data files. With `stopAtFirst`
// the first failure ends the walk; otherwise every file is tried and the
// last failure returned.
CKoError RemoveFiles(const std::string (&paths)[3], bool stopAtFirst) {
    CKoError result;
    for (size_t i = 0; i < std::size(paths); ++i) {
        const std::string& path = paths[i];
        if (!CKoPath::Exists(path))
            continue;
        CKoError err = i == 0 ? CTreeIndex::Remove(path) : Utils::safeRemove(path);
        if (err.IsError()) {
            result = err.Push(FX_LOC);
            if (stopAtFirst)
                return result;
        }
    }
    return result;
}

}  // namespace

uint32_t compute_hash(const char* p, uint64_t n) {
    uint32_t h = 0;
    for (uint64_t i = 0; i < n; ++i)
        h = 5 * h + static_cast<unsigned char>(p[i]);
    return h;
}

uint32_t compute_hash(const std::string& key) {
    return compute_hash(key.data(), key.size());
}

int64_t CKoFileOffset(const record_offset_t& r) {
    return static_cast<int64_t>((static_cast<uint64_t>(r.high) << 32) | r.low);
}

record_offset_t RecordOffset(int64_t offset) {
    record_offset_t r;
    r.low = static_cast<uint32_t>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    r.high = static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32);
    return r;
}

SearchAccelerator::SearchAccelerator(const std::string& name, ACCELERATOR_TYPE type, uint32_t keyLength,
                                     uint64_t bucketMask)
    : SearchAccelerator(name, type, keyLength, bucketMask, std::make_unique<Utils::RWLock>()) {}

SearchAccelerator::SearchAccelerator(const std::string& name, ACCELERATOR_TYPE type, uint32_t keyLength,
                                     uint64_t bucketMask, std::unique_ptr<Utils::RWLock> lock)
    : m_termMap(keyLength, bucketMask), m_keyLength(keyLength), m_type(type), m_name(name), m_lock(std::move(lock)),
      m_bucketMask(bucketMask) {
    (void)m_lock->Initialize();  // usable from construction; nothing to check
    // An absent or unreadable key leaves the preset: a limit of 0 writes the
    // cache through at every add. A negative setting widens to a limit no
    // cache reaches, leaving the writes to Flush.
    int32_t limit = 0;
    Utils::ConfigLoader loader;
    (void)loader.GetProperty(CONFIGID_ACCEL_MAX_MEM, "", limit);
    m_cacheLimit = static_cast<uint64_t>(static_cast<int64_t>(limit));
}

SearchAccelerator::~SearchAccelerator() {
    CKoError err = Flush();
    if (err.IsError() && m_log.getDebugLevel() >= -1)
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__),
                    "Final flush of accelerator [%s/%s] failed, its cached ids are lost: %s",
                    m_directory.c_str(), m_name.c_str(), err.AsString().c_str());
}

std::string SearchAccelerator::TermIndexPath() const {
    return std::string(CKoPath::Append(m_directory, m_name + "_" + TERM_IDX_FILE_NAME));
}

std::string SearchAccelerator::DocOffsetsPath() const {
    return std::string(CKoPath::Append(m_directory, m_name + "_" + DOC_OFFSETS_FILE_NAME));
}

std::string SearchAccelerator::DocIdsPath() const {
    return std::string(CKoPath::Append(m_directory, m_name + "_" + DOCID_FILE_NAME));
}

namespace {

// Kept read files per accelerator: as many as searches that usually run on
// one accelerator at once; more are closed when their search ends.
constexpr size_t MAX_KEPT_READ_FILES = 4;
// A chain buffer grown larger by a long chain is not kept.
constexpr size_t MAX_KEPT_BUFFER_BYTES = 1 << 20;

}  // namespace

std::unique_ptr<AccelSearch::ReadFiles> SearchAccelerator::TakeReadFiles() {
    const uint64_t current = ReadGeneration();
    std::unique_ptr<AccelSearch::ReadFiles> taken;
    std::vector<std::unique_ptr<AccelSearch::ReadFiles>> stale;  // closed outside the lock
    {
        OxCriticalSectionLock lock(m_readFilesLock);
        while (!taken && !m_idleReadFiles.empty()) {
            std::unique_ptr<AccelSearch::ReadFiles> files = std::move(m_idleReadFiles.back());
            m_idleReadFiles.pop_back();
            if (files->generation == current)
                taken = std::move(files);
            else
                stale.push_back(std::move(files));
        }
    }
    return taken;
}

void SearchAccelerator::ReturnReadFiles(std::unique_ptr<AccelSearch::ReadFiles> files) {
    if (files->buffer.size() > MAX_KEPT_BUFFER_BYTES)
        std::vector<char>().swap(files->buffer);
    {
        OxCriticalSectionLock lock(m_readFilesLock);
        if (files->generation == ReadGeneration() && m_idleReadFiles.size() < MAX_KEPT_READ_FILES) {
            m_idleReadFiles.push_back(std::move(files));
            return;
        }
    }
    files.reset();  // stale, or one too many: closed here, outside the lock
}

void SearchAccelerator::InvalidateReadFiles() {
    m_readGeneration.fetch_add(1, std::memory_order_acq_rel);
    std::vector<std::unique_ptr<AccelSearch::ReadFiles>> closed;
    {
        OxCriticalSectionLock lock(m_readFilesLock);
        closed.swap(m_idleReadFiles);
    }
}

void SearchAccelerator::NoteFilesFailed(const CKoError& err) {
    if (!m_filesFailed.exchange(true, std::memory_order_acq_rel) && m_log.getDebugLevel() >= -1)
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Accelerator [%s/%s] failed on its files: %s",
                    m_directory.c_str(), m_name.c_str(), err.AsString().c_str());
}

void SearchAccelerator::Initialize(const std::string& directory) {
    InvalidateReadFiles();
    m_directory = directory;
}

CKoError SearchAccelerator::Create(const std::string& directory) {
    InvalidateReadFiles();
    m_directory = directory;
    // What failed was the files this replaces; a failure of the new ones
    // raises the flag again.
    m_filesFailed.store(false, std::memory_order_release);
    CTreeIndex termIndex;
    CKoError err = termIndex.Create(TermIndexPath(), m_keyLength);
    if (err.IsError())
        return err.Push(FX_LOC);
    err = CreateDataFile(DocIdsPath());
    if (err.IsError())
        return err.Push(FX_LOC);
    err = CreateDataFile(DocOffsetsPath());
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::Open(CTreeIndex& termIndex, CKoFile& docOffsets, CKoFile& docIds,
                                 TTableAccessEnum access) {
    CKoError err = termIndex.Open(TermIndexPath(), access);
    if (err.IsError())
        return err.Push(FX_LOC);
    const int flags = WritableAccess(access) ? O_RDWR : O_RDONLY;
    err = docIds.Open(DocIdsPath(), flags, 0);
    if (err.IsError())
        return err.Push(FX_LOC);
    err = docOffsets.Open(DocOffsetsPath(), flags, 0);
    if (err.IsError())
        return err.Push(FX_LOC);

    // Only the offsets file's version word is read; both files share it.
    uint32_t version = 0;
    bool complete = false;
    err = AccelIo::SeekTo(docOffsets, 0);
    if (!err.IsError())
        err = ReadWord(docOffsets, version, complete);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (!complete)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Footer magic number missing in doc offset file of Accelerator [%s].",
                                       docIds.GetName().c_str());
    m_fileVersion.store(version, std::memory_order_relaxed);

    int64_t offsetsEnd = 0;
    err = SeekToEnd(docOffsets, version, offsetsEnd,
                    "Footer magic number missing in doc offset file of Accelerator [%s].", docIds.GetName());
    if (err.IsError())
        return err.Push(FX_LOC);
    m_docOffsetEnd.store(offsetsEnd, std::memory_order_relaxed);
    m_numKeys.store(static_cast<uint32_t>(offsetsEnd) / MIN_BLOCK_SIZE, std::memory_order_relaxed);

    int64_t idsEnd = 0;
    err = SeekToEnd(docIds, version, idsEnd, "Footer magic number missing in docId file of Accelerator [%s].",
                    docIds.GetName());
    if (err.IsError())
        return err.Push(FX_LOC);
    m_docIdEnd.store(idsEnd, std::memory_order_relaxed);
    return CKoError::Success();
}

CKoError SearchAccelerator::isCorrupt(bool readOnlyView) try {
    Utils::ReadLockGuard readLock(GetLock());
    CKoError err = TestFiles(readOnlyView);
    if (err.IsError())
        NoteFilesFailed(err);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::TestFiles(bool readOnlyView) {
    CTreeIndex termIndex;
    CKoFile docOffsets;
    CKoFile docIds;
    CKoError err = Open(termIndex, docOffsets, docIds, readOnlyView ? TTableAccessReadNoWriters : TTableAccessRead);
    if (err.IsError())
        return err.Push(FX_LOC);
    // Files of other versions have no footer and no fixed layout to test.
    if (GetFileVersion() != ACCELERATOR_VERSION_HEADER)
        return CKoError::Success();
    // Both data files hold 24-byte units after their version word.
    const int64_t offsetsEnd = GetDocOffsetEndOffset();
    const int64_t idsEnd = GetDocIdEndOffset();
    for (const auto& [end, path] : {std::pair{offsetsEnd, DocOffsetsPath()}, std::pair{idsEnd, DocIdsPath()}}) {
        if (end < 4 || (end - 4) % MIN_BLOCK_SIZE != 0)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Data file [%s] of Accelerator ends inside a record, at [%lld]",
                                           path.c_str(), static_cast<long long>(end));
    }
    uint64_t keys = 0;
    err = termIndex.KeyCount(keys);
    if (err.IsError())
        return err.Push(FX_LOC);
    const uint64_t records = static_cast<uint64_t>(offsetsEnd - 4) / MIN_BLOCK_SIZE;
    if (keys > records)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Term index of Accelerator [%s] holds [%llu] keys for [%llu] records",
                                       TermIndexPath().c_str(), static_cast<unsigned long long>(keys),
                                       static_cast<unsigned long long>(records));
    return CKoError::Success();
}

CKoError SearchAccelerator::Delete(const std::string& directory) {
    InvalidateReadFiles();
    m_directory = directory;
    const std::string paths[3] = {TermIndexPath(), DocIdsPath(), DocOffsetsPath()};
    CKoError err = RemoveFiles(paths, false);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::ReCreate(const std::string& directory) try {
    Utils::WriteLockGuard writeLock(GetLock());
    InvalidateReadFiles();
    m_directory = directory;
    const std::string paths[3] = {TermIndexPath(), DocIdsPath(), DocOffsetsPath()};
    CKoError err = RemoveFiles(paths, true);
    if (err.IsError())
        return err.Push(FX_LOC);
    err = Create(directory);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::Flush() try {
    CKoError err = dumpTermsToDisk(true);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

}  // namespace I2
