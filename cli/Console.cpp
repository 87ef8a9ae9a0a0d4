/*
 * One mutex orders the console's writes. TerminalProgress passes on changes of whole percent, and
 * a message wipes the progress line, which returns with the next percent or, in a batch, the next
 * finished file.
 */
#include "cli/Console.h"

#include <cstdio>

Console::Console(bool meter, std::size_t files) : meter_(meter), files_(files) {}

Console::~Console() {
  const std::lock_guard lock(mutex_);
  ClearLine();
}

void Console::Message(const std::string& line) {
  const std::lock_guard lock(mutex_);
  ClearLine();
  const std::string text = line + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void Console::Output(const std::string& line) {
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void Console::Percent(int percent) {
  if (!meter_) return;
  const std::lock_guard lock(mutex_);
  percent_ = percent;
  ShowLine();
}

void Console::FileFinished() {
  if (!meter_) return;
  const std::lock_guard lock(mutex_);
  ++finished_;
  percent_ = 0;
  // A single file's last percent stays on screen until a message or the destructor clears it.
  if (files_ > 1) ShowLine();
}

void Console::ClearLine() {
  if (!shown_) return;
  // Back to column one, then erase to the line's end.
  std::fputs("\r\033[K", stderr);
  shown_ = false;
}

void Console::ShowLine() {
  if (files_ > 1) {
    std::fprintf(stderr, "\r%zu/%zu files %3d%%", finished_, files_, percent_);
  } else {
    std::fprintf(stderr, "\r%3d%%", percent_);
  }
  std::fflush(stderr);
  shown_ = true;
}

void TerminalProgress::Changed() {
  if (Max() <= 0) return;
  // Widened first, since an int would overflow past position 21474836; 2999 of 5999 gives 49.
  const int percent = static_cast<int>(static_cast<long long>(Position()) * 100 / Max());
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  console_.Percent(percent);
}
