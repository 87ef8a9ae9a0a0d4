#include "cli/Document.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cli/Options.h"
#include "cli/Streams.h"
#include "platform/formats/DocumentWriter.h"
#include "platform/sysutils/Exceptions.h"

namespace {

// Page numbers in file names have at least this many digits, so that a
// folder of up to 9999 pages sorts by name in page order.
constexpr std::size_t kPageDigits = 4;

// A page that failed: its number (and input, where a document has several)
// before the reason.
class PageFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string PageName(const std::string& input, std::size_t page, bool withInput) {
  return (withInput ? input + ": " : std::string()) + "page " + std::to_string(page + 1);
}

// Page index of pages through the operations (no streamed target: the
// result goes to a document writer).
TBitmap RunPage(ImagePages& pages, std::size_t index, std::span<const imaging::Operation> operations,
                FileContext& ctx, const std::string& name) {
  formats::PictureTags tags;
  const TBitmap page = pages.Page(index, &tags, ctx.threads);
  imaging::PipelineSettings settings = PipelineSettingsFor(name, ctx);
  settings.orientation = tags.orientation;
  std::optional<TBitmap> result = imaging::RunOperations(page, operations, ctx.progress, settings);
  return std::move(*result);
}

// Runs work on one page, a failure named with the page.
template <class Work>
void OnPage(const std::string& name, Work&& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& e) {
    throw PageFailure(name + ": " + e.what());
  }
}

struct SelectedInput {
  std::string name;
  std::unique_ptr<ImagePages> pages;  // kept open for standard input only
  std::vector<std::size_t> selected;
};

// Every input opened and its selection checked, before the output is made.
std::vector<SelectedInput> SelectAll(const Job& job, const PageList& list) {
  std::vector<SelectedInput> inputs;
  auto add = [&](const std::string& name) {
    SelectedInput in{name, OpenPages(name), {}};
    try {
      in.selected = SelectPages(list, in.pages->Count());
    } catch (const UsageError& e) {
      throw UsageError(name + ": " + e.what());
    }
    if (name != kStandardStream) in.pages.reset();  // opened again in turn: a document may have many inputs
    inputs.push_back(std::move(in));
  };
  add(job.input);
  for (const std::string& name : job.moreInputs) add(name);
  return inputs;
}

}  // namespace

std::unique_ptr<ImagePages> OpenPages(const std::string& input) {
  if (input == kStandardStream) return std::make_unique<ImagePages>(ReadStandardInput());
  return std::make_unique<ImagePages>(input);
}

void ConvertDocument(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx) {
  std::vector<SelectedInput> inputs = SelectAll(job, ctx.pages);
  const bool several = inputs.size() > 1;
  const std::unique_ptr<DocumentWriter> document = job.output == kStandardStream
                                                       ? CreateDocument(STDOUT_FILENO, job.format)
                                                       : CreateDocument(job.output, job.format);
  for (SelectedInput& in : inputs) {
    std::unique_ptr<ImagePages> pages = in.pages ? std::move(in.pages) : OpenPages(in.name);
    for (const std::size_t page : in.selected) {
      const std::string name = PageName(in.name, page, several);
      OnPage(name, [&] {
        document->AddPage(RunPage(*pages, page, operations, ctx, name));
      });
    }
  }
  document->Finish();
}

std::string PageFileName(const std::string& output, std::size_t page, std::size_t count) {
  const std::filesystem::path path(output);
  std::string number = std::to_string(page + 1);
  const std::size_t digits = std::max(kPageDigits, std::to_string(count).size());
  number.insert(0, digits - std::min(digits, number.size()), '0');
  return (path.parent_path() / (path.stem().string() + "-" + number + path.extension().string())).string();
}

void ConvertEachPage(const Job& job, ImagePages& pages, std::span<const std::size_t> selected,
                     std::span<const imaging::Operation> operations, FileContext& ctx) {
  for (const std::size_t page : selected) {
    const std::string name = PageName(job.input, page, false);
    OnPage(name, [&] {
      const TBitmap result = RunPage(pages, page, operations, ctx, job.input + ": " + name);
      SaveImage(result, PageFileName(job.output, page, pages.Count()), job.format);
    });
  }
}
