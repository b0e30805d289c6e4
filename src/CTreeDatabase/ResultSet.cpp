// Spill file of a file-form result set: "rset_<n>.tmp" in the index
// temporary directory, n from a process-wide counter starting at 1001.
// Content: one record per id added, in the order added, the id's 8 bytes in
// the machine's own byte order; no header, no trailer, so the size is 8 times
// the number of ids. Made exclusively (never an existing file or link), mode
// 0600; removed when the set goes.
//
// A child process's copy of a set neither writes to nor removes its parent's
// file: its descriptor shares the parent's file offset, and the parent goes
// on appending. Until its first write the copy reads only the bytes the
// parent had written at the fork; at that write it goes on in a file of its
// own, made as any other and starting with those bytes.
#include "CTreeDatabase/ResultSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/base/ErrorCodes.h"
#include "platform/base/ThisProcess.h"
#include "platform/file/DurableFile.h"
#include "platform/idxsrvutil/IndexDirManager.h"

namespace I2 {

namespace {

constexpr size_t kWriteBufferBytes = 10485760;
constexpr size_t kReadCacheBytes = 1048576;
constexpr int32_t kDefaultThreshold = 10000000;
// The list form reserves at most this many ids up front; a larger estimate
// grows the list as ids come.
constexpr uint64_t kMaxListReserve = 10000000;
// Names tried when earlier ones are taken by other files.
constexpr int kNameAttempts = 1000;
// IndexDirManager engine type of the index database.
constexpr int kIdxDbEngineType = 1;

std::atomic<uint32_t> g_spillCounter{1000};

CKoError errnoError(const FXCodeLocation& loc, int e, const char* what, const std::string& path) {
    return FXErrorUtil::ErrorErrNo(loc, e, "%s [%s]: %s", what, path.c_str(), strerror(e));
}

// The index temporary directory of the client the host works for, made when
// missing.
CKoError spillDirectory(std::string& directory) {
    CKoError err = IndexDirManager::Instance().GetIndexTempDir(OXPI_Focus::getFocusClientName(false),
                                                               kIdxDbEngineType, directory, true);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

// Makes a spill file under the next free name of the counter.
CKoError createSpillFile(const std::string& directory, int& fd, std::string& path) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const uint32_t n = g_spillCounter.fetch_add(1) + 1;
        path = directory + "/rset_" + std::to_string(n) + ".tmp";
        CKoError err = Utils::CreateNewFile(path, O_RDWR, fd);
        if (!err.IsError()) return err;
        if (err.GetErrNo() != EEXIST) return err.Push(FX_LOC);
    }
    path.clear();
    return FXErrorUtil::ErrorErrNo(FX_LOC, EEXIST, "No free spill file name in [%s]", directory.c_str());
}

// Writes all n bytes at the descriptor's offset; `done` is how many the
// file took, a failure's too.
CKoError writeAll(int fd, const char* bytes, size_t n, const std::string& path, size_t& done) {
    done = 0;
    while (done < n) {
        const ssize_t wrote = write(fd, bytes + done, n - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return errnoError(FX_LOC, wrote < 0 ? errno : EIO, "Cannot write spill file", path);
        done += static_cast<size_t>(wrote);
    }
    return CKoError::Success();
}

}  // namespace

std::atomic<int32_t> ResultSet::MEMORY_USE_THRESHOLD{static_cast<int32_t>(0x8FFFFF00u)};

// ---- spill file ----

class ResultSetSpill {
public:
    ~ResultSetSpill() {
        // A child's copy of a file it never wrote: the file and the ids
        // buffered at the fork are the parent's.
        if (m_maker.Inherited()) {
            if (m_fd >= 0) close(m_fd);
            return;
        }
        (void)Flush();  // the set is going: nothing can report it any more
        if (m_fd >= 0) close(m_fd);
        if (!m_path.empty() && unlink(m_path.c_str()) != 0 && errno != ENOENT) (void)unlink(m_path.c_str());
    }

