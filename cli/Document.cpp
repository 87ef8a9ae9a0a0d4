#include "cli/Document.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cli/Options.h"
#include "cli/Streams.h"
#include "cli/Workers.h"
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

// One page of the document: which input, which of its pages.
struct PagePlace {
  std::size_t input = 0;
  std::size_t page = 0;
};

// A page made ready for the document, or the failure it met; what its steps
// found, told once the page is added, so that the console tells the pages in
// order.
struct ReadyPage {
  std::unique_ptr<CodedPage> coded;
  std::exception_ptr failure;
  std::vector<std::string> told;
};

// The pages of a document made on several threads and added in order. Each
// worker takes the next page, reads it, runs the operations and codes it on
// its own; a finished page waits in `ready` until those before it are
// added. A worker starts a page only while fewer than two pages a worker are
// taken and not yet added, so that memory stays a few pages whatever the
// page count. The first failure in page order ends the document, as it would
// one page after another.
class DocumentPages {
 public:
  DocumentPages(std::vector<SelectedInput>& inputs, DocumentWriter& document,
                std::span<const imaging::Operation> operations, FileContext& ctx, int workers)
      : inputs_(inputs), document_(document), operations_(operations), ctx_(ctx), workers_(workers) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      for (const std::size_t page : inputs[i].selected) places_.push_back({i, page});
    }
  }

  // Every page into the document; the first failure in page order thrown.
  void Run() {
    RunOnWorkers(workers_, [this](int worker) { Work(worker); });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // The pages of the input last read by one worker.
  struct OpenInput {
    std::size_t input = 0;
    std::unique_ptr<ImagePages> pages;
  };

  void Work(int worker) {
    // Worker 0 shows its progress on the file's meter; the others on their own.
    TerminalProgress ownProgress(ctx_.console);
    FileContext ctx{ctx_.console, worker == 0 ? ctx_.progress : ownProgress, std::max(1, ctx_.threads / workers_),
                    ctx_.named, ctx_.quiet, ctx_.background, ctx_.deskewBackground, ctx_.pages};
    OpenInput open;
    std::unique_lock lock(mutex_);
    while (true) {
      turn_.wait(lock, [&] { return stop_ || taken_ == places_.size() || taken_ < added_ + Window(); });
      if (stop_ || taken_ == places_.size()) return;
      const std::size_t index = taken_++;
      lock.unlock();
      ReadyPage ready = Make(places_[index], open, ctx);
      lock.lock();
      try {
        ready_[index] = std::move(ready);
      } catch (...) {
        // No room to queue the page (memory): the document ends here.
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
      }
      AddReady();
    }
  }

  [[nodiscard]] std::size_t Window() const { return 2 * static_cast<std::size_t>(workers_); }

  // The pages whose turn it is, added under the lock; the first failure stops
  // every worker.
  void AddReady() {
    for (auto it = ready_.find(added_); it != ready_.end() && !stop_; it = ready_.find(added_)) {
      ReadyPage page = std::move(it->second);
      ready_.erase(it);
      const SelectedInput& in = inputs_[places_[added_].input];
      const std::string name = PageName(in.name, places_[added_].page, inputs_.size() > 1);
      for (const std::string& found : page.told) ctx_.console.Message(name + ": " + found);
      try {
        if (page.failure) std::rethrow_exception(page.failure);
        document_.Add(std::move(page.coded));
      } catch (...) {
        failure_ = std::current_exception();
        stop_ = true;
      }
      ++added_;
    }
    turn_.notify_all();
  }

  // One page read, run and coded; its failure kept rather than thrown.
  ReadyPage Make(const PagePlace& place, OpenInput& open, FileContext& ctx) {
    ReadyPage ready;
    try {
      SelectedInput& in = inputs_[place.input];
      const std::string name = PageName(in.name, place.page, inputs_.size() > 1);
      ImagePages* pages = in.pages.get();  // standard input, read by one worker only (see Workers)
      if (pages == nullptr) {
        if (!open.pages || open.input != place.input) open = {place.input, OpenPages(in.name)};
        pages = open.pages.get();
      }
      OnPage(name, [&] { ready.coded = Code(*pages, place.page, ctx, name, ready.told); });
    } catch (...) {
      ready.failure = std::current_exception();
    }
    return ready;
  }

  // The page coded for the document: a JPEG taken as it is where nothing
  // changes its pixels and the document can hold it so.
  std::unique_ptr<CodedPage> Code(ImagePages& pages, std::size_t index, FileContext& ctx, const std::string& name,
                                  std::vector<std::string>& told) {
    imaging::PipelineSettings settings = PipelineSettingsFor(name, ctx);
    if (settings.told) settings.told = [&told](const std::string& found) { told.push_back(found); };
    formats::PictureTags tags;
    TBitmap page;
    if (operations_.empty() && pages.Format() == ImageFormat::Jpeg) {
      std::optional<std::vector<std::uint8_t>> file = pages.WholeFile();
      if (std::unique_ptr<CodedPage> same = document_.CodeJpeg(*file)) return same;
      page = LoadImage(file->data(), file->size(), &tags);
    } else if (imaging::SeesOnlyDarkest(operations_)) {
      // A threshold sees only each pixel's darkest channel (and the size and
      // resolution): the page read as that.
      page = pages.ThresholdPage(index, &tags, ctx.threads);
    } else {
      page = pages.Page(index, &tags, ctx.threads);
    }
    settings.orientation = tags.orientation;
    const std::optional<TBitmap> result = imaging::RunOperations(page, operations_, ctx.progress, settings);
    page = TBitmap();  // the source's memory given back before the coding takes more
    return document_.Code(*result);
  }

  std::vector<SelectedInput>& inputs_;
  DocumentWriter& document_;
  std::span<const imaging::Operation> operations_;
  FileContext& ctx_;
  const int workers_;
  std::vector<PagePlace> places_;

  std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t taken_ = 0, added_ = 0;
  std::map<std::size_t, ReadyPage> ready_;
  std::exception_ptr failure_;
  bool stop_ = false;
};

}  // namespace

std::unique_ptr<ImagePages> OpenPages(const std::string& input) {
  if (input == kStandardStream) return std::make_unique<ImagePages>(ReadStandardInput());
  return std::make_unique<ImagePages>(input);
}

void ConvertDocument(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx) {
  std::vector<SelectedInput> inputs = SelectAll(job, ctx.pages);
  std::size_t count = 0;
  bool shared = false;  // pages held once for every worker: standard input
  for (const SelectedInput& in : inputs) {
    count += in.selected.size();
    shared = shared || in.pages != nullptr;
  }
  // Pages at once on the processors the job has, each page's own steps on
  // what is left of them.
  const int workers = shared ? 1 : static_cast<int>(std::clamp<std::size_t>(count, 1, std::max(1, ctx.threads)));
  const std::unique_ptr<DocumentWriter> document = job.output == kStandardStream
                                                       ? CreateDocument(STDOUT_FILENO, job.format)
                                                       : CreateDocument(job.output, job.format);
  DocumentPages(inputs, *document, operations, ctx, workers).Run();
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
