#pragma once
// Operations that take their source's rows while another thread is still
// writing them (see RowsDone.h) end with this when that writing fails; the
// writer's own failure says why.

#include <exception>

namespace imaging {

struct SourceNotRead : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return "the source was not read"; }
};

}  // namespace imaging