    CKoError Create(const std::string& directory) {
        int fd = -1;
        std::string path;
        CKoError err = createSpillFile(directory, fd, path);
        if (err.IsError()) return err.Push(FX_LOC);
        m_fd = fd;
        m_path = path;
        try {
            m_buffer.reset(new char[kWriteBufferBytes]);
        } catch (const std::bad_alloc&) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ENOMEM, "No memory for the write buffer of [%s]", path.c_str());
        }
        return CKoError::Success();
    }

    void Write(uint64_t id) {
        if (m_error.IsError()) return;
        if (m_unwritten + sizeof id > kWriteBufferBytes) {
            if (!WriteToDisk()) return;
        }
        memcpy(m_buffer.get() + m_unwritten, &id, sizeof id);
        m_unwritten += sizeof id;
    }

    void Write(const uint64_t* ids, size_t n) {
        for (size_t i = 0; i < n; ++i) Write(ids[i]);
    }

    // The buffered ids reach the file. A temporary file needs no sync.
    CKoError Flush() {
        if (m_unwritten != 0) (void)WriteToDisk();
        return m_error;
    }

    // Appends bytes read from another spill file, through the buffer.
    bool CopyFrom(const ResultSetSpill& source) {
        uint64_t offset = 0;
        while (offset < source.m_written) {
            if (m_unwritten == kWriteBufferBytes && !WriteToDisk()) return false;
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(kWriteBufferBytes - m_unwritten, source.m_written - offset));
            const ssize_t got = pread(source.m_fd, m_buffer.get() + m_unwritten, want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                const int e = got < 0 ? errno : EIO;
                m_error = errnoError(FX_LOC, e, "Cannot read spill file", source.m_path);
                return false;
            }
            m_unwritten += static_cast<size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return WriteToDisk();
    }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    const CKoError& error() const { return m_error; }
    void setError(const CKoError& error) { m_error = error; }
    // Bytes of ids added and kept: in the file plus still buffered.
    uint64_t size() const { return m_written + m_unwritten; }
    // How far into the file a reader may read. A child's copy still on its
    // parent's file reads what the parent had written at the fork, not what
    // the parent appended since.
    uint64_t readableEnd() const { return m_maker.Inherited() ? m_written : UINT64_MAX; }

private:
    // On failure the error sticks and the unwritten bytes are dropped; the
    // bytes the file took still count.
    bool WriteToDisk() {
        if (m_maker.Inherited() && !TakeOver()) return false;
        size_t done = 0;
        CKoError err = writeAll(m_fd, m_buffer.get(), m_unwritten, m_path, done);
        m_written += done;
        m_unwritten = 0;
        if (err.IsError()) {
            m_error = err.Push(FX_LOC);
            return false;
        }
        return true;
    }

    // A child's copy moves to a file of its own before its first write. A
    // failure sticks as a write error does, with the copy still reading its
    // parent's file up to readableEnd and writing nothing to it.
    bool TakeOver() {
        int fd = -1;
        std::string path;
        CKoError err = CopyWrittenTo(fd, path);
        if (err.IsError()) {
            if (fd >= 0) {
                close(fd);
                (void)unlink(path.c_str());  // a part-made copy of the child's own; nothing reads it
            }
            m_error = err.Push(FX_LOC);
            m_unwritten = 0;
            return false;
        }
        close(m_fd);  // this process's descriptor only; the parent's stays open
        m_fd = fd;
        m_path = std::move(path);
        // This process now made the file, and removes it.
        std::destroy_at(&m_maker);
        std::construct_at(&m_maker);
        return true;
    }

    // Makes a spill file as Create does and writes into it the bytes the
    // parent had written at the fork, read at their offsets, so that the
    // offset the parent's descriptor shares stays where the parent left it.
    CKoError CopyWrittenTo(int& fd, std::string& path) const {
        std::string directory;
        CKoError err = spillDirectory(directory);
        if (err.IsError()) return err.Push(FX_LOC);
        err = createSpillFile(directory, fd, path);
        if (err.IsError()) return err.Push(FX_LOC);
        std::unique_ptr<char[]> chunk(new (std::nothrow) char[kReadCacheBytes]);
        if (!chunk) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ENOMEM, "No memory to copy spill file [%s]", m_path.c_str());
        }
        uint64_t offset = 0;
        while (offset < m_written) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadCacheBytes, m_written - offset));
            const ssize_t got = pread(m_fd, chunk.get(), want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return errnoError(FX_LOC, got < 0 ? errno : EIO, "Cannot read spill file", m_path);
            size_t done = 0;
            err = writeAll(fd, chunk.get(), static_cast<size_t>(got), path, done);
            if (err.IsError()) return err.Push(FX_LOC);
            offset += static_cast<uint64_t>(got);
        }
        return CKoError::Success();
    }

    MakerProcess m_maker;  // taken again by a child's copy that moves to its own file
    int m_fd = -1;
    std::string m_path;
    std::unique_ptr<char[]> m_buffer;
    size_t m_unwritten = 0;
    uint64_t m_written = 0;
    CKoError m_error;  // sticky: the first write error
};

