#include "platform/idxutil/RSetWrapper.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace I2 {

namespace {

constexpr uint32_t high(uint64_t id) { return static_cast<uint32_t>(id >> 32); }
constexpr uint32_t low(uint64_t id) { return static_cast<uint32_t>(id); }
constexpr uint64_t unite(uint32_t h, uint32_t l) { return (static_cast<uint64_t>(h) << 32) | l; }

// The bitmap keeps its blocks private; its iterator exposes them to subclasses.
struct BlockAccess : Roaring64MapSetBitForwardIterator {
    explicit BlockAccess(const Roaring64Map& map) : Roaring64MapSetBitForwardIterator(map, true) {}
    const std::map<uint32_t, Roaring>* blocks() const { return &p; }
};

const std::map<uint32_t, Roaring>* blocksOf(const Roaring64Map& map) { return BlockAccess(map).blocks(); }

}  // namespace

RSetWrapper::RSetWrapper() : m_blocks(blocksOf(m_bits)) {}

RSetWrapper::RSetWrapper(const RSetWrapper& other) : m_bits(other.m_bits), m_blocks(blocksOf(m_bits)) {}

RSetWrapper& RSetWrapper::operator=(const RSetWrapper& other) {
    if (this != &other) {
        m_bits = other.m_bits;
        changed();
    }
    return *this;
}

RSetWrapper::~RSetWrapper() = default;

void RSetWrapper::Add(uint64_t id) {
    m_bits.add(id);
    changed();
}

namespace {

// Bulk adds into one 32-bit block. A run of more than 4096 ids inside one
// 64K range (a dense stretch of a decoded id list) is set as bits in a
// bitset and joined to the block as a whole container, through the bitmap's
// portable format; every other run goes through the block's own bulk add,
// which keeps its container while the ids stay in one range.
class BlockFiller {
public:
    explicit BlockFiller(Roaring& block) : m_block(block) {}
    ~BlockFiller() { Join(); }

    // n ids of this block, all in the 64K range `range` of its low halves.
    void Add(uint32_t range, const uint64_t* ids, size_t n) {
        if (n > kArrayMax && AddDense(range, ids, n)) return;
        uint32_t lows[kArrayMax];
        for (size_t i = 0; i < n;) {
            size_t k = 0;
            for (; i < n && k < kArrayMax; ++i) lows[k++] = static_cast<uint32_t>(ids[i]);
            m_block.addMany(k, lows);
        }
    }

private:
    static constexpr size_t kArrayMax = 4096;  // larger containers are bitsets
    static constexpr size_t kWords = 1024;
    static constexpr uint32_t kNoRunCookie = 12346;

    struct Dense {
        uint16_t range;
        uint32_t cardinality;
        std::vector<uint64_t> words;
    };

    // False when the run's distinct ids are too few for a bitset container.
    bool AddDense(uint32_t range, const uint64_t* ids, size_t n) {
        // The portable format wants ascending ranges; a range out of order
        // joins what is pending first.
        if (!m_dense.empty() && m_dense.back().range >= range) Join();
        Dense dense{static_cast<uint16_t>(range), 0, std::vector<uint64_t>(kWords, 0)};
        for (size_t i = 0; i < n; ++i) dense.words[(ids[i] & 0xFFFF) >> 6] |= uint64_t{1} << (ids[i] & 63);
        for (uint64_t w : dense.words) dense.cardinality += static_cast<uint32_t>(__builtin_popcountll(w));
        if (dense.cardinality <= kArrayMax) return false;
        m_dense.push_back(std::move(dense));
        return true;
    }

    // Cookie, container count, (range, cardinality - 1) pairs, offsets, then
    // each bitset's words; all little-endian, as this machine stores them.
    void Join() {
        if (m_dense.empty()) return;
        const uint32_t count = static_cast<uint32_t>(m_dense.size());
        std::vector<char> image;
        auto put = [&image](const void* p, size_t bytes) {
            const char* c = static_cast<const char*>(p);
            image.insert(image.end(), c, c + bytes);
        };
        put(&kNoRunCookie, 4);
        put(&count, 4);
        for (const Dense& d : m_dense) {
            const uint16_t pair[2] = {d.range, static_cast<uint16_t>(d.cardinality - 1)};
            put(pair, 4);
        }
        uint32_t offset = 8 + 8 * count;
        for (size_t i = 0; i < m_dense.size(); ++i, offset += kWords * 8) put(&offset, 4);
        for (const Dense& d : m_dense) put(d.words.data(), kWords * 8);
        m_dense.clear();
        m_block |= Roaring::readSafe(image.data(), image.size());
    }

