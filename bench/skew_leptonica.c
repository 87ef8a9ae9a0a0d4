/* Leptonica's skew finder as a whole process, for bench/skew: reads each
 * file, makes it black and white as Leptonica's own deskew does (grey < 130
 * is ink), and prints FILE <tab> angle <tab> confidence.
 *
 *   skew_leptonica default FILE...  pixFindSkew: sweep +-7 deg at 1/4 size,
 *                                   then angle-halving search at 1/2 size
 *   skew_leptonica wide FILE...     the same sweep over +-15 deg
 *
 * Leptonica's angle is the one that deskews (counter-clockwise positive as
 * shown); the skew in bmpfx's sense, clockwise as shown, is its negative,
 * which is what is printed. */
#include <leptonica/allheaders.h>
#include <stdio.h>
#include <string.h>

enum { kBinaryThreshold = 130, kSweepReduction = 4, kSearchReduction = 2 };
static const float kWideRange = 15.0f, kSweepDelta = 1.0f, kMinSearchDelta = 0.01f;

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s default|wide FILE...\n", argv[0]);
    return 2;
  }
  const int wide = strcmp(argv[1], "wide") == 0;
  setLeptDebugOK(0);
  for (int i = 2; i < argc; ++i) {
    PIX *pix = pixRead(argv[i]);
    PIX *bw = pix ? pixConvertTo1(pix, kBinaryThreshold) : NULL;
    float angle = 0, conf = 0;
    int failed = !bw;
    if (bw && wide) {
      failed = pixFindSkewSweepAndSearch(bw, &angle, &conf, kSweepReduction, kSearchReduction, kWideRange,
                                         kSweepDelta, kMinSearchDelta);
    } else if (bw) {
      failed = pixFindSkew(bw, &angle, &conf);
    }
    printf("%s\t%.3f\t%.3f%s\n", argv[i], -angle, conf, failed ? "\tfailed" : "");
    pixDestroy(&bw);
    pixDestroy(&pix);
  }
  return 0;
}
