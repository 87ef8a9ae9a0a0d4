/*
 * Builds an uncompressed BMP in memory from a function that gives the colour at each position, and
 * writes or reads whole files. Bmp24 appends its header fields one after another through PutLe, so
 * the order of those calls is the file's layout.
 */
#pragma once
// Small BMP files built byte by byte, independent of the codec under test.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <functional>

namespace fixture {

struct Rgb {
  std::uint8_t r, g, b;
};

inline void PutLe(QByteArray& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A bottom-up 24-bit file with a 40-byte header and rows padded to 4 bytes.
inline QByteArray Bmp24(int width, int height, const std::function<Rgb(int x, int y)>& pixel) {
  // Rounds up to a multiple of 4: a width of 3 has 9 colour bytes and a stride of 12.
  const int stride = (width * 3 + 3) & ~3;
  const std::uint32_t imageSize = static_cast<std::uint32_t>(stride * height);
  QByteArray bytes("BM");
  PutLe(bytes, 54 + imageSize, 4);
  PutLe(bytes, 0, 4);
  PutLe(bytes, 54, 4);
  PutLe(bytes, 40, 4);
  PutLe(bytes, static_cast<std::uint32_t>(width), 4);
  PutLe(bytes, static_cast<std::uint32_t>(height), 4);
  PutLe(bytes, 1, 2);
  PutLe(bytes, 24, 2);
  PutLe(bytes, 0, 4);
  PutLe(bytes, imageSize, 4);
  PutLe(bytes, 2835, 4);
  PutLe(bytes, 2835, 4);
  PutLe(bytes, 0, 4);
  PutLe(bytes, 0, 4);
  // The bottom row is stored first, so pixel is asked for y = height - 1 before y = 0.
  for (int y = height - 1; y >= 0; --y) {
    const int start = static_cast<int>(bytes.size());
    for (int x = 0; x < width; ++x) {
      const Rgb c = pixel(x, y);
      bytes.append(static_cast<char>(c.b));
      bytes.append(static_cast<char>(c.g));
      bytes.append(static_cast<char>(c.r));
    }
    while (static_cast<int>(bytes.size()) - start < stride) bytes.append('\0');
  }
  return bytes;
}

inline bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // A short write counts as failure too.
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace fixture