// Reads a spill file through its own descriptor and a cache, at its own
// offset, so that several walks and the writer never disturb each other.
class ResultSetSpillReader {
public:
    ~ResultSetSpillReader() {
        if (m_fd >= 0) close(m_fd);
    }

    bool Open(const ResultSetSpill& spill) {
        if (spill.fd() < 0) return false;
        m_path = spill.path();
        m_end = spill.readableEnd();
        m_fd = fcntl(spill.fd(), F_DUPFD_CLOEXEC, 0);
        if (m_fd < 0) return false;
        m_cache.reset(new (std::nothrow) char[kReadCacheBytes]);
        if (!m_cache) {
            close(m_fd);
            m_fd = -1;
            return false;
        }
        return true;
    }

    bool IsValid() const { return m_fd >= 0; }
    bool IsEOF() const { return m_eof; }
    void setEOF() { m_eof = true; }
    uint64_t Tell() const { return m_pos; }

    void Seek(uint64_t offset) {
        m_pos = offset;
        m_eof = false;
    }

    void SeekEnd() {
        struct stat st {};
        m_pos = (m_fd >= 0 && fstat(m_fd, &st) == 0) ? std::min(static_cast<uint64_t>(st.st_size), m_end) : 0;
        m_eof = false;
    }

    // Reads up to `max` whole ids into `ids`; `got` is how many (0 at the
    // end). A read error is returned; a trailing part of an id is not read.
    CKoError ReadIds(uint64_t* ids, size_t max, size_t& got) {
        got = 0;
        const size_t want = max * sizeof(uint64_t);
        size_t done = 0;
        while (done < want) {
            const ssize_t n = pread(m_fd, reinterpret_cast<char*>(ids) + done, want - done,
                                    static_cast<off_t>(m_pos + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoError(FX_LOC, errno, "Cannot read spill file", m_path);
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        got = done / sizeof(uint64_t);
        m_pos += got * sizeof(uint64_t);
        return CKoError::Success();
    }

    // Reads one id; false (and end of file) when fewer than 8 bytes are left.
    bool ReadId(uint64_t& id) {
        if (m_fd < 0) {
            m_eof = true;
            return false;
        }
        char bytes[sizeof id];
        size_t got = 0;
        while (got < sizeof id) {
            if (m_pos < m_cacheStart || m_pos >= m_cacheStart + m_cacheLen) {
                if (!Fill()) {
                    m_eof = true;
                    return false;
                }
            }
            const size_t at = static_cast<size_t>(m_pos - m_cacheStart);
            const size_t n = std::min(sizeof id - got, m_cacheLen - at);
            memcpy(bytes + got, m_cache.get() + at, n);
            got += n;
            m_pos += n;
        }
        memcpy(&id, bytes, sizeof id);
        return true;
    }

private:
    bool Fill() {
        if (m_pos >= m_end) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadCacheBytes, m_end - m_pos));
        for (;;) {
            const ssize_t n = pread(m_fd, m_cache.get(), want, static_cast<off_t>(m_pos));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            m_cacheStart = m_pos;
            m_cacheLen = static_cast<size_t>(n);
            return true;
        }
    }

    int m_fd = -1;
    std::string m_path;
    std::unique_ptr<char[]> m_cache;
    uint64_t m_cacheStart = 0;
    size_t m_cacheLen = 0;
    uint64_t m_pos = 0;
    // The spill's readableEnd when opened: where a walk by id ends. ReadIds
    // is told how many ids to read by the set's size, which stops there too.
    uint64_t m_end = UINT64_MAX;
    bool m_eof = false;
};

// ---- ResultSet ----

namespace {

void presetThreshold() {
    int32_t expected = 0;
    ResultSet::MEMORY_USE_THRESHOLD.compare_exchange_strong(expected, kDefaultThreshold);
}

}  // namespace

ResultSet::ResultSet() { presetThreshold(); }

ResultSet::ResultSet(const ResultSet& other) {
    presetThreshold();
    (void)copy(other);  // a failed spill copy is kept in GetSpillError
}

ResultSet& ResultSet::operator=(const ResultSet& other) {
    if (this != &other) (void)copy(other);
    return *this;
}

ResultSet::~ResultSet() {
    discardIterators();
    m_list.reset();
    m_spill.reset();
}

bool ResultSet::markAsUnsorted(uint64_t expected) {
    bool result = true;
    // Widened with its sign: a negative threshold is never exceeded.
    const uint64_t threshold = static_cast<uint64_t>(static_cast<int64_t>(MEMORY_USE_THRESHOLD.load()));
    if (expected > threshold) {
        if (!createAndOpenFile().IsError()) return true;
        m_spill.reset();
        result = false;
    }
    m_list = std::make_unique<std::vector<uint64_t>>();
    try {
        m_list->reserve(static_cast<size_t>(std::min(expected, kMaxListReserve)));
    } catch (const std::bad_alloc&) {
        // The list grows as ids come.
    }
    return result;
}

CKoError ResultSet::createAndOpenFile() {
    m_spill.reset();
    std::string directory;
    CKoError err = spillDirectory(directory);
    // Without a temporary directory the set stays in memory rather than
    // writing where the process happens to stand.
    if (err.IsError()) return err.Push(FX_LOC);
    auto spill = std::make_unique<ResultSetSpill>();
    err = spill->Create(directory);
    if (err.IsError()) return err.Push(FX_LOC);
    m_spill = std::move(spill);
    return CKoError::Success();
}

int ResultSet::copy(const ResultSet& other) {
    discardIterators();
    m_list.reset();
    m_spill.reset();
    m_ordered = other.m_ordered;
    if (other.m_list) m_list = std::make_unique<std::vector<uint64_t>>(*other.m_list);
    if (other.m_spill) {
        // The source keeps its file open and can still be added to.
        other.flushSpill();
        if (createAndOpenFile().IsError()) return -1;
        if (!m_spill->CopyFrom(*other.m_spill)) return -1;
        // Ids the source lost are lost in the copy too; say so there as well.
        if (other.m_spill->error().IsError()) m_spill->setError(other.m_spill->error());
    }
    return 0;
}

void ResultSet::Add(uint64_t id) {
    if (m_list) {
        m_list->push_back(id);
    } else if (m_spill) {
        m_spill->Write(id);
    } else {
        m_ordered.Add(id);
    }
}

void ResultSet::AddMany(const uint64_t* ids, size_t n) {
    if (m_list) {
        m_list->insert(m_list->end(), ids, ids + n);
    } else if (m_spill) {
        m_spill->Write(ids, n);
    } else {
        m_ordered.AddMany(ids, n);
    }
}

void ResultSet::Add(const rs_node_t& node) { m_ordered.Add(node.id); }

void ResultSet::Add(ResultSet& other) { m_ordered.Add(other.m_ordered); }

CKoError ResultSet::Union(ResultSet& a, ResultSet& b) {
    m_ordered.Union(a.m_ordered, b.m_ordered);
    return CKoError::Success();
}

CKoError ResultSet::Intersect(const ResultSet& other) {
    m_ordered.Intersect(other.m_ordered);
    return CKoError::Success();
}

CKoError ResultSet::Intersect(ResultSet& a, ResultSet& b) {
    m_ordered.Intersect(a.m_ordered, b.m_ordered);
    return CKoError::Success();
}

CKoError ResultSet::AndNot(ResultSet& a, ResultSet& b) {
    m_ordered.AndNot(a.m_ordered, b.m_ordered);
    return CKoError::Success();
}

bool ResultSet::IsPresent(uint64_t id) const { return m_ordered.IsPresent(id); }
uint64_t ResultSet::Min() const { return m_ordered.Min(); }
uint64_t ResultSet::Max() const { return m_ordered.Max(); }
void ResultSet::SetValidUpTo(const rs_node_t& node) { m_ordered.SetValidUpTo(node.id); }
void ResultSet::Clear() { m_ordered.Clear(); }
bool ResultSet::operator==(const ResultSet& other) const { return m_ordered == other.m_ordered; }
std::string ResultSet::String() const { return m_ordered.String(); }

ResultSet::Form ResultSet::GetForm() const {
    if (m_list) return Form::List;
    if (m_spill) return Form::File;
    return Form::Ordered;
}

CKoError ResultSet::ForEachId(const std::function<bool(uint64_t)>& visit) const {
    if (m_list) {
        for (uint64_t id : *m_list) {
            if (!visit(id)) break;
        }
        return CKoError::Success();
    }
    if (m_spill) {
        flushSpill();
        ResultSetSpillReader reader;
        if (!reader.Open(*m_spill)) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Cannot open spill file [%s] to walk it",
                                           m_spill->path().c_str());
        }
        // The ids the file held when the walk began; adds made from visit
        // come after them and are not walked.
        uint64_t left = m_spill->size() / sizeof(uint64_t);
        std::vector<uint64_t> batch(std::min<uint64_t>(left, kReadCacheBytes / sizeof(uint64_t)));
        while (left > 0) {
            size_t got = 0;
            CKoError err = reader.ReadIds(batch.data(), static_cast<size_t>(std::min<uint64_t>(left, batch.size())), got);
            if (err.IsError()) return err.Push(FX_LOC);
            if (got == 0) break;
            left -= got;
            for (size_t i = 0; i < got; ++i) {
                if (!visit(batch[i])) return CKoError::Success();
            }
        }
        return CKoError::Success();
    }
    for (auto it = m_ordered.begin(), end = m_ordered.end(); it != end; ++it) {
        if (!visit(*it)) break;
    }
    return CKoError::Success();
}

