#pragma once
// Standard error of a run, shared by the files worked on at once: whole
// message lines, and on a terminal a progress line under them (the percent of
// the file under way and, in a batch, how many files are finished).

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/sysutils/Progress.h"

class Console {
 public:
  // The progress line is shown only when `meter` (standard error is a
  // terminal and it is wanted); `files` is the length of the batch.
  Console(bool meter, std::size_t files);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // One line on standard error (the newline is added).
  void Message(const std::string& line);
  // A line on standard output, where --info writes.
  void Output(const std::string& line);
  // The file under way reached `percent`; another file was finished.
  void Percent(int percent);
  void FileFinished();

 private:
  void ClearLine();  // with mutex_ held
  void ShowLine();   // with mutex_ held

  std::mutex mutex_;
  bool meter_;
  std::size_t files_;
  std::size_t finished_ = 0;
  int percent_ = 0;
  bool shown_ = false;
};

// The progress of one file, shown on the console.
class TerminalProgress : public ProgressSink {
 public:
  explicit TerminalProgress(Console& console) : console_(console) {}

 protected:
  void Changed() override;

 private:
  Console& console_;
  int lastPercent_ = -1;
};
