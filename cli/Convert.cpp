#include "cli/Convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "cli/Document.h"
#include "cli/FileThreshold.h"
#include "cli/Streams.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/BmpFile.h"
#include "platform/graphics/RowsDone.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Exceptions.h"

namespace {

TBitmap LoadPicture(const std::string& input, formats::PictureTags& tags) {
  if (input == kStandardStream) {
    const std::vector<std::uint8_t> data = ReadStandardInput();
    return LoadImage(data.data(), data.size(), &tags);
  }
  return LoadImage(input, &tags);
}

// An empty file is no picture to convert: the read error, before anything is
// written (the window loads it as an empty picture).
void RefuseEmptyFile(const std::string& input) {
  struct stat st {};
  if (input != kStandardStream && ::stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ThrowReadError();
  }
}

void SavePicture(const TBitmap& picture, const Job& job) {
  if (job.output == kStandardStream) {
    WriteImage(picture, STDOUT_FILENO, job.format);
  } else {
    SaveImage(picture, job.output, job.format);
  }
}

// A BMP output file written band by band as the last step renders its rows,
// so that the turned picture is never held whole. Takes no rows where the
// file cannot be made that way (SavePicture then says what happens).
class BmpFileTarget : public imaging::StreamTarget {
 public:
  explicit BmpFileTarget(const Job& job) : job_(job) {}

  imaging::RotatedRowSink* Open(int width, int height, const TBitmapFormat& format) override {
    if (job_.output == kStandardStream || job_.format != ImageFormat::Bmp) return nullptr;
    file_ = BmpFileWriter::Create(job_.output, width, height, format);
    if (!file_) return nullptr;
    rows_ = std::make_unique<FileRows>(*file_, height);
    return rows_.get();
  }
  void Finish() override { file_->Commit(); }

 private:
  class FileRows : public imaging::RotatedRowSink {
   public:
    FileRows(BmpFileWriter& file, int height) : file_(file), height_(height) {}
    void Rows(int first, int count, const std::uint8_t* rows) override {
      // The file stores the bottom row first.
      file_.WriteRows(static_cast<std::size_t>(height_ - first - count), static_cast<std::size_t>(count), rows);
    }

   private:
    BmpFileWriter& file_;
    int height_;
  };

  const Job& job_;
  std::unique_ptr<BmpFileWriter> file_;
  std::unique_ptr<FileRows> rows_;
};

// True when the name stands for a regular file holding a BMP picture, as told
// by its first bytes. Nothing but a regular file is opened to find out.
bool IsBmpFile(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::uint8_t head[16] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return got >= 0 && DetectFormat(head, static_cast<std::size_t>(got)) == ImageFormat::Bmp;
}

// Whether the job saves each of `selected` pages of its input as a file of
// its own (see ConvertEachPage).
bool FansOut(const Job& job, std::size_t selected) {
  return selected > 1 && job.inFolder && job.moreInputs.empty() && !HoldsPages(job.format);
}

// One BMP file (a regular file, not the standard input): the operations,
// then the save.
void ConvertPicture(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx);
void RunAndSave(const TBitmap& source, const formats::PictureTags& tags, const Job& job,
                std::span<const imaging::Operation> operations, FileContext& ctx,
                const std::atomic<int>* sourceRows = nullptr);

// A JPEG or a colour PNG dithered as it is read, or a colour PNG thresholded
// adaptively: its rows are decoded on other threads while this one diffuses
// those done (decoding takes about as long as the diffusion, or longer), or
// measures the paper on them (a PNG's unfiltering waits on its inflating for
// half the time; a JPEG thresholded whole is decoded on two processors
// instead). Null where the page is read whole first: another format or first
// step, or one thread.
std::unique_ptr<ImagePages::StreamedPage> StreamedFirstPage(ImagePages& pages, std::size_t index,
                                                            std::span<const imaging::Operation> operations,
                                                            const FileContext& ctx, formats::PictureTags& tags);
void RunStreamed(ImagePages::StreamedPage& page, const formats::PictureTags& tags, const Job& job,
                 std::span<const imaging::Operation> operations, FileContext& ctx);

}  // namespace

std::vector<std::uint8_t> ReadStandardInput() {
  std::vector<std::uint8_t> data = ReadImageStream(STDIN_FILENO, PastTheLimit::Fail);
  if (data.empty()) ThrowReadError();
  return data;
}

imaging::PipelineSettings PipelineSettingsFor(const std::string& name, FileContext& ctx) {
  imaging::PipelineSettings settings;
  settings.threads = ctx.threads;
  settings.background = ctx.background;
  settings.deskewBackground = ctx.deskewBackground;
  if (!ctx.quiet) settings.told = [&ctx, name](const std::string& found) { ctx.console.Message(name + ": " + found); };
  return settings;
}