uint64_t ResultSet::Size() const {
    if (m_list) return m_list->size();
    if (m_spill) return m_spill->size() / sizeof(uint64_t);
    return m_ordered.Size();
}

CKoError ResultSet::GetSpillError() const { return m_spill ? m_spill->error() : CKoError::Success(); }

void ResultSet::flushSpill() const {
    if (m_spill) (void)m_spill->Flush();  // an error sticks in the spill and is read there
}

void ResultSet::discardIterators() {
    m_begin.reset();
    m_end.reset();
    m_rbegin.reset();
    m_rend.reset();
}

void ResultSet::makeIterators() {
    if (m_begin) {
        if (m_list || m_spill || m_iteratorsGeneration == m_ordered.Generation()) return;
    }
    m_iteratorsGeneration = m_ordered.Generation();
    auto make = [this](std::unique_ptr<ResultSetIterator>& slot, ResultSetIterator::ResultSetIterator_type type) {
        if (slot) {
            *slot = ResultSetIterator(this, type);  // callers may hold references to the cached ones
        } else {
            slot = std::make_unique<ResultSetIterator>(this, type);
        }
    };
    make(m_begin, ResultSetIterator::Begin);
    make(m_end, ResultSetIterator::End);
    make(m_rbegin, ResultSetIterator::ReverseBegin);
    make(m_rend, ResultSetIterator::ReverseEnd);
}