    Roaring& m_block;
    std::vector<Dense> m_dense;
};

}  // namespace

void RSetWrapper::AddMany(const uint64_t* ids, size_t n) {
    if (n == 0) return;
    Blocks& blocks = mutableBlocks();
    size_t i = 0;
    while (i < n) {
        const uint32_t h = high(ids[i]);
        BlockFiller filler(blocks[h]);
        while (i < n && high(ids[i]) == h) {
            // The run of ids in one 64K range of this block.
            const uint32_t range = low(ids[i]) >> 16;
            size_t j = i + 1;
            while (j < n && high(ids[j]) == h && low(ids[j]) >> 16 == range) ++j;
            filler.Add(range, ids + i, j - i);
            i = j;
        }
    }
    changed();
}

void RSetWrapper::Add(const RSetWrapper& other) {
    if (this == &other) return;
    m_bits |= other.m_bits;
    changed();
}

// Two-operand algebra into a third set builds each block once from its
// operands instead of copying the first operand and changing the copy.
void RSetWrapper::Union(const RSetWrapper& a, const RSetWrapper& b) {
    if (this == &a) {
        if (this != &b) m_bits |= b.m_bits;
    } else if (this == &b) {
        m_bits |= a.m_bits;
    } else {
        Blocks out;
        auto ia = a.m_blocks->begin();
        auto ib = b.m_blocks->begin();
        while (ia != a.m_blocks->end() || ib != b.m_blocks->end()) {
            if (ib == b.m_blocks->end() || (ia != a.m_blocks->end() && ia->first < ib->first)) {
                out.emplace_hint(out.end(), ia->first, ia->second);
                ++ia;
            } else if (ia == a.m_blocks->end() || ib->first < ia->first) {
                out.emplace_hint(out.end(), ib->first, ib->second);
                ++ib;
            } else {
                out.emplace_hint(out.end(), ia->first, ia->second | ib->second);
                ++ia;
                ++ib;
            }
        }
        mutableBlocks().swap(out);
    }
    changed();
}

void RSetWrapper::Intersect(const RSetWrapper& other) {
    if (this == &other) return;
    m_bits &= other.m_bits;
    dropEmptyBlocks();
    changed();
}

void RSetWrapper::Intersect(const RSetWrapper& a, const RSetWrapper& b) {
    if (this == &a) {
        if (this != &b) m_bits &= b.m_bits;
        dropEmptyBlocks();
    } else if (this == &b) {
        m_bits &= a.m_bits;
        dropEmptyBlocks();
    } else {
        Blocks out;
        for (const auto& [key, block] : *a.m_blocks) {
            auto other = b.m_blocks->find(key);
            if (other == b.m_blocks->end()) continue;
            Roaring both = block & other->second;
            if (!both.isEmpty()) out.emplace_hint(out.end(), key, std::move(both));
        }
        mutableBlocks().swap(out);
    }
    changed();
}

void RSetWrapper::AndNot(const RSetWrapper& a, const RSetWrapper& b) {
    if (&a == &b) {
        m_bits = Roaring64Map();
    } else if (this == &a) {
        m_bits -= b.m_bits;
        dropEmptyBlocks();
    } else {
        Blocks out;
        for (const auto& [key, block] : *a.m_blocks) {
            auto other = b.m_blocks->find(key);
            if (other == b.m_blocks->end()) {
                out.emplace_hint(out.end(), key, block);
                continue;
            }
            Roaring rest = block - other->second;
            if (!rest.isEmpty()) out.emplace_hint(out.end(), key, std::move(rest));
        }
        mutableBlocks().swap(out);
    }
    changed();
}

