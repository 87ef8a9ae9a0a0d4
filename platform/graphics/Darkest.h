#pragma once
// Each pixel of a row reduced to its darkest channel, min(R, G, B): the one
// value a threshold or a dither looks at, whatever the order of the channels.

#include <cstddef>
#include <cstdint>

// Packed three-byte pixels (B, G, R or R, G, B).
void DarkestOf24(const std::uint8_t* row, std::size_t width, std::uint8_t* out);
// Four-byte pixels whose fourth byte is not a colour (B, G, R, X).
void DarkestOf32(const std::uint8_t* row, std::size_t width, std::uint8_t* out);
