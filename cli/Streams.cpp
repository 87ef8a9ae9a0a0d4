/*
 * Writes a whole buffer to a descriptor, and reads a list of file names in full before splitting
 * it. Neither function closes a descriptor it did not open: standard input and the caller's fd
 * stay open.
 */
#include "cli/Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "cli/Options.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileIO.h"

void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    // A write may take only part of the data, hence the loop. An interrupted one is retried; a
    // result of 0 counts as failure, since repeating it might never end.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw EWriteError(std::string(msg::WriteError));
    data += done;
    size -= static_cast<std::size_t>(done);
  }
}

std::vector<std::string> ReadNameList(const std::string& list, bool nullSeparated) {
  // A list names at most a few million files: 1 GiB of names is far beyond.
  constexpr std::size_t kMaxListBytes = std::size_t{1} << 30;
  std::vector<std::uint8_t> bytes;
  if (list == kStandardStream) {
    bytes = ReadToEnd(STDIN_FILENO, kMaxListBytes, PastTheLimit::Fail);
  } else {
    const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EFOpenError(FormatMessage(msg::FOpenError, list));
    try {
      bytes = ReadToEnd(fd, kMaxListBytes, PastTheLimit::Fail);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  std::vector<std::string> names;
  const char separator = nullSeparated ? '\0' : '\n';
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    // Only separators are removed, so spaces stay in a name. "a\n\nb" gives a and b: the last name
    // needs no separator after it.
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}
