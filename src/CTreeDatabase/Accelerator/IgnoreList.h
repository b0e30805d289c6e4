#pragma once
// Stop words offered to the host for its own filtering; the tokenizer keeps
// them. Sorted in strcmp order, so the list can be searched with bsearch and
// IgnoreListComp.
#include <cstddef>

namespace I2 {

constexpr size_t IGNORE_LIST_SIZE = 35;
extern const char* const ignorelist[IGNORE_LIST_SIZE];

// strcmp of `key` (a zero-terminated string) with the word `element` (an
// entry of ignorelist) points to.
int IgnoreListComp(const void* key, const void* element);

}  // namespace I2