std::vector<std::string> OutputFiles(const Job& job, const PageList& list) {
  if (job.output == kStandardStream) return {};
  // Only a job that could fan out needs its input opened to tell.
  if (FansOut(job, 2) && job.input != kStandardStream && !IsBmpFile(job.input)) {
    try {
      const std::unique_ptr<ImagePages> pages = OpenPages(job.input);
      const std::vector<std::size_t> selected = SelectPages(list, pages->Count());
      if (FansOut(job, selected.size())) {
        std::vector<std::string> files;
        for (const std::size_t page : selected) files.push_back(PageFileName(job.output, page, pages->Count()));
        return files;
      }
    } catch (const std::exception&) {
      // Unreadable, or pages beyond its last: converting it tells why.
    }
  }
  return {job.output};
}

void Convert(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx) {
  RefuseEmptyFile(job.input);
  for (const std::string& more : job.moreInputs) RefuseEmptyFile(more);
  if (job.format == ImageFormat::Pdf || !job.moreInputs.empty()) {
    ConvertDocument(job, operations, ctx);
    return;
  }
  // A BMP file has one page: the ways below, once --pages allows it.
  if (job.input != kStandardStream && IsBmpFile(job.input)) {
    SelectPages(ctx.pages, 1);
    ConvertPicture(job, operations, ctx);
    return;
  }
  const std::unique_ptr<ImagePages> pages = OpenPages(job.input);
  const std::vector<std::size_t> selected = SelectPages(ctx.pages, pages->Count());
  if (selected.size() > 1 && job.format == ImageFormat::Tiff) {
    ConvertDocument(job, operations, ctx);
  } else if (FansOut(job, selected.size())) {
    ConvertEachPage(job, *pages, selected, operations, ctx);
  } else {
    formats::PictureTags tags;
    if (const std::unique_ptr<ImagePages::StreamedPage> streamed =
            StreamedFirstPage(*pages, selected.front(), operations, ctx, tags)) {
      RunStreamed(*streamed, tags, job, operations, ctx);
      return;
    }
    const TBitmap page = imaging::SeesOnlyDarkest(operations)
                             ? pages->ThresholdPage(selected.front(), &tags, ctx.threads)
                             : pages->Page(selected.front(), &tags, ctx.threads);
    RunAndSave(page, tags, job, operations, ctx);
  }
}

namespace {

void ConvertPicture(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx) {
  // A BMP file saved as a BMP file takes the quicker ways: a fixed threshold
  // reads the source a band at a time, and rows only written out again are
  // mapped from the input rather than read, the save copying them file to file.
  const bool bmpToBmp = job.output != kStandardStream && job.format == ImageFormat::Bmp;
  if (bmpToBmp && operations.size() == 1 && operations[0].kind == imaging::Operation::Kind::Threshold &&
      !operations[0].automatic && ThresholdFile(job.input, operations[0].threshold, job.output, ctx.progress)) {
    return;
  }
  formats::PictureTags tags;
  const TBitmap source =
      bmpToBmp && operations.empty() ? MapBmpFile(job.input, job.output) : LoadPicture(job.input, tags);
  RunAndSave(source, tags, job, operations, ctx);
}

void RunAndSave(const TBitmap& source, const formats::PictureTags& tags, const Job& job,
                std::span<const imaging::Operation> operations, FileContext& ctx, const std::atomic<int>* sourceRows) {
  BmpFileTarget target(job);
  imaging::PipelineSettings settings = PipelineSettingsFor(job.input, ctx);
  settings.target = &target;
  settings.orientation = tags.orientation;
  settings.sourceRows = sourceRows;
  const std::optional<TBitmap> result = imaging::RunOperations(source, operations, ctx.progress, settings);
  if (result) SavePicture(*result, job);
}

std::unique_ptr<ImagePages::StreamedPage> StreamedFirstPage(ImagePages& pages, std::size_t index,
                                                            std::span<const imaging::Operation> operations,
                                                            const FileContext& ctx, formats::PictureTags& tags) {
  if (ctx.threads < 2 || operations.empty()) return nullptr;
  const imaging::Operation::Kind first = operations.front().kind;
  if (first == imaging::Operation::Kind::Dither ||
      (first == imaging::Operation::Kind::AdaptiveThreshold && pages.Format() == ImageFormat::Png)) {
    return pages.StreamThresholdPage(index, &tags);
  }
  return nullptr;
}

void RunStreamed(ImagePages::StreamedPage& page, const formats::PictureTags& tags, const Job& job,
                 std::span<const imaging::Operation> operations, FileContext& ctx) {
  std::atomic<int> done{0};
  std::exception_ptr readFailure;
  std::thread reader([&] {
    try {
      page.Read(done);
    } catch (...) {
      readFailure = std::current_exception();
      TellRowsFailed(done);
    }
  });
  // The last row is told only once the file has been read without a fault,
  // so nothing is saved from a file that fails; its failure is the one told.
  try {
    RunAndSave(page.Picture(), tags, job, operations, ctx, &done);
  } catch (...) {
    reader.join();
    if (readFailure) std::rethrow_exception(readFailure);
    throw;
  }
  reader.join();
  if (readFailure) std::rethrow_exception(readFailure);
}

}  // namespace