ResultSetIterator& ResultSet::begin() {
    makeIterators();
    return *m_begin;
}

ResultSetIterator& ResultSet::end() {
    makeIterators();
    return *m_end;
}

ResultSetIterator& ResultSet::rbegin() {
    makeIterators();
    return *m_rbegin;
}

ResultSetIterator& ResultSet::rend() {
    makeIterators();
    return *m_rend;
}

ResultSetIterator ResultSet::iterator() { return ResultSetIterator(this, ResultSetIterator::Begin); }

bool ResultSet::testIterator() {
    ResultSet set;
    set.Add(uint64_t{5});
    set.Add(uint64_t{25});
    set.Add(uint64_t{15});
    ResultSetIterator first = set.iterator();
    const uint64_t noted = *first;
    const uint64_t ascending[] = {5, 15, 25};
    auto walkForward = [&](bool postfix) {
        size_t i = 0;
        for (ResultSetIterator it = set.begin(); it != set.end(); postfix ? it++ : ++it) {
            if (i >= 3 || *it != ascending[i]) return false;
            ++i;
        }
        return i == 3;
    };
    if (!walkForward(true)) return false;
    if (*first != noted) return false;
    size_t i = 3;
    for (ResultSetIterator it = set.rbegin(); it != set.rend(); it--) {
        if (i == 0 || *it != ascending[i - 1]) return false;
        --i;
    }
    if (i != 0) return false;
    for (int round = 0; round < 3; ++round) {
        if (!walkForward(false)) return false;
    }
    return *first == noted;
}

// ---- ResultSetIterator ----

ResultSetIterator::ResultSetIterator() = default;

ResultSetIterator::~ResultSetIterator() = default;

