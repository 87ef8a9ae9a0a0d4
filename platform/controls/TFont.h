#pragma once
// Fonts by family name and height in pixels. The layout names a proportional
// Japanese Gothic that Linux does not have; it is mapped to an installed
// proportional Gothic so that Japanese text renders at the same heights.

#include <QFont>
#include <QString>

inline constexpr char16_t kLayoutFontFamily[] = u"ＭＳ Ｐゴシック";

// A plain font of the family, pixelHeight pixels high.
QFont MakeFont(const QString& family, int pixelHeight);
