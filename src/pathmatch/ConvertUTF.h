#pragma once
// UTF-8 <-> UTF-32 conversion feeding the code-point matcher.
//
// Each function converts from *sourceStart up to sourceEnd into *targetStart
// up to targetEnd, stops at the first problem and leaves both positions where
// it stopped. UTF-8 input is checked for legal sequences (encoded surrogates
// are accepted and decode to U+D800..U+DFFF); the strictness flag only
// matters when encoding code points as UTF-8.
#include <cstdint>

namespace I2 {

using UTF8 = unsigned char;
using UTF32 = unsigned int;

// A fixed underlying type: any int is a value of it, so a caller may hand
// TPathMatch::convError a code outside the list and get "unknown error".
enum ConversionResult : int {
    conversionOK = 0,     // everything converted
    sourceExhausted = 1,  // the input ends inside a character
    targetExhausted = 2,  // the output is full; input left at that character
    sourceIllegal = 3,    // an illegal sequence or value
};

enum ConversionFlags {
    strictConversion = 0,
    lenientConversion = 1,
};

// True when the `length` bytes at source form one legal UTF-8 character.
bool isLegalUTF8(const UTF8* source, int length);

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags);

}  // namespace I2
