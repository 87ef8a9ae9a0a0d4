#pragma once
// One input through the operations into its output: what a single run does,
// and what each worker of a batch does file after file.

#include <span>
#include <vector>
#include <string>

#include "cli/Console.h"
#include "cli/Jobs.h"
#include "cli/Pages.h"
#include "imaging/Pipeline.h"
#include "platform/sysutils/Progress.h"

// What one worker needs for the file in hand.
struct FileContext {
  Console& console;
  ProgressSink& progress;
  int threads;     // for the rotation's bands and a TIFF's strips
  bool named;      // messages start with the input's name
  bool quiet;      // no threshold values printed
  TColor background;        // the corners a rotation uncovers
  TColor deskewBackground;  // the corners a straightened page uncovers
  const PageList& pages;    // --pages
};

// Standard input, checked as soon as its first bytes come (an endless device
// that holds no picture is not read on) and read up to the bound; an empty
// one is the read error.
std::vector<std::uint8_t> ReadStandardInput();

// How the operations run for the file or page called name: the context's
// threads and backgrounds, and what automatic steps find told on the
// console unless quiet.
imaging::PipelineSettings PipelineSettingsFor(const std::string& name, FileContext& ctx);

// Loads job.input, runs the operations and saves the result as job.output;
// the failure's exception where any step fails (the old output then kept).
// A document (a PDF, a TIFF of several pages, several inputs) takes every
// selected page of every input in order, each through the operations on its
// own; a single-page format the first selected page, or in a folder each
// page as NAME-0001.EXT ... (see Document.h).
void Convert(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx);

// The files job makes: its output, or for an input whose selected pages fan
// out in a folder, one file a page (NAME-0001.EXT ...). None for standard
// output. An input that cannot be read is taken to make its output.
std::vector<std::string> OutputFiles(const Job& job, const PageList& list);
