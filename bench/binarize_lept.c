/* Leptonica's local thresholds as a peer of --threshold adaptive, with the
 * settings an OCR engine built on it uses for documents: a window of a third
 * of an inch (at the resolution given, 300 dpi when the file has none),
 * Sauvola's k = 0.34 on tiles of about 250 pixels, Otsu on tiles of the
 * window's size with a score fraction of 0.1.
 *
 *   binarize_lept sauvola|otsu IN OUT.png [DPI]
 *   binarize_lept sauvola|otsu --time N IN   (N runs of the threshold alone, ms each)
 */
#include <leptonica/allheaders.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static PIX *Binarize(PIX *grey, int sauvola, int dpi) {
  const int window = dpi * 33 / 100 > 16 ? dpi * 33 / 100 : 16;
  const int w = pixGetWidth(grey), h = pixGetHeight(grey);
  PIX *out = NULL;
  if (sauvola) {
    const int nx = (w + 125) / 250 > 1 ? (w + 125) / 250 : 1;
    const int ny = (h + 125) / 250 > 1 ? (h + 125) / 250 : 1;
    pixSauvolaBinarizeTiled(grey, window / 2, 0.34f, nx, ny, NULL, &out);
  } else {
    pixOtsuAdaptiveThreshold(grey, window, window, window / 4, window / 4, 0.1f, NULL, &out);
  }
  return out;
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  setLeptDebugOK(0);
  if (argc >= 5 && strcmp(argv[2], "--time") == 0) {
    const int sauvola = strcmp(argv[1], "sauvola") == 0;
    PIX *pix = pixRead(argv[4]);
    PIX *grey = pix ? pixConvertTo8(pix, 0) : NULL;
    if (!grey) return 1;
    for (int i = 0; i < atoi(argv[3]); ++i) {
      const double t0 = Now();
      PIX *out = Binarize(grey, sauvola, 300);
      printf("%.2f\n", Now() - t0);
      pixDestroy(&out);
    }
    return 0;
  }
  if (argc < 4) {
    fprintf(stderr, "usage: binarize_lept sauvola|otsu IN OUT.png [DPI]\n");
    return 2;
  }
  const int sauvola = strcmp(argv[1], "sauvola") == 0;
  PIX *pix = pixRead(argv[2]);
  if (!pix) return 1;
  int dpi = argc > 4 ? atoi(argv[4]) : pixGetXRes(pix);
  if (dpi <= 0) dpi = 300;
  PIX *grey = pixConvertTo8(pix, 0);
  PIX *out = Binarize(grey, sauvola, dpi);
  if (!out || pixWrite(argv[3], out, IFF_PNG) != 0) return 1;
  pixDestroy(&out);
  pixDestroy(&grey);
  pixDestroy(&pix);
  return 0;
}
