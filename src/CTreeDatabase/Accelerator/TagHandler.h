#pragma once
// The tag store of a file-system view: which tags (dictionary ids of their
// texts) are attached to which node, as (node id, tag id) pairs in the view
// directory's "TagTable". A pair is never deleted: removing it sets bit 1
// (0x2) of its Flags and adding it again clears that bit, so a pair is
// present exactly when its record exists with bit 1 clear.
//
// Every read that stops for another reason than the end of its records is
// an error (1001 with the store's code), never a shorter answer.
#include <cstdint>
#include <string>
#include <vector>

#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/CKoError.h"
#include "platform/base/Mutex.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ThreadAnnotations.h"
#include "tables/TagTable.h"

namespace I2 {

// One handler serves one thread at a time, like the table it holds.
class FSTagHandler {
public:
    // Flags bit of a removed pair.
    static constexpr uint16_t REMOVED_FLAG = 0x2;

    FSTagHandler();
    explicit FSTagHandler(const std::string& location);
    // Closes the table.
    ~FSTagHandler();
    FSTagHandler(const FSTagHandler&) = delete;
    FSTagHandler& operator=(const FSTagHandler&) = delete;

    // The directory that holds the table; no file is touched.
    void SetLocation(const std::string& location);
    const std::string& GetLocation() const { return m_location; }

    // Creates the table file (read-write); the flag is not used.
    CKoError Create(bool);
    // Opens the table read-only or read-write.
    CKoError Open(bool readOnly);
    // Always success.
    CKoError Close();

    // Adds the pair, or revives it when it was removed.
    CKoError AddTag(NODETYPE node, uint32_t tag);
    // Marks the pair removed; an absent pair is success.
    CKoError RemoveTag(NODETYPE node, uint32_t tag);
    // Marks every pair of the node removed (tag 0 included).
    CKoError RemoveAllTags(NODETYPE node);
    // Append (never clear): the nodes of the tag's present pairs in the
    // index's order of duplicates, and the tags of the node's present pairs
    // in ascending tag id.
    CKoError GetNodesWithTag(uint32_t tag, std::vector<uint32_t>& nodes);
    CKoError GetTagsForNode(NODETYPE node, std::vector<uint32_t>& tags);

private:
    std::string TablePath() const;
    // The lock that orders this process's writes to the table against its
    // walks (shared by every handler of the same directory).
    SharedMutex& WalkLock() const;

    TagTable m_table;
    std::string m_location;
    size_t m_walkLock = 0;  // index of WalkLock(), fixed by the location
};

// The tag store of a view cache, shared by the views of one database: every
// tag search opens it, reads and closes it, from any thread. Opens and closes
// are counted (the table opens at the first Open, with that call's flag, and
// closes at the last Close), and each read runs under the accelerator's own
// lock. Use it through this type: the handler's members are not guarded.
class TagsAccelerator : public FSTagHandler {
public:
    TagsAccelerator();
    ~TagsAccelerator();

    void Initialize(const std::string& location);

    CKoError Open(bool readOnly) EXCLUDES(m_lock);
    CKoError Close() EXCLUDES(m_lock);
    CKoError GetNodesWithTag(uint32_t tag, std::vector<uint32_t>& nodes) EXCLUDES(m_lock);
    CKoError GetTagsForNode(NODETYPE node, std::vector<uint32_t>& tags) EXCLUDES(m_lock);

private:
    OxCriticalSection m_lock;
    uint32_t m_openCount GUARDED_BY(m_lock) = 0;
};

}  // namespace I2
