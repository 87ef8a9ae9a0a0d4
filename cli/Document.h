#pragma once
// Inputs of several pages and outputs that hold several: the pages selected
// by --pages, each read and run through the operations on its own, a few at
// once (one per processor) and added in order, so that memory stays that of
// a few pages whatever the count.

#include <memory>
#include <span>
#include <string>

#include "cli/Convert.h"
#include "platform/formats/ImageFile.h"

// The pages of an input ("-": standard input, read whole).
std::unique_ptr<ImagePages> OpenPages(const std::string& input);

// Every selected page of job.input and job.moreInputs, in order, into the
// one document job.output (PDF or TIFF; "-": standard output). Every input's
// selection is checked before anything is written (UsageError naming its page
// count); a page that fails fails the whole document, with its number in the
// text, the old output kept. Pages are made on ctx.threads workers (one for
// standard input), their operations on the threads left over.
void ConvertDocument(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx);

// The selected pages of an input each saved as a file of a single-page
// format beside job.output, named NAME-0001.EXT, NAME-0002.EXT ... by their
// page numbers, zero-padded to four digits or to the page count's digits
// where it has more.
void ConvertEachPage(const Job& job, ImagePages& pages, std::span<const std::size_t> selected,
                     std::span<const imaging::Operation> operations, FileContext& ctx);

// The output file of page `page` (from 0) of a file of `count` pages.
std::string PageFileName(const std::string& output, std::size_t page, std::size_t count);
