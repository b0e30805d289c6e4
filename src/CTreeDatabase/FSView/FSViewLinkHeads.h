#pragma once
// Link handling's memory of hard-link heads: for a head's version GUID text
// (exactly as the item gave it) and the archive file of a link, the offset of
// the head's data in that archive file and, when the head is a symbolic link,
// its target. A further link to a head already seen in the same archive file
// then costs no table look-up.
//
// It is a cache, so forgetting costs look-ups, never answers: it is emptied
// when the job it was filled for changes (another job-information object or
// job id), and before an insert would take it past its capacity, so that a
// view object kept across many jobs or one huge job does not grow without
// bound.
//
// No lock: a view object, and so its link-head cache, serves one thread at a
// time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace I2 {

class LinkHeadCache {
public:
    static constexpr size_t DEFAULT_CAPACITY = 1000000;

    struct Head {
        uint64_t offset = 0;
        std::string target;  // empty when the head is no symbolic link
    };

    explicit LinkHeadCache(size_t capacity = DEFAULT_CAPACITY) : m_capacity(capacity) {}

    // Empties the cache unless it was filled for this job (object and id).
    void ForJob(const void* job, uint64_t jobId);
    // The entry of (head, archive file), or null.
    const Head* Find(const std::string& headGuid, uint32_t afileId) const;
    // Adds or replaces an entry; a full cache is emptied first.
    void Insert(const std::string& headGuid, uint32_t afileId, Head head);
    size_t Size() const { return m_heads.size(); }

private:
    size_t m_capacity;
    const void* m_job = nullptr;
    uint64_t m_jobId = 0;
    std::map<std::pair<std::string, uint32_t>, Head> m_heads;
};

}  // namespace I2
