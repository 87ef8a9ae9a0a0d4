#pragma once
// Helpers shared by the BMP tests: a builder for file bytes and file access.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/graphics/TBitmap.h"

namespace bmptest {

inline void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
inline std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// The parts of a BMP file; Bytes() lays them out as a writer would, with the
// masks inside the header from 52 bytes on and after it below that.
struct BmpLayout {
  std::uint32_t headerSize = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t planes = 1;
  std::uint16_t bitCount = 24;
  std::uint32_t compression = 0;
  std::uint32_t clrUsed = 0;
  std::uint32_t clrImportant = 0;
  std::int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;
  std::vector<std::uint32_t> masks;
  std::vector<std::uint32_t> table;  // 3 bytes each with the 12-byte header
  std::vector<std::uint8_t> pixels;
  std::optional<std::uint32_t> offset;  // the file header's pixel offset
  std::vector<std::uint8_t> gap;        // bytes between the table and the pixels

  [[nodiscard]] std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> info;
    Put32(info, headerSize);
    if (headerSize == 12) {
      Put16(info, static_cast<std::uint32_t>(width));
      Put16(info, static_cast<std::uint32_t>(height));
      Put16(info, planes);
      Put16(info, bitCount);
    } else {
      Put32(info, static_cast<std::uint32_t>(width));
      Put32(info, static_cast<std::uint32_t>(height));
      Put16(info, planes);
      Put16(info, bitCount);
      Put32(info, compression);
      Put32(info, static_cast<std::uint32_t>(pixels.size()));
      Put32(info, static_cast<std::uint32_t>(xPelsPerMeter));
      Put32(info, static_cast<std::uint32_t>(yPelsPerMeter));
      Put32(info, clrUsed);
      Put32(info, clrImportant);
      if (headerSize >= 52) {
        for (std::uint32_t m : masks) Put32(info, m);
      }
      info.resize(headerSize, 0);
      if (headerSize < 52) {
        for (std::uint32_t m : masks) Put32(info, m);
      }
    }
    for (std::uint32_t e : table) {
      info.push_back(static_cast<std::uint8_t>(e));
      info.push_back(static_cast<std::uint8_t>(e >> 8));
      info.push_back(static_cast<std::uint8_t>(e >> 16));
      if (headerSize != 12) info.push_back(static_cast<std::uint8_t>(e >> 24));
    }
    info.insert(info.end(), gap.begin(), gap.end());
    std::vector<std::uint8_t> out = {'B', 'M'};
    Put32(out, static_cast<std::uint32_t>(14 + info.size() + pixels.size()));
    Put32(out, 0);
    Put32(out, offset.value_or(static_cast<std::uint32_t>(14 + info.size())));
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
  }
};

// n bytes that follow from the seed.
inline std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every pixel's colour, top row first.
inline std::vector<std::uint32_t> Colors(const TBitmap& b) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(b.Width()) * static_cast<std::size_t>(b.Height()));
  for (int y = 0; y < b.Height(); ++y) b.DecodeRow(y, out.data() + static_cast<std::size_t>(y) * b.Width());
  return out;
}

inline std::vector<std::uint8_t> StoredBytes(const TBitmap& b) {
  return std::vector<std::uint8_t>(b.Bits(), b.Bits() + b.ImageSize());
}

// A fresh folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bmpfx-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names in the folder, sorted.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

// Runs body in a child process as an ordinary user (root ignores permission
// bits) and returns its exit code, or -1 when that user cannot be taken.
inline int RunAsOrdinaryUser(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
  return WEXITSTATUS(status);
}

}  // namespace bmptest
