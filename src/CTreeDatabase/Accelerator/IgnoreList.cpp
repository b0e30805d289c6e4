/*
 * Holds the stop-word table and the comparator bsearch needs to look words up in it.
 */
#include "CTreeDatabase/Accelerator/IgnoreList.h"

#include <cstring>

namespace I2 {

// A new word goes at its strcmp position, with IGNORE_LIST_SIZE raised to match.
const char* const ignorelist[IGNORE_LIST_SIZE] = {
    "a",    "an",    "and",  "are",   "as",    "at",   "be",   "but",  "by",   "for", "if",   "in",
    "into", "is",    "it",   "no",    "not",   "of",   "on",   "or",   "s",    "such", "t",   "that",
    "the",  "their", "then", "there", "these", "they", "this", "to",   "was",  "will", "with",
};

int IgnoreListComp(const void* key, const void* element) {
    // `element` points at a table slot holding a char pointer, hence the double dereference.
    return std::strcmp(static_cast<const char*>(key), *static_cast<const char* const*>(element));
}

}  // namespace I2
