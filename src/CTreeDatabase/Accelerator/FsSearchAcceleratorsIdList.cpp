// Id-list files (format in FsSearchAcceleratorsIdList.h).
#include "CTreeDatabase/Accelerator/FsSearchAcceleratorsIdList.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/DocIdPayload.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "Utils/RWLockGuards.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/EvDebug.h"
#include "platform/file/CKoPath.h"
#include "platform/file/DurableFile.h"
#include "platform/idxutil/ConfigLoader.h"

namespace I2 {

namespace {

// Where the previous offset of the oldest block points.
constexpr int64_t NO_BLOCK = -1;

// Opens a list file for reading and writing, creating it (0600) when it
// does not exist. An existing file keeps its bytes; a link at the name is
// refused either way.
CKoError OpenOrCreate(const std::string& name, CKoFile& file) {
    CKoError err = Utils::CreateNewFile(name, O_RDWR, file);
    if (err.GetErrNo() == EEXIST)
        err = file.Open(name, O_RDWR | O_NOFOLLOW, Utils::kPrivateFileMode);
    return err.Push(FX_LOC);
}

CKoError WriteHeader(CKoFile& file, const DocIdListFileHeader& header) {
    char image[DocIdListFileHeader::BYTES];
    header.Normalize(image);
    return AccelIo::WriteAt(file, 0, image, sizeof(image));
}

CKoError Damaged(const FXCodeLocation& where, const CKoFile& file, const char* what, int64_t at) {
    return FXErrorUtil::ErrorErrNo(where, ErrorCode::kInvalidArgument, "Id list file [%s] is damaged: %s at offset [%lld]",
                                   file.GetName().c_str(), what, static_cast<long long>(at));
}

CKoError ReadHeader(CKoFile& file, DocIdListFileHeader& header) {
    char image[DocIdListFileHeader::BYTES];
    uint64_t got = 0;
    CKoError err = AccelIo::ReadAt(file, 0, image, sizeof(image), got);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (got != sizeof(image))
        return Damaged(FX_LOC, file, "header cut short", 0);
    header.DeNormalize(image);
    return CKoError::Success();
}

// Adds the ids of the chain from the header's newest block down to the
// oldest one. Every length and offset is checked against the file before it
// is used; the ids read before a fault stay in the result.
CKoError ReadChain(CKoFile& file, int64_t newest, ResultSet& result) {
    int64_t fileSize = 0;
    CKoError err = AccelIo::FileSize(file, fileSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    std::vector<char> payload;
    std::vector<uint64_t> ids(4096);
    for (int64_t current = newest; current != NO_BLOCK;) {
        char image[MIN_BLOCK_SIZE];
        uint64_t got = 0;
        if (current >= static_cast<int64_t>(DocIdListFileHeader::BYTES) &&
            current <= fileSize - static_cast<int64_t>(MIN_BLOCK_SIZE)) {
            err = AccelIo::ReadAt(file, current, image, sizeof(image), got);
            if (err.IsError())
                return err.Push(FX_LOC);
        }
        DocIdHeader header;
        if (!header.Decode(image, got))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Header corrupted in DocId file at offset [%lld] during FetchDocIds",
                                           static_cast<long long>(current));
        if (static_cast<int64_t>(header.m_payloadBytes) > fileSize - current - static_cast<int64_t>(MIN_BLOCK_SIZE))
            return Damaged(FX_LOC, file, "block payload runs past the end of the file", current);
        payload.resize(header.m_payloadBytes);
        if (!payload.empty()) {
            err = AccelIo::ReadAt(file, current + MIN_BLOCK_SIZE, payload.data(), payload.size(), got);
            if (err.IsError())
                return err.Push(FX_LOC);
            if (got != payload.size())
                return Damaged(FX_LOC, file, "block payload cut short", current);
        }
        // Ids go to the result a few thousand at a time: a list of millions
        // needs no second copy of itself.
        size_t held = 0;
        PayloadState state(true);
        const PayloadEnd end = DecodePayload(payload.data(), payload.data() + payload.size(), state, [&](uint64_t id) {
            ids[held++] = id;
            if (held == ids.size()) {
                result.AddMany(ids.data(), held);
                held = 0;
            }
            return true;
        });
        result.AddMany(ids.data(), held);
        if (end == PayloadEnd::Truncated)
            return Damaged(FX_LOC, file, "id list cut inside a number", current);
        const int64_t previous = static_cast<int64_t>(header.m_prevBlock);
        // Blocks are only appended: a previous block that is not below the
        // current one is damage, and following it could loop.
        if (previous != NO_BLOCK && previous >= current)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Loop detected at offset [%lld] during  while fetching doc IDs.",
                                           static_cast<long long>(current));
        current = previous;
    }
    return CKoError::Success();
}

}  // namespace

