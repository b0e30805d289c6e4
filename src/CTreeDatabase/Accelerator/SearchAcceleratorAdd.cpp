// Adding ids to an accelerator, and cutting texts into its text keys.
#include <algorithm>
#include <array>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "Utils/RegExChars.h"

namespace I2 {

namespace {

// Byte classes of the tokenizer: 0 separates, 1 is kept, 2 is kept
// lower-cased. Bytes with the high bit set (UTF-8 sequences) are kept whole.
constexpr std::array<uint8_t, 256> MakeIdCharTable() {
    std::array<uint8_t, 256> table{};
    table['$'] = 1;
    table['_'] = 1;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = 1;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = 2;
    for (int c = 0x80; c <= 0xFF; ++c)
        table[c] = 1;
    return table;
}

constexpr std::array<uint8_t, 256> IsIdChar = MakeIdCharTable();

// Shared walk of Tokenize and TokenizeRegex. With `keepWildcards` the
// wildcard characters stay in tokens and a '*' that closes a word inside the
// pattern ends its token; the next word is then marked as following a '*'.
void CutTokens(const char* text, uint32_t keyLength, bool keepWildcards, std::vector<std::string>& tokens) {
    if (text == nullptr)
        return;
    std::string token;
    for (size_t i = 0;; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint8_t cls = IsIdChar[c];
        if (keepWildcards && IsRegExChar(static_cast<char>(c)))
            cls = 1;
        if (cls == 0) {
            if (!token.empty()) {
                tokens.push_back(token);
                token.clear();
            }
            if (c == 0)
                break;
            continue;
        }
        // The rest of a run longer than the key length is dropped.
        if (token.size() >= keyLength)
            continue;
        token.push_back(static_cast<char>(cls == 2 ? c + 0x20 : c));
        if (keepWildcards && c == '*' && text[i + 1] != 0 && token.size() > 1) {
            tokens.push_back(token);
            token.clear();
            if (IsIdChar[static_cast<unsigned char>(text[i + 1])] != 0)
                token.push_back('*');
        }
    }
}

}  // namespace

void SearchAccelerator::Tokenize(const char* text, std::vector<std::string>& tokens) const {
    CutTokens(text, m_keyLength, false, tokens);
}

void SearchAccelerator::TokenizeRegex(const char* pattern, std::vector<std::string>& tokens) const {
    CutTokens(pattern, m_keyLength, true, tokens);
}

CKoError SearchAccelerator::FlushIfOverLimit(uint64_t memory, bool force) {
    if (memory <= m_cacheLimit)
        return CKoError::Success();
    CKoError err = dumpTermsToDisk(force);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::AddToken(const std::string& token, uint64_t docId) try {
    if (token.empty())
        return CKoError::Success();
    uint64_t memory = 0;
    m_termMap.AddDocIdtoBlock(compute_hash(token), token.c_str(), docId, memory);
    CKoError err = FlushIfOverLimit(memory, false);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::Add(const std::string& text, uint64_t docId) try {
    std::vector<std::string> tokens;
    Tokenize(text.c_str(), tokens);
    std::vector<uint32_t> hashes;
    hashes.reserve(tokens.size());
    for (const std::string& token : tokens)
        hashes.push_back(compute_hash(token));
    // The tokens go in together, up to one that takes the cache past its
    // limit; a failed flush then ends the add, as it would after that
    // token's own add, and the later tokens are not added.
    for (size_t done = 0; done < tokens.size();) {
        uint64_t memory = 0;
        done += m_termMap.AddDocIdtoBlocks(hashes.data() + done, tokens.data() + done, tokens.size() - done, docId,
                                           m_cacheLimit, memory);
        CKoError err = FlushIfOverLimit(memory, false);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::AddPrefixKeyToken(const char* key, uint64_t docId) try {
    uint64_t memory = 0;
    m_termMap.AddPrefixDocIdtoBlock(compute_hash(key, m_keyLength), key, docId, memory);
    CKoError err = FlushIfOverLimit(memory, false);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::AddPrefixKeyTokens(const char* keys, size_t count, uint64_t docId) try {
    // A piece at a time, so that a long list (the entries of a large access
    // list) holds the other adders up for a bounded time.
    constexpr size_t kPiece = 32;
    uint32_t hashes[kPiece];
    CKoError first;
    for (size_t from = 0; from < count;) {
        const size_t n = std::min(kPiece, count - from);
        const char* piece = keys + from * m_keyLength;
        for (size_t i = 0; i < n; ++i)
            hashes[i] = compute_hash(piece + i * m_keyLength, m_keyLength);
        uint64_t memory = 0;
        from += m_termMap.AddPrefixDocIdtoBlocks(hashes, piece, n, docId, m_cacheLimit, memory);
        // The ids are in the cache whatever the flush answers: the later
        // keys go in too, as single adds of each would.
        CKoError err = FlushIfOverLimit(memory, false);
        if (err.IsError() && !first.IsError())
            first = err.Push(FX_LOC);
    }
    return first;
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::Add(uint64_t key, uint64_t docId) try {
    uint64_t memory = 0;
    m_termMap.AddDocIdtoBlock(key, docId, memory);
    CKoError err = FlushIfOverLimit(memory, false);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::AddDocIds(uint64_t key, std::vector<uint64_t>& docIds) try {
    uint64_t memory = 0;
    m_termMap.AddDocIdstoBlock(key, docIds, memory);
    // Over the limit, a list add releases the bucket array as well.
    CKoError err = FlushIfOverLimit(memory, true);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

}  // namespace I2