ResultSetIterator::ResultSetIterator(ResultSet* set, ResultSetIterator_type type) : m_set(set) {
    if (set == nullptr) return;
    if (set->m_list) {
        const size_t size = set->m_list->size();
        if (type == Begin) m_listPos = size == 0 ? kListEnd : 0;
        if (type == ReverseBegin) m_listPos = size == 0 ? kListEnd : size - 1;
        return;
    }
    if (set->m_spill) {
        set->flushSpill();
        m_fileId = 0;
        m_reader = std::make_unique<ResultSetSpillReader>();
        if (type == Begin || type == ReverseBegin) {
            if (!m_reader->Open(*set->m_spill)) {
                m_reader->setEOF();
                return;
            }
            if (type == Begin) {
                m_reader->Seek(0);
                readFileId();
            } else {
                // A spill file is not walked backwards: reverse begin is reverse end.
                m_reader->SeekEnd();
            }
        } else {
            m_reader->setEOF();
        }
        return;
    }
    m_ordered = RSetWrapperIterator(&set->m_ordered, static_cast<int>(type));
}

ResultSetIterator::ResultSetIterator(const ResultSetIterator& other) { copyFrom(other); }

ResultSetIterator ResultSetIterator::operator=(const ResultSetIterator& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

void ResultSetIterator::copyFrom(const ResultSetIterator& other) {
    m_set = other.m_set;
    m_ordered = other.m_ordered;
    m_listPos = other.m_listPos;
    m_fileId = other.m_fileId;
    m_reader.reset();
    if (m_set == nullptr || m_set->m_list || !m_set->m_spill || !other.m_reader) return;
    m_reader = std::make_unique<ResultSetSpillReader>();
    if (other.m_reader->IsEOF()) {
        m_reader->setEOF();
        return;
    }
    m_set->flushSpill();
    if (m_reader->Open(*m_set->m_spill) && other.m_reader->IsValid()) m_reader->Seek(other.m_reader->Tell());
}

void ResultSetIterator::readFileId() {
    m_fileId = 0;
    uint64_t id = 0;
    if (m_reader && m_reader->ReadId(id)) m_fileId = id;
}

uint64_t ResultSetIterator::operator*() const {
    if (m_set == nullptr) return 0;
    if (m_set->m_list) return m_listPos < m_set->m_list->size() ? (*m_set->m_list)[m_listPos] : 0;
    if (m_set->m_spill) return m_fileId;
    return *m_ordered;
}

void ResultSetIterator::Next() {
    if (m_set == nullptr) return;
    if (m_set->m_list) {
        if (m_listPos != kListEnd) m_listPos = m_listPos + 1 < m_set->m_list->size() ? m_listPos + 1 : kListEnd;
        return;
    }
    if (m_set->m_spill) {
        if (m_reader) {
            readFileId();
        } else {
            m_fileId = 0;
        }
        return;
    }
    m_ordered.Next();
}

void ResultSetIterator::Previous() {
    if (m_set == nullptr) return;
    if (m_set->m_list) {
        if (m_listPos != kListEnd) m_listPos = m_listPos == 0 ? kListEnd : m_listPos - 1;
        return;
    }
    if (m_set->m_spill) {
        m_fileId = 0;
        if (m_reader) m_reader->setEOF();
        return;
    }
    m_ordered.Previous();
}

void ResultSetIterator::skip(uint64_t n) {
    if (m_set == nullptr || n == 0) return;
    if (m_set->m_list) {
        if (m_listPos == kListEnd) return;
        const size_t size = m_set->m_list->size();
        m_listPos = n < size - m_listPos ? m_listPos + static_cast<size_t>(n) : kListEnd;
        return;
    }
    if (m_set->m_spill) {
        if (!m_reader || m_reader->IsEOF()) return;
        m_fileId = 0;
        if (n > UINT64_MAX / sizeof(uint64_t)) {
            m_reader->setEOF();
            return;
        }
        m_reader->Seek(n * sizeof(uint64_t));
        readFileId();
        return;
    }
    for (uint64_t i = 0; i < n && m_ordered != m_set->m_ordered.end(); ++i) m_ordered.Next();
}

bool ResultSetIterator::operator==(const ResultSetIterator& other) const {
    if (m_set == nullptr || other.m_set == nullptr) return false;
    if (m_set->m_list) return m_listPos == other.m_listPos;
    if (m_set->m_spill) {
        if (m_fileId == 0 && other.m_fileId == 0) return true;
        if (m_fileId != other.m_fileId) return false;
        if (m_reader && other.m_reader && m_reader->IsValid() && other.m_reader->IsValid()) {
            return m_reader->Tell() == other.m_reader->Tell();
        }
        return false;
    }
    return m_ordered == other.m_ordered;
}

}  // namespace I2
