#pragma once
// The pixel loop of the run rendering on AVX2: four pixels of a segment at a
// time, by one gather. Only for sources read as they are (24-bit and plain
// 32-bit); the caller checks that the processor has AVX2 (Cpu().avx2).

#include <cstddef>
#include <cstdint>

namespace imaging::rotation {

// The pixels of one run segment with SB source and DB target bytes per pixel:
// pixel i at o + DB·i takes the source pixel (mx_i >> sx, my_i >> sy), where
// mx_i = mx + i·dmx and my_i = my + i·dmy, in rows from `low` (see Source).
// Stores reach two pixels past a 24-bit target's pixel, so the loop stops two
// pixels short; the rest is left to the caller. The lines `ahead` bytes past
// the pixels read are fetched for the rows below. Returns the pixels done.
template <int SB, int DB>
[[gnu::target("avx2"), gnu::noinline]] int RenderSegmentAvx2(std::uint8_t* o, const std::uint8_t* low,
                                                            std::uint64_t lowPitch, std::uint64_t flip,
                                                            std::uint64_t mx, std::uint64_t dmx, int sx,
                                                            std::uint64_t my, std::uint64_t dmy, int sy, int n,
                                                            std::ptrdiff_t ahead);

}  // namespace imaging::rotation
