/* The floor of each job for one process on this machine: read the BMP into
 * memory, do the least work the job needs in one plain pass, write the
 * result BMP. Buffers are asked for huge pages, since first touch of fresh
 * 4 KiB pages costs more than the job itself here.
 *
 *   floor [--inproc] JOB IN OUT      JOB: roundtrip threshold rotate90 rotate30
 *
 * Takes the benchmark's own pictures only: bottom-up 24-bit, no compression.
 * With --inproc it prints the milliseconds of its read, work and write phases.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static uint8_t* fresh(size_t size) {
  void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("mmap");
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

static uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static void put16(uint8_t* p, uint32_t v) { p[0] = v; p[1] = v >> 8; }
static void put32(uint8_t* p, uint32_t v) { p[0] = v; p[1] = v >> 8; p[2] = v >> 16; p[3] = v >> 24; }

/* A 40-byte-header BMP head for a bottom-up picture; returns its size. */
static size_t head(uint8_t* h, int w, int ht, int bits, size_t pixels) {
  size_t colours = bits == 1 ? 2 : 0, off = 54 + 4 * colours;
  memset(h, 0, off);
  h[0] = 'B'; h[1] = 'M';
  put32(h + 2, off + pixels); put32(h + 10, off); put32(h + 14, 40);
  put32(h + 18, w); put32(h + 22, ht); put16(h + 26, 1); put16(h + 28, bits);
  put32(h + 34, pixels); put32(h + 38, 2835); put32(h + 42, 2835);
  if (bits == 1) memset(h + 58, 255, 3); /* index 0 black, 1 white */
  return off;
}

static void write_all(const char* path, const uint8_t* p, size_t n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(path);
  while (n) {
    ssize_t k = write(fd, p, n);
    if (k <= 0) die("write");
    p += k; n -= k;
  }
  if (close(fd)) die("close");
}

int main(int argc, char** argv) {
  int inproc = argc > 1 && !strcmp(argv[1], "--inproc");
  if (argc != 4 + inproc) {
    fprintf(stderr, "usage: floor [--inproc] JOB IN OUT\n");
    return 2;
  }
  const char *job = argv[1 + inproc], *in = argv[2 + inproc], *outp = argv[3 + inproc];
  double t0 = now_ms();

  int fd = open(in, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st)) die(in);
  uint8_t* src = fresh(st.st_size);
  for (size_t got = 0; got < (size_t)st.st_size;) {
    ssize_t k = read(fd, src + got, st.st_size - got);
    if (k <= 0) die("read");
    got += k;
  }
  close(fd);
  if (st.st_size < 54 || src[0] != 'B' || src[1] != 'M' || u32(src + 30) != 0 ||
      (src[28] | src[29] << 8) != 24 || (int32_t)u32(src + 22) <= 0) {
    fprintf(stderr, "floor: wants a bottom-up 24-bit BMP\n");
    return 1;
  }
  const int w = u32(src + 18), h = u32(src + 22);
  const size_t sstride = ((size_t)w * 3 + 3) & ~(size_t)3;
  const uint8_t* pix = src + u32(src + 10);
  /* Source pixel (x, y), y counted from the top. */
#define SRC(x, y) (pix + (size_t)(h - 1 - (y)) * sstride + 3 * (size_t)(x))
  double t1 = now_ms();

  uint8_t* out;
  size_t size;
  if (!strcmp(job, "roundtrip")) {
    out = src;
    size = st.st_size;
  } else if (!strcmp(job, "threshold")) {
    const size_t stride = ((size_t)w + 31) / 32 * 4;
    out = fresh(62 + stride * h);
    size_t off = head(out, w, h, 1, stride * h);
    size = off + stride * h;
    for (int y = 0; y < h; ++y) { /* storage order: both bottom-up */
      const uint8_t* s = pix + (size_t)y * sstride;
      uint8_t* d = out + off + (size_t)y * stride;
      memset(d, 0, stride);
      int x = 0;
      for (; x + 8 <= w; x += 8, s += 24) { /* a whole output byte at a time */
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k) {
          const uint8_t* q = s + 3 * k;
          byte = byte << 1 | (q[0] > 128 && q[1] > 128 && q[2] > 128);
        }
        d[x >> 3] = (uint8_t)byte;
      }
      for (; x < w; ++x, s += 3)
        d[x >> 3] |= (uint8_t)((s[0] > 128 && s[1] > 128 && s[2] > 128) << (7 - (x & 7)));
    }
  } else if (!strcmp(job, "rotate90")) {
    const int tw = h, th = w;
    const size_t stride = ((size_t)tw * 3 + 3) & ~(size_t)3;
    out = fresh(54 + stride * th);
    size_t off = head(out, tw, th, 24, stride * th);
    size = off + stride * th;
    enum { B = 64 }; /* tiles keep both sides of the transpose in cache */
    for (int v0 = 0; v0 < th; v0 += B)
      for (int u0 = 0; u0 < tw; u0 += B)
        for (int v = v0; v < v0 + B && v < th; ++v) {
          uint8_t* d = out + off + (size_t)(th - 1 - v) * stride + 3 * (size_t)u0;
          for (int u = u0; u < u0 + B && u < tw; ++u, d += 3) memcpy(d, SRC(v, h - 1 - u), 3);
        }
  } else if (!strcmp(job, "rotate30")) {
    const double t = 30 * M_PI / 180, c = cos(t), s = sin(t);
    const int tw = (int)nearbyint(fabs(w * c) + fabs(h * s)), th = (int)nearbyint(fabs(w * s) + fabs(h * c));
    const size_t stride = ((size_t)tw * 3 + 3) & ~(size_t)3;
    out = fresh(54 + stride * th);
    size_t off = head(out, tw, th, 24, stride * th);
    size = off + stride * th;
    /* Tiles, so that the source rows a tile reads stay in cache. */
    const double x0 = w / 2.0 + c * (0.5 - tw / 2.0) + s * (0.5 - th / 2.0);
    const double y0 = h / 2.0 - s * (0.5 - tw / 2.0) + c * (0.5 - th / 2.0);
    enum { B = 64 };
    for (int v0 = 0; v0 < th; v0 += B)
      for (int u0 = 0; u0 < tw; u0 += B)
        for (int v = v0; v < v0 + B && v < th; ++v) {
          double xs = x0 + c * u0 + s * v, ys = y0 - s * u0 + c * v;
          uint8_t* d = out + off + (size_t)(th - 1 - v) * stride + 3 * (size_t)u0;
          for (int u = u0; u < u0 + B && u < tw; ++u, d += 3, xs += c, ys -= s) {
            int x = (int)floor(xs), y = (int)floor(ys);
            if (x < 0 || x >= w || y < 0 || y >= h) memset(d, 0, 3);
            else memcpy(d, SRC(x, y), 3);
          }
        }
  } else {
    fprintf(stderr, "floor: unknown job %s\n", job);
    return 2;
  }
  double t2 = now_ms();
  write_all(outp, out, size);
  double t3 = now_ms();
  if (inproc) printf("%.1f %.1f %.1f\n", t1 - t0, t2 - t1, t3 - t2);
  return 0;
}
