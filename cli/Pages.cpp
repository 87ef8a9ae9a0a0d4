/*
 * Parses a page list into ranges without knowing any file, then applies the ranges to a file once
 * its page count is known. Between the two steps, pages count from 1 and a last page of 0 means an
 * open end.
 */
#include "cli/Pages.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "cli/Options.h"

namespace {

// No document has nearly this many pages; a longer number is a typo.
constexpr std::size_t kMaxPage = 1'000'000;

[[noreturn]] void NotAList(std::string_view text) {
  throw UsageError("--pages takes page numbers from 1 and ranges, as 1 or 2-5 or 1,3,7- (not " + std::string(text) +
                   ")");
}

std::size_t Number(std::string_view digits, std::string_view whole) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so "5x" is caught by end. A 0 must
  // not pass: as a last page it would read as an open range.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0 ||
      value > kMaxPage) {
    NotAList(whole);
  }
  return value;
}

}  // namespace

PageList ParsePageList(std::string_view text) {
  PageList list;
  std::size_t start = 0;
  // With <= an empty item after a final comma is still visited and refused, as is an empty text.
  // "1,3,7-" gives {1,1}, {3,3}, {7,0}.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    PageRange range;
    if (dash == std::string_view::npos) {
      range.first = range.last = Number(item, text);
    } else {
      range.first = Number(item.substr(0, dash), text);
      if (dash + 1 < item.size()) range.last = Number(item.substr(dash + 1), text);
      if (range.last != 0 && range.last < range.first) NotAList(text);
    }
    list.push_back(range);
    start = comma + 1;
  }
  return list;
}

std::vector<std::size_t> SelectPages(const PageList& list, std::size_t count) {
  std::vector<std::size_t> pages;
  if (list.empty()) {
    for (std::size_t i = 0; i < count; ++i) pages.push_back(i);
    return pages;
  }
  for (const PageRange& range : list) {
    const std::size_t last = range.last == 0 ? count : range.last;
    // first needs its own test: for "7-" in a file of 5 pages, last becomes 5 and passes.
    if (range.first > count || last > count) {
      throw UsageError("--pages goes beyond the last page: the file has " + std::to_string(count) +
                       (count == 1 ? " page" : " pages"));
    }
    // Order and repeats are kept: "3,1-2,1" gives 2, 0, 1, 0.
    for (std::size_t page = range.first; page <= last; ++page) pages.push_back(page - 1);
  }
  return pages;
}
