#pragma once
// The one decoder of an id payload (encoding in SearchAccelerator.h), shared
// by the chain readers of the searches, both compactions and the write
// cache's own lists, so that they all read damaged bytes alike.
//
// A running value starts at 0; every varint is added to it; a zero varint
// restarts it at 0 (the next varint is an absolute id); a value of 0 is no
// id. Varints are read with the bounded reader of Utils/Varint.h, never past
// the end of the piece given.
#include <cstdint>

#include "Utils/Varint.h"

namespace I2 {

// How a decode ended.
enum class PayloadEnd {
    Complete,   // every varint of the piece was read
    Stopped,    // the sink asked to stop
    Truncated,  // a varint runs past the end of the piece: damaged data
};

// Decoder state, carried from piece to piece of one payload (a cached list
// lies in several memory blocks; no varint spans two of them).
struct PayloadState {
    // Readers of the files pass on an id that repeats the one just passed
    // (the seam of two batches) only once; the write cache's own lists pass
    // every stored id.
    explicit PayloadState(bool skipRepeats) : skipRepeats(skipRepeats) {}

    bool skipRepeats;
    uint64_t value = 0;
    uint64_t lastYielded = 0;
};

// Calls sink(id) for every id of [p, end) in stored order; sink returns
// false to stop.
template <typename Sink>
PayloadEnd DecodePayload(const char* p, const char* end, PayloadState& state, Sink&& sink) {
    while (p < end) {
        // Most deltas take one byte; longer ones go through the bounded reader.
        uint64_t delta = static_cast<unsigned char>(*p);
        if (delta < 0x80) {
            ++p;
        } else {
            const int n = GetVarint(p, end, &delta);
            if (n == 0)
                return PayloadEnd::Truncated;
            p += n;
        }
        if (delta == 0) {
            state.value = 0;
            continue;
        }
        state.value += delta;
        if (state.value == 0 || (state.skipRepeats && state.value == state.lastYielded))
            continue;
        state.lastYielded = state.value;
        if (!sink(state.value))
            return PayloadEnd::Stopped;
    }
    return PayloadEnd::Complete;
}

}  // namespace I2
