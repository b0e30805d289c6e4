#pragma once
// The set of unsigned 64-bit ids in which searches answer.
//
// Three forms. The ordered form (the default) is a set of distinct ids in
// ascending order; all set algebra, membership, Min and Max work on it. The
// host may switch a new set once, with markAsUnsorted, into the list form (an
// append-only array in memory, duplicates kept) or, above
// MEMORY_USE_THRESHOLD expected ids, into the file form (an append-only spill
// file of raw 8-byte ids in the index temporary directory).
//
// Behaviours callers rely on:
// - In the file form, skip(n) moves to the id at index n counted from the
//   start of the set, wherever the iterator stood.
// - In the file form an id 0 ends a walk: the iterator then equals end().
// - A spill-file write error is kept (GetSpillError); from then on the set
//   adds nothing more to its file, and Size and walks show exactly the ids the
//   file holds.
// - Walking or copying a file-form set flushes its buffer but leaves the spill
//   file open: the set (a copy's source too) can still be added to.
// - A child process's copy of a file-form set holds the ids the set held at
//   the fork, then its own adds; it never writes to nor removes its parent's
//   spill file (its first write goes to a file of its own). An iterator made
//   before the fork still reads the parent's file as the parent writes it.
//
// A set and its iterators take no lock: one thread uses them at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/idxutil/RSetWrapper.h"

namespace I2 {

class ResultSet;
class ResultSetSpill;        // spill file with its write buffer
class ResultSetSpillReader;  // cached reader of a spill file

// One id, wrapped for Add and SetValidUpTo.
struct rs_node_t {
    rs_node_t(uint64_t value) : id(value) {}  // NOLINT: converting on purpose
    uint64_t id;
};

class ResultSetIterator {
public:
    enum ResultSetIterator_type { Begin = 0, End = 1, ReverseBegin = 2, ReverseEnd = 3 };

    // Bound to no set: equal to no iterator, dereferences to 0, never moves.
    ResultSetIterator();
    ResultSetIterator(ResultSet* set, ResultSetIterator_type type);
    ResultSetIterator(const ResultSetIterator& other);
    // Returns a copy of this iterator after the assignment.
    ResultSetIterator operator=(const ResultSetIterator& other);
    ~ResultSetIterator();

    uint64_t operator*() const;
    void Next();
    void operator++() { Next(); }
    void operator++(int) { Next(); }
    void Previous();
    void operator--() { Previous(); }
    void operator--(int) { Previous(); }
    bool operator==(const ResultSetIterator& other) const;
    bool operator!=(const ResultSetIterator& other) const { return !(*this == other); }
    // Moves forward: up to n steps in the ordered and list forms; in the file
    // form to the id at index n from the start of the set.
    void skip(uint64_t n);

private:
    // One past the last element of the list form (end and reverse end).
    static constexpr size_t kListEnd = SIZE_MAX;

    void copyFrom(const ResultSetIterator& other);
    // File form: reads the next 8 bytes into the current id, or ends the walk.
    void readFileId();

    RSetWrapperIterator m_ordered;
    size_t m_listPos = kListEnd;
    std::unique_ptr<ResultSetSpillReader> m_reader;
    uint64_t m_fileId = 0;  // 0 marks the end position of the file form
    ResultSet* m_set = nullptr;
};

class ResultSet {
public:
    enum class Form { Ordered, List, File };

    // Expected count of ids above which markAsUnsorted spills to a file. At
    // load -1,879,048,448 (bit pattern 0x8FFFFF00), so that nothing spills
    // until the host stores a positive value; a constructor that finds 0
    // stores 10,000,000. The host may store any value at any time.
    static std::atomic<int32_t> MEMORY_USE_THRESHOLD;

    ResultSet();
    ResultSet(const ResultSet& other);
    ResultSet& operator=(const ResultSet& other);
    ~ResultSet();

    Form GetForm() const;

    // Calls visit(id) for every id of the set in its form's own forward
    // order, until visit returns false: ascending in the ordered form; in the
    // list and file forms every id as added, in the order added, duplicates
    // and id 0 included. The file form is read through a reader of its own,
    // so cached iterators and further adds are not disturbed. The error is
    // that of reading the spill file (ids visited before it stand); a spill
    // write error is GetSpillError's.
    CKoError ForEachId(const std::function<bool(uint64_t)>& visit) const;

    // Switches a new set to the list form, or to the file form when expected
    // exceeds the threshold. False when the spill file cannot be made; the set
    // then takes the list form.
    bool markAsUnsorted(uint64_t expected);

    // By form: appended, written to the spill file, or inserted.
    void Add(uint64_t id);
    // As Add for each of the n ids in turn, in one call.
    void AddMany(const uint64_t* ids, size_t n);
    // The ordered part only, for the rest of the operations up to String.
    void Add(const rs_node_t& node);
    void Add(ResultSet& other);
    CKoError Union(ResultSet& a, ResultSet& b);
    CKoError Intersect(const ResultSet& other);
    CKoError Intersect(ResultSet& a, ResultSet& b);
    CKoError AndNot(ResultSet& a, ResultSet& b);
    bool IsPresent(uint64_t id) const;
    // 0 for an empty ordered part.
    uint64_t Min() const;
    uint64_t Max() const;
    // Stands for every id 1..node.id besides the ids held, without adding each.
    void SetValidUpTo(const rs_node_t& node);
    void Clear();
    bool operator==(const ResultSet& other) const;
    std::string String() const;

    // Ids in the set's form (the file form counts buffered ids too).
    uint64_t Size() const;
    bool Empty() const { return Size() == 0; }

    // Cached iterators, made together at the first call of any of the four.
    // In the list and file forms they show the set as it was when made; in
    // the ordered form they are made again after the set changed.
    ResultSetIterator& begin();
    ResultSetIterator& end();
    ResultSetIterator& rbegin();
    ResultSetIterator& rend();
    ResultSetIterator iterator();

    // Makes a spill file and attaches the writer; the error of making it.
    CKoError createAndOpenFile();
    // 0, or -1 when the copy's spill file cannot be made or filled.
    int copy(const ResultSet& other);
    // The first write error of the spill file; success while there was none.
    CKoError GetSpillError() const;

    static bool testIterator();
    static bool RunAllTests() { return true; }

private:
    friend class ResultSetIterator;

    void makeIterators();
    void discardIterators();
    // Ensures a walk sees every id added so far.
    void flushSpill() const;

    RSetWrapper m_ordered;
    std::unique_ptr<std::vector<uint64_t>> m_list;  // set in the list form
    std::unique_ptr<ResultSetSpill> m_spill;        // set in the file form
    std::unique_ptr<ResultSetIterator> m_begin;
    std::unique_ptr<ResultSetIterator> m_end;
    std::unique_ptr<ResultSetIterator> m_rbegin;
    std::unique_ptr<ResultSetIterator> m_rend;
    uint64_t m_iteratorsGeneration = 0;  // ordered part's generation when they were made
};

}  // namespace I2
