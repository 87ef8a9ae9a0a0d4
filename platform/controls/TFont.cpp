#include "platform/controls/TFont.h"

#include <QStringList>

namespace {

void RegisterSubstitutions() {
  static const bool done = [] {
    // IPAPGothic comes with the fonts the program depends on; the others are
    // proportional Gothics a desktop may have instead.
    const QStringList gothics = {QStringLiteral("IPAPGothic"), QStringLiteral("IPA Pゴシック"),
                                 QStringLiteral("VL PGothic"), QStringLiteral("Noto Sans CJK JP")};
    QFont::insertSubstitutions(QString::fromUtf16(kLayoutFontFamily), gothics);
    QFont::insertSubstitutions(QStringLiteral("MS PGothic"), gothics);
    return true;
  }();
  (void)done;
}

}  // namespace

QFont MakeFont(const QString& family, int pixelHeight) {
  RegisterSubstitutions();
  QFont font(family);
  font.setPixelSize(pixelHeight);
  return font;
}
