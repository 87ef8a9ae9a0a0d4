#pragma once
// Lets the window tests read the form's two private images.

#include "Unit1/TForm1.h"

struct TForm1Inspector {
  static const TBitmap* Source(const TForm1& form) { return form.SourceBitmap.get(); }
  static const TBitmap* Result(const TForm1& form) { return form.ResultBitmap.get(); }
};
