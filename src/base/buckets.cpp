// The bucket plan of a list of arrays and the host copies in and out of a bucket.
#include "base/buckets.h"

#include <algorithm>
#include <cstring>

// Fills each bucket up to capacity before opening the next, so only the last bucket can be
// partial. For example, counts {3,5} with capacity 4 give bucket 0 = array 0 values 0..2 at 0 plus
// array 1 value 0 at 3, and bucket 1 = array 1 values 1..4 at 0.
std::vector<bucket> plan_buckets(const std::vector<size_t> &counts, size_t capacity)
{
    std::vector<bucket> buckets;
    for (size_t a = 0; a < counts.size(); ++a) {
        for (size_t offset = 0; offset < counts[a];) {
            if (buckets.empty() || buckets.back().count == capacity) buckets.emplace_back();
            bucket &b = buckets.back();
            const size_t take = std::min(counts[a] - offset, capacity - b.count);
            // at is the bucket's count before this piece, so the pieces lie back to back and cover
            // positions 0 to count-1.
            b.pieces.push_back({a, offset, take, b.count});
            b.count += take;
            offset += take;
        }
    }
    return buckets;
}

void pack_bucket(const bucket &b, float *const *arrays, float *buffer)
{
    for (const bucket_piece &p : b.pieces) memcpy(buffer + p.at, arrays[p.array] + p.offset, p.count * sizeof(float));
}

void unpack_bucket(const bucket &b, const float *buffer, float *const *arrays)
{
    // Exact inverse of pack_bucket over the same plan, so a pack and unpack with the same bucket
    // returns each value to where it came from.
    for (const bucket_piece &p : b.pieces) memcpy(arrays[p.array] + p.offset, buffer + p.at, p.count * sizeof(float));
}
