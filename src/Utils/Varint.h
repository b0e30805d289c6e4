#pragma once
// Unsigned LEB128 varints: seven bits per byte, least significant group
// first, high bit (0x80) set on every byte but the last. A 64-bit value takes
// 1 to 10 bytes.
#include <cstdint>

namespace I2 {

// Bytes PutVarint writes for v (1 to 10).
int VarintLen(uint64_t v);
// Writes v at buf; returns the bytes written.
int PutVarint(char* buf, uint64_t v);
// Reads one varint at p into *v; returns the bytes consumed. Reads at most 11
// bytes: after ten bytes with the high bit set the eleventh ends the value
// whatever its high bit, and adds nothing. The caller vouches that the bytes
// are there; for bytes from outside use the bounded form.
int GetVarint(const char* p, uint64_t* v);
// Bounded form: reads only bytes before `end`. Returns the bytes consumed, or
// 0 when the varint does not end before `end` (truncated); *v is then unchanged.
int GetVarint(const char* p, const char* end, uint64_t* v);
// When *p < end: reads one varint at *p, advances *p past it and adds its
// value to *v. When *p >= end, or the varint at *p would run past end (a
// truncated list): sets *p to null and leaves *v alone.
void GetDeltaVarint(char** p, char* end, uint64_t* v);

}  // namespace I2