void DocIdListFileHeader::Normalize(char* out) const {
    host_value_to_netorder_bytes(static_cast<uint64_t>(m_newestBlock), out);
    host_value_to_netorder_bytes(m_idCount, out + 8);
}

void DocIdListFileHeader::DeNormalize(const char* in) {
    uint64_t newest = 0;
    netorder_bytes_to_host_value(in, newest);
    m_newestBlock = static_cast<int64_t>(newest);
    netorder_bytes_to_host_value(in + 8, m_idCount);
}

DocIdListFile::DocIdListFile() {
    // An absent or unreadable key leaves the preset 0: every add dumps. A
    // negative setting widens to a limit no cache reaches.
    int32_t limit = 0;
    Utils::ConfigLoader loader;
    (void)loader.GetProperty(CONFIGID_ACCEL_MAX_MEM, "", limit);
    m_limit = static_cast<uint64_t>(static_cast<int64_t>(limit));
}

DocIdListFile::~DocIdListFile() = default;

CKoError DocIdListFile::Create(const std::string& name) {
    CKoFile file;
    CKoError err = OpenOrCreate(name, file);
    if (err.IsError())
        return err.Push(FX_LOC);
    // An existing file is not truncated: its old blocks stay, unreachable.
    return WriteHeader(file, DocIdListFileHeader());
}

CKoError DocIdListFile::Add(const std::string& name, uint64_t id) {
    uint64_t consumed = 0;
    {
        OxCriticalSectionLock lock(m_lock);
        m_cache.AddtoDocBlock(id, m_pool);
        consumed = m_pool.MemoryConsumed();
    }
    // Outside the section: ids other threads add meanwhile join this dump.
    if (consumed > m_limit)
        return dumpDocBlocksToFile(name);
    return CKoError::Success();
}

CKoError DocIdListFile::dumpDocBlocksToFile(const std::string& name) {
    if (m_maker.Inherited())
        return CKoError::Success();
    OxCriticalSectionLock lock(m_lock);
    if (m_pool.MemoryConsumed() == 0)
        return CKoError::Success();
    CKoFile file;
    CKoError err = file.Open(name, O_RDWR | O_NOFOLLOW, 0);
    if (err.IsError())
        return err.Push(FX_LOC);
    DocIdListFileHeader listHeader;
    err = ReadHeader(file, listHeader);
    if (err.IsError())
        return err.Push(FX_LOC);
    int64_t at = 0;
    err = file.Seek(0, SEEK_END, &at);
    if (err.IsError())
        return err.Push(FX_LOC);

    DocIdHeader block;
    // Refused before a byte is written; the ids stay in the cache.
    if (!block.SetPayloadBytes(m_cache.GetPayloadSize()))
        return FXErrorUtil::ErrorErrNo(FX_LOC, EFBIG, "Id list [%s]: [%llu] bytes of ids are too large for one block",
                                       name.c_str(), static_cast<unsigned long long>(m_cache.GetPayloadSize()));
    block.m_prevBlock = static_cast<uint64_t>(listHeader.m_newestBlock);
    block.m_idCount = 0;  // the list counts its ids in the file header
    char image[MIN_BLOCK_SIZE];
    block.Normalize(image);
    err = file.Write(image, sizeof(image), nullptr);
    for (const MemBlock& piece : m_cache.GetBlocks()) {
        if (err.IsError())
            break;
        err = file.Write(piece.data, piece.Used(), nullptr);
    }
    if (err.IsError())
        return err.Push(FX_LOC);

    listHeader.m_idCount += m_cache.GetIdCount();
    listHeader.m_newestBlock = at;
    err = WriteHeader(file, listHeader);
    // Until the header names the new block, its ids exist only in the cache.
    if (err.IsError())
        return err;
    m_cache.reset();
    m_pool.FreeAll();
    return CKoError::Success();
}

