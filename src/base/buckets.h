// Many arrays cut into a few large contiguous buffers, so that a collective moves them in a few
// calls rather than one per array: the plan, and copying values between the arrays and a buffer.
#pragma once
#include <cstddef>
#include <vector>

// A run of values of one array at a place in a bucket.
struct bucket_piece {
    size_t array, offset, count, at;  // array index, first value in it, values, place in the bucket
};
struct bucket {
    std::vector<bucket_piece> pieces;
    size_t count = 0;  // values in the bucket
};
// The arrays in order, cut into buckets of at most capacity values (capacity > 0); an array larger
// than a bucket spans several. Empty arrays take no piece.
std::vector<bucket> plan_buckets(const std::vector<size_t> &counts, size_t capacity);
// Copies a bucket's pieces from the arrays into buffer (pack) or back (unpack).
void pack_bucket(const bucket &b, float *const *arrays, float *buffer);
void unpack_bucket(const bucket &b, const float *buffer, float *const *arrays);
