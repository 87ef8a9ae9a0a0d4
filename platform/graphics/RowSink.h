#pragma once
// Where rows go, top first, as a decoder makes them: one byte a pixel when no
// picture is kept (a page measured on the way).

#include <cstdint>

class RowSink {
 public:
  // The size, before the first row.
  virtual void Start(int width, int height) = 0;
  // Room for the next row, width bytes, to fill before Add hands it over.
  virtual std::uint8_t* Next() = 0;
  virtual void Add() = 0;

 protected:
  ~RowSink() = default;
};