// The bitmap's in-place intersection and difference leave a block whose ids
// all went as an empty entry; its own equality then compares blocks without
// their keys. No set keeps such an entry.
void RSetWrapper::dropEmptyBlocks() {
    Blocks& blocks = mutableBlocks();
    for (auto it = blocks.begin(); it != blocks.end();) {
        it = it->second.isEmpty() ? blocks.erase(it) : std::next(it);
    }
}

bool RSetWrapper::IsPresent(uint64_t id) const { return m_bits.contains(id); }

// The bitmap's own cardinality, emptiness and size queries copy every block
// (their callbacks take the map's entries by a mismatched pair type), so these
// walk the blocks directly.

uint64_t RSetWrapper::Min() const { return Empty() ? 0 : m_bits.minimum(); }

uint64_t RSetWrapper::Max() const { return Empty() ? 0 : m_bits.maximum(); }

uint64_t RSetWrapper::Size() const {
    uint64_t n = 0;
    for (const auto& entry : *m_blocks) n += entry.second.cardinality();
    return n;
}

bool RSetWrapper::Empty() const {
    for (const auto& entry : *m_blocks) {
        if (!entry.second.isEmpty()) return false;
    }
    return true;
}

void RSetWrapper::Clear() {
    m_bits = Roaring64Map();
    changed();
}

void RSetWrapper::SetValidUpTo(uint64_t n) {
    if (n == 0) return;
    // The 64-bit map offers no range insert; flipping an empty block range
    // adds it as runs. Flip excludes its upper end, which is added alone.
    Roaring64Map range;
    for (uint32_t h = 0;; ++h) {
        const uint32_t first = h == 0 ? 1 : 0;
        const uint32_t last = h == high(n) ? low(n) : UINT32_MAX;
        range.flip(unite(h, first), unite(h, last));
        range.add(unite(h, last));
        if (h == high(n)) break;
    }
    range.runOptimize();
    m_bits |= range;
    changed();
}

std::string RSetWrapper::String() const {
    std::string out = "{";
    bool any = false;
    uint64_t runFirst = 0;
    uint64_t runLast = 0;
    // Compared as a distance: runFirst + 1 would wrap at the largest id.
    auto flush = [&] {
        if (!out.empty() && out.back() != '{') out += ',';
        out += std::to_string(runFirst);
        if (runLast - runFirst == 1) {
            out += ',' + std::to_string(runLast);
        } else if (runLast - runFirst > 1) {
            out += '-' + std::to_string(runLast);
        }
    };
    for (auto it = begin(), stop = end(); it != stop; ++it) {
        const uint64_t id = *it;
        if (any && id == runLast + 1) {
            runLast = id;
            continue;
        }
        if (any) flush();
        runFirst = runLast = id;
        any = true;
    }
    if (any) flush();
    return out + "}";
}

// Block by block, key and content, passing over empty blocks: the bitmap's
// own equality pairs blocks without looking at their keys.
bool RSetWrapper::operator==(const RSetWrapper& other) const {
    auto skipEmpty = [](Blocks::const_iterator it, Blocks::const_iterator end) {
        while (it != end && it->second.isEmpty()) ++it;
        return it;
    };
    auto a = skipEmpty(m_blocks->begin(), m_blocks->end());
    auto b = skipEmpty(other.m_blocks->begin(), other.m_blocks->end());
    while (a != m_blocks->end() && b != other.m_blocks->end()) {
        if (a->first != b->first || !(a->second == b->second)) return false;
        a = skipEmpty(std::next(a), m_blocks->end());
        b = skipEmpty(std::next(b), other.m_blocks->end());
    }
    return a == m_blocks->end() && b == other.m_blocks->end();
}

RSetWrapperIterator RSetWrapper::begin() const { return RSetWrapperIterator(this, RSetWrapperIterator::Begin); }
RSetWrapperIterator RSetWrapper::end() const { return RSetWrapperIterator(this, RSetWrapperIterator::End); }
RSetWrapperIterator RSetWrapper::rbegin() const {
    return RSetWrapperIterator(this, RSetWrapperIterator::ReverseBegin);
}
RSetWrapperIterator RSetWrapper::rend() const { return RSetWrapperIterator(this, RSetWrapperIterator::ReverseEnd); }

