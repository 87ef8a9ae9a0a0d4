#pragma once
// Standard input and output, and lists of file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// All of data to fd, or the write-error failure.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size);

// The names a list file holds (standard input for "-"): one per line, or
// separated by NUL bytes; empty names are passed over. A list that cannot be
// opened fails with the open-error text naming it.
std::vector<std::string> ReadNameList(const std::string& list, bool nullSeparated);
