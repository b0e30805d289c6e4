#pragma once
// Ordered set of unsigned 64-bit ids, on a 64-bit roaring bitmap.
//
// SetValidUpTo(n) makes the set stand for the ids 1..n (0 is never among
// them) united with the members held before; the range is stored as runs,
// not id by id.
//
// Iterators walk in ascending or descending order. An iterator tolerates
// changes of its set: a step after a change continues from the id it stood on
// (or, if that id went, from the next larger one going forwards and the next
// smaller one going backwards). An iterator must not outlive its set.
#include <cstdint>
#include <map>
#include <string>

#include <roaring/roaring64map.hh>

namespace I2 {

class RSetWrapperIterator;

class RSetWrapper {
public:
    RSetWrapper();
    RSetWrapper(const RSetWrapper& other);
    RSetWrapper& operator=(const RSetWrapper& other);
    ~RSetWrapper();

    void Add(uint64_t id);
    // Adds n ids at once; fastest when neighbours share their high 48 bits,
    // as the ascending runs of a decoded id list do. Any order is accepted.
    void AddMany(const uint64_t* ids, size_t n);
    void Add(const RSetWrapper& other);
    // Each may name this set as an operand.
    void Union(const RSetWrapper& a, const RSetWrapper& b);
    void Intersect(const RSetWrapper& other);
    void Intersect(const RSetWrapper& a, const RSetWrapper& b);
    void AndNot(const RSetWrapper& a, const RSetWrapper& b);

    bool IsPresent(uint64_t id) const;
    // Smallest and largest member; 0 for an empty set.
    uint64_t Min() const;
    uint64_t Max() const;
    uint64_t Size() const;
    bool Empty() const;
    void Clear();
    void SetValidUpTo(uint64_t n);
    // "{1-4,7,9}": ascending members, runs of three or more as first-last.
    std::string String() const;
    bool operator==(const RSetWrapper& other) const;
    bool operator!=(const RSetWrapper& other) const { return !(*this == other); }

    RSetWrapperIterator begin() const;
    RSetWrapperIterator end() const;
    RSetWrapperIterator rbegin() const;
    RSetWrapperIterator rend() const;

    // Bytes of the set's compact serialized form (for size measurements).
    size_t GetSizeInBytes() const;
    // Changes with every change of the members (and may change without one).
    uint64_t Generation() const { return m_generation; }

private:
    friend class RSetWrapperIterator;
    using Blocks = std::map<uint32_t, Roaring>;

    void changed() { ++m_generation; }
    void dropEmptyBlocks();
    // m_blocks points into this set's own (non-const) bitmap.
    Blocks& mutableBlocks() { return const_cast<Blocks&>(*m_blocks); }

    Roaring64Map m_bits;
    const Blocks* m_blocks;  // m_bits' blocks by high 32 bits; fixed for m_bits' life
    uint64_t m_generation = 0;  // bumped by every change, so iterators can re-find their place
};

class RSetWrapperIterator {
public:
    enum Type { Begin = 0, End = 1, ReverseBegin = 2, ReverseEnd = 3 };

    // Bound to no set: equal to no iterator, dereferences to 0, never moves.
    RSetWrapperIterator() = default;
    RSetWrapperIterator(const RSetWrapper* set, int type);

    // The member at the position; 0 at either end or when bound to no set.
    uint64_t operator*() const { return m_pos == Pos::Member ? m_value : 0; }
    void Next();
    void Previous();
    RSetWrapperIterator& operator++() {
        Next();
        return *this;
    }
    RSetWrapperIterator operator++(int) {
        RSetWrapperIterator before(*this);
        Next();
        return before;
    }
    RSetWrapperIterator& operator--() {
        Previous();
        return *this;
    }
    RSetWrapperIterator operator--(int) {
        RSetWrapperIterator before(*this);
        Previous();
        return before;
    }
    bool operator==(const RSetWrapperIterator& other) const;
    bool operator!=(const RSetWrapperIterator& other) const { return !(*this == other); }

private:
    enum class Pos : uint8_t { Unbound, Member, End, ReverseEnd };

    void seekFirst();
    void seekLast();
    // Positions on the smallest member >= value (End when none); true when it is value.
    bool seekAtLeast(uint64_t value);
    void settleForward();
    void settleBackward();
    void load();

    const RSetWrapper* m_set = nullptr;
    Pos m_pos = Pos::Unbound;
    uint64_t m_value = 0;
    uint64_t m_generation = 0;
    RSetWrapper::Blocks::const_iterator m_block;
    roaring_uint32_iterator_t m_it{};  // within m_block; valid only while m_generation matches
};

}  // namespace I2
