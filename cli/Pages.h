#pragma once
// --pages LIST: which pages of each input are worked on, in the order given.
// LIST is items separated by commas, each a page number (from 1), a range
// FIRST-LAST, or FIRST- (to the last page): "1", "2-5", "1,3,7-".

#include <cstddef>
#include <string_view>
#include <vector>

struct PageRange {
  std::size_t first = 1;
  std::size_t last = 0;  // 0: to the last page
};
using PageList = std::vector<PageRange>;

// The list as given; UsageError for one that is not a list of pages.
PageList ParsePageList(std::string_view text);

// The pages (from 0) a list selects in a file of `count` pages; every page
// for an empty list. UsageError naming the count where the list goes beyond
// the last page.
std::vector<std::size_t> SelectPages(const PageList& list, std::size_t count);