// As the bitmap's portable serialization: a 64-bit block count, then per
// block its 32-bit key and its own serialization.
size_t RSetWrapper::GetSizeInBytes() const {
    size_t n = sizeof(uint64_t);
    for (const auto& entry : *m_blocks) n += sizeof(uint32_t) + entry.second.getSizeInBytes(true);
    return n;
}

// ---- iterator ----

RSetWrapperIterator::RSetWrapperIterator(const RSetWrapper* set, int type) : m_set(set) {
    if (set == nullptr) return;
    m_generation = set->m_generation;
    switch (type) {
        case Begin:
            seekFirst();
            break;
        case ReverseBegin:
            seekLast();
            break;
        case ReverseEnd:
            m_pos = Pos::ReverseEnd;
            break;
        default:
            m_pos = Pos::End;
            break;
    }
}

void RSetWrapperIterator::load() {
    m_value = unite(m_block->first, m_it.current_value);
    m_pos = Pos::Member;
}

// From a block whose iterator may be exhausted, on to the first member at or after it.
void RSetWrapperIterator::settleForward() {
    const auto& blocks = *m_set->m_blocks;
    while (!m_it.has_value) {
        if (++m_block == blocks.end()) {
            m_pos = Pos::End;
            return;
        }
        roaring_init_iterator(&m_block->second.roaring, &m_it);
    }
    load();
}

// From a block whose iterator may be exhausted, back to the last member at or before it.
void RSetWrapperIterator::settleBackward() {
    const auto& blocks = *m_set->m_blocks;
    while (!m_it.has_value) {
        if (m_block == blocks.begin()) {
            m_pos = Pos::ReverseEnd;
            return;
        }
        --m_block;
        roaring_init_iterator_last(&m_block->second.roaring, &m_it);
    }
    load();
}

void RSetWrapperIterator::seekFirst() {
    const auto& blocks = *m_set->m_blocks;
    m_block = blocks.begin();
    if (m_block == blocks.end()) {
        m_pos = Pos::End;
        return;
    }
    roaring_init_iterator(&m_block->second.roaring, &m_it);
    settleForward();
}

void RSetWrapperIterator::seekLast() {
    const auto& blocks = *m_set->m_blocks;
    if (blocks.empty()) {
        m_pos = Pos::ReverseEnd;
        return;
    }
    m_block = std::prev(blocks.end());
    roaring_init_iterator_last(&m_block->second.roaring, &m_it);
    settleBackward();
}

bool RSetWrapperIterator::seekAtLeast(uint64_t value) {
    const auto& blocks = *m_set->m_blocks;
    m_generation = m_set->m_generation;
    m_block = blocks.lower_bound(high(value));
    if (m_block == blocks.end()) {
        m_pos = Pos::End;
        return false;
    }
    roaring_init_iterator(&m_block->second.roaring, &m_it);
    if (m_block->first == high(value)) roaring_move_uint32_iterator_equalorlarger(&m_it, low(value));
    settleForward();
    return m_pos == Pos::Member && m_value == value;
}

void RSetWrapperIterator::Next() {
    switch (m_pos) {
        case Pos::Unbound:
        case Pos::End:
            return;
        case Pos::ReverseEnd:
            m_generation = m_set->m_generation;
            seekFirst();
            return;
        case Pos::Member:
            break;
    }
    if (m_generation != m_set->m_generation && !seekAtLeast(m_value)) return;  // already on the successor
    roaring_advance_uint32_iterator(&m_it);
    settleForward();
}

void RSetWrapperIterator::Previous() {
    switch (m_pos) {
        case Pos::Unbound:
        case Pos::ReverseEnd:
            return;
        case Pos::End:
            m_generation = m_set->m_generation;
            seekLast();
            return;
        case Pos::Member:
            break;
    }
    if (m_generation != m_set->m_generation) {
        seekAtLeast(m_value);
        if (m_pos == Pos::End) {
            seekLast();
            return;
        }
    }
    roaring_previous_uint32_iterator(&m_it);
    settleBackward();
}

bool RSetWrapperIterator::operator==(const RSetWrapperIterator& other) const {
    if (m_pos == Pos::Unbound || other.m_pos == Pos::Unbound) return false;
    if (m_set != other.m_set || m_pos != other.m_pos) return false;
    return m_pos != Pos::Member || m_value == other.m_value;
}

}  // namespace I2
