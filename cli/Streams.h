#pragma once
// Standard input and output, and lists of file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/TBitmap.h"

// The largest file a picture can need: its pixels at the bound, plus room for
// headers and tables. Standard input is read no further.
inline constexpr std::size_t kMaxInputBytes = TBitmap::kMaxBytes32 + (std::size_t{1} << 20);

// Everything fd holds until its end, read as it comes (a pipe hands over a
// little at a time). More than `limit` bytes fail as memory refused before
// more is taken; a read the system refuses is the read-error failure.
std::vector<std::uint8_t> ReadAll(int fd, std::size_t limit);

// All of data to fd, or the write-error failure.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size);

// The names a list file holds (standard input for "-"): one per line, or
// separated by NUL bytes; empty names are passed over. A list that cannot be
// opened fails with the open-error text naming it.
std::vector<std::string> ReadNameList(const std::string& list, bool nullSeparated);