CKoError DocIdListFile::Fetch(const std::string& name, uint64_t, uint64_t, ResultSet& result) {
    CKoFile file;
    CKoError err = file.Open(name, O_RDONLY, 0);
    if (err.IsError())
        return err.Push(FX_LOC);
    DocIdListFileHeader header;
    err = ReadHeader(file, header);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (header.m_newestBlock == NO_BLOCK)
        return CKoError::Success();
    return ReadChain(file, header.m_newestBlock, result);
}

OrderedNodeList::OrderedNodeList(const std::string& name, bool singleFile)
    : m_readFile(name + (singleFile ? ".dat" : "_read.dat")),
      m_writeFile(name + (singleFile ? ".dat" : "_write.dat")),
      m_singleFile(singleFile) {}

OrderedNodeList::~OrderedNodeList() {
    CKoError err = FlushAndCommit();
    if (err.IsError()) {
        Utils::DbgLogger log;
        if (log.getDebugLevel() >= -1)
            log.Debug(LogFn(log, __PRETTY_FUNCTION__), "Final commit of id list [%s] failed, ids not committed are lost: %s",
                      WriteFilePath().c_str(), err.AsString().c_str());
    }
}

std::string OrderedNodeList::ReadFilePath() const {
    return std::string(CKoPath::Append(m_directory, m_readFile));
}

std::string OrderedNodeList::WriteFilePath() const {
    return std::string(CKoPath::Append(m_directory, m_writeFile));
}

CKoError OrderedNodeList::Create(const std::string& directory) try {
    m_directory = directory;
    CKoError err = DocIdListFile::Create(WriteFilePath());
    if (err.IsError())
        return err.Push(FX_LOC);
    Utils::WriteLockGuard writeLock(&m_rwLock);
    m_startedWriteFile = true;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError OrderedNodeList::Initialize(const std::string& directory) {
    m_directory = directory;
    return CKoError::Success();
}

CKoError OrderedNodeList::Add(uint64_t id) try {
    CKoError err = DocIdListFile::Add(WriteFilePath(), id);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError OrderedNodeList::Fetch(uint64_t from, uint64_t to, ResultSet& result) try {
    Utils::ReadLockGuard readLock(&m_rwLock);
    CKoError err = DocIdListFile::Fetch(ReadFilePath(), from, to, result);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError OrderedNodeList::dumpDocBlocksToFile(const std::string& name) try {
    if (!m_singleFile) {
        // Readers read the other file.
        CKoError err = DocIdListFile::dumpDocBlocksToFile(name);
        return err.Push(FX_LOC);
    }
    Utils::WriteLockGuard writeLock(&m_rwLock);
    CKoError err = DocIdListFile::dumpDocBlocksToFile(name);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError OrderedNodeList::FlushAndCommit() try {
    // The move is a write of its own, beside the dump's: the write file and
    // the read file of a forked child's copy are the parent's. Tested before
    // any lock, since the destructor runs this at a child's exit, and a lock
    // a thread of the parent held at the fork stays held in the copy.
    if (m_maker.Inherited())
        return CKoError::Success();
    const std::string writePath = WriteFilePath();
    CKoError err = dumpDocBlocksToFile(writePath);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (m_singleFile)
        return CKoError::Success();
    Utils::WriteLockGuard writeLock(&m_rwLock);
    // A write file this object did not start belongs to the writer that did,
    // which may still be adding to it; with none, the read file stays.
    if (!m_startedWriteFile || !CKoPath::Exists(writePath))
        return CKoError::Success();
    const std::string readPath = ReadFilePath();
    err = Utils::MoveFileDurably(writePath, readPath);
    if (err.IsError())
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Failed to rename file [%s] to [%s]",
                                       writePath.c_str(), readPath.c_str())
            .Push(FX_LOC, "%s", err.AsString().c_str());
    m_startedWriteFile = false;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

}  // namespace I2
