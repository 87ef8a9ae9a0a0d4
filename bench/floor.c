/* Two yardsticks for the benchmark, on its own pictures only (bottom-up
 * 24-bit, no compression).
 *
 *   floor JOB IN OUT            a plain C program doing the job in one pass:
 *                               read the file into huge-page memory, a simple
 *                               loop (threshold, tiled transpose, tiled nearest
 *                               gather), write the BMP
 *   floor --memory JOB IN OUT   the memory floor of the job in one process:
 *                               prints "read pass write" in ms, the best of 5
 *                               each: the file into fresh huge-page memory, one
 *                               pass reading the picture and writing as many
 *                               bytes as the result into fresh huge-page memory
 *                               (none for a roundtrip, which writes what it
 *                               read), and the result file into the page cache
 *
 * JOB: roundtrip threshold rotate90 rotate30.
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

/* Fresh memory starting on a 2 MiB boundary, so that the kernel can back it
 * with huge pages from the first byte. Freed by release(). */
enum { HUGE_PAGE = 2 << 20 };

static uint8_t* fresh(size_t size) {
  const size_t total = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE + HUGE_PAGE;
  uint8_t* base = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) die("mmap");
  uint8_t* p = (uint8_t*)(((uintptr_t)base + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
  madvise(p, total - HUGE_PAGE, MADV_HUGEPAGE);
  return p;
}

static void release(uint8_t* p, size_t size) {
  /* The whole aligned block; the slack before it stays mapped, a few MB. */
  munmap(p, (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
}

static uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static void put16(uint8_t* p, uint32_t v) { p[0] = v; p[1] = v >> 8; }
static void put32(uint8_t* p, uint32_t v) { p[0] = v; p[1] = v >> 8; p[2] = v >> 16; p[3] = v >> 24; }

static size_t file_size(const char* path) {
  struct stat st;
  if (stat(path, &st)) die(path);
  return st.st_size;
}

static void read_into(const char* path, uint8_t* p, size_t n) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) die(path);
  for (size_t got = 0; got < n;) {
    ssize_t k = read(fd, p + got, n - got);
    if (k <= 0) die("read");
    got += k;
  }
  close(fd);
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

/* The picture as read, and the size of the job's result. */
typedef struct {
  uint8_t* file;
  size_t size;
  int w, h;
  size_t stride;
  const uint8_t* pix;
} Picture;

static void parse(Picture* p) {
  const uint8_t* f = p->file;
  if (p->size < 54 || f[0] != 'B' || f[1] != 'M' || u32(f + 30) != 0 || (f[28] | f[29] << 8) != 24 ||
      (int32_t)u32(f + 22) <= 0) {
    fprintf(stderr, "floor: wants a bottom-up 24-bit BMP\n");
    exit(1);
  }
  p->w = u32(f + 18);
  p->h = u32(f + 22);
  p->stride = ((size_t)p->w * 3 + 3) & ~(size_t)3;
  p->pix = f + u32(f + 10);
}

static void rotated_size(int w, int h, int angle, int* tw, int* th) {
  const double t = angle * M_PI / 180, c = cos(t), s = sin(t);
  *tw = (int)nearbyint(fabs(w * c) + fabs(h * s));
  *th = (int)nearbyint(fabs(w * s) + fabs(h * c));
}

/* Bytes of the result file of the job. */
static size_t result_size(const char* job, const Picture* p) {
  int tw, th;
  if (!strcmp(job, "roundtrip")) return p->size;
  if (!strcmp(job, "threshold")) return 62 + ((size_t)p->w + 31) / 32 * 4 * p->h;
  rotated_size(p->w, p->h, !strcmp(job, "rotate90") ? 90 : 30, &tw, &th);
  return 54 + (((size_t)tw * 3 + 3) & ~(size_t)3) * th;
}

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

/* Source pixel (x, y), y counted from the top. */
#define SRC(p, x, y) ((p)->pix + (size_t)((p)->h - 1 - (y)) * (p)->stride + 3 * (size_t)(x))

static size_t threshold(const Picture* p, uint8_t* out) {
  const int w = p->w, h = p->h;
  const size_t stride = ((size_t)w + 31) / 32 * 4, off = head(out, w, h, 1, stride * h);
  for (int y = 0; y < h; ++y) { /* storage order: both bottom-up */
    const uint8_t* s = p->pix + (size_t)y * p->stride;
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
  return off + stride * h;
}

enum { TILE = 64 }; /* tiles keep the source rows a tile reads in cache */

static size_t rotate90(const Picture* p, uint8_t* out) {
  const int tw = p->h, th = p->w;
  const size_t stride = ((size_t)tw * 3 + 3) & ~(size_t)3, off = head(out, tw, th, 24, stride * th);
  for (int v0 = 0; v0 < th; v0 += TILE)
    for (int u0 = 0; u0 < tw; u0 += TILE)
      for (int v = v0; v < v0 + TILE && v < th; ++v) {
        uint8_t* d = out + off + (size_t)(th - 1 - v) * stride + 3 * (size_t)u0;
        for (int u = u0; u < u0 + TILE && u < tw; ++u, d += 3) memcpy(d, SRC(p, v, p->h - 1 - u), 3);
      }
  return off + stride * th;
}

static size_t rotate30(const Picture* p, uint8_t* out) {
  const int w = p->w, h = p->h;
  int tw, th;
  rotated_size(w, h, 30, &tw, &th);
  const double t = 30 * M_PI / 180, c = cos(t), s = sin(t);
  const size_t stride = ((size_t)tw * 3 + 3) & ~(size_t)3, off = head(out, tw, th, 24, stride * th);
  const double x0 = w / 2.0 + c * (0.5 - tw / 2.0) + s * (0.5 - th / 2.0);
  const double y0 = h / 2.0 - s * (0.5 - tw / 2.0) + c * (0.5 - th / 2.0);
  for (int v0 = 0; v0 < th; v0 += TILE)
    for (int u0 = 0; u0 < tw; u0 += TILE)
      for (int v = v0; v < v0 + TILE && v < th; ++v) {
        double xs = x0 + c * u0 + s * v, ys = y0 - s * u0 + c * v;
        uint8_t* d = out + off + (size_t)(th - 1 - v) * stride + 3 * (size_t)u0;
        for (int u = u0; u < u0 + TILE && u < tw; ++u, d += 3, xs += c, ys -= s) {
          const int x = (int)floor(xs), y = (int)floor(ys);
          if (x < 0 || x >= w || y < 0 || y >= h) memset(d, 0, 3);
          else memcpy(d, SRC(p, x, y), 3);
        }
      }
  return off + stride * th;
}

/* Reads all n bytes of src and writes m bytes of dst, at memory speed. */
static void pass(const uint8_t* src, size_t n, uint8_t* dst, size_t m) {
  if (m >= n) { /* copies, the source over and over for a larger result */
    for (size_t done = 0; done < m; done += n < m - done ? n : m - done)
      memcpy(dst + done, src, n < m - done ? n : m - done);
    return;
  }
  /* Output in blocks, each folding its share of the input into one word. */
  enum { BLOCK = 4096 };
  const size_t words = n / 8;
  const uint64_t* w = (const uint64_t*)src;
  for (size_t i = 0; i < m; i += BLOCK) {
    const size_t b = m - i < BLOCK ? m - i : BLOCK;
    const size_t from = (size_t)((unsigned __int128)i * words / m);
    const size_t to = (size_t)((unsigned __int128)(i + b) * words / m);
    uint64_t acc = 0;
    for (size_t k = from; k < to; ++k) acc |= w[k];
    memset(dst + i, (uint8_t)(acc ^ acc >> 32), b);
  }
}

static void memory_floor(const char* job, const char* in, const char* outp) {
  Picture p = {0};
  p.size = file_size(in);
  /* A roundtrip writes the file it read: no result buffer, no pass. */
  const int copy = !strcmp(job, "roundtrip");
  double best[3] = {1e30, 1e30, 1e30};
  for (int rep = 0; rep < 5; ++rep) {
    double t0 = now_ms();
    uint8_t* src = fresh(p.size);
    read_into(in, src, p.size); /* the copy touches the fresh pages */
    double t1 = now_ms();
    p.file = src;
    parse(&p);
    const size_t m = copy ? p.size : result_size(job, &p);
    double t2 = now_ms();
    uint8_t* dst = copy ? src : fresh(m);
    if (!copy) pass(src, p.size, dst, m);
    double t3 = now_ms();
    write_all(outp, dst, m);
    double t4 = now_ms();
    const double phase[3] = {t1 - t0, t3 - t2, t4 - t3};
    for (int i = 0; i < 3; ++i)
      if (phase[i] < best[i]) best[i] = phase[i];
    release(src, p.size);
    if (!copy) release(dst, m);
  }
  unlink(outp);
  printf("%.2f %.2f %.2f\n", best[0], best[1], best[2]);
}

int main(int argc, char** argv) {
  const int memory = argc > 1 && !strcmp(argv[1], "--memory");
  if (argc != 4 + memory) {
    fprintf(stderr, "usage: floor [--memory] JOB IN OUT\n");
    return 2;
  }
  const char *job = argv[1 + memory], *in = argv[2 + memory], *outp = argv[3 + memory];
  if (strcmp(job, "roundtrip") && strcmp(job, "threshold") && strcmp(job, "rotate90") && strcmp(job, "rotate30")) {
    fprintf(stderr, "floor: unknown job %s\n", job);
    return 2;
  }
  if (memory) {
    memory_floor(job, in, outp);
    return 0;
  }

  Picture p = {0};
  p.size = file_size(in);
  p.file = fresh(p.size);
  read_into(in, p.file, p.size);
  parse(&p);
  if (!strcmp(job, "roundtrip")) {
    write_all(outp, p.file, p.size);
    return 0;
  }
  uint8_t* out = fresh(result_size(job, &p));
  size_t n = !strcmp(job, "threshold") ? threshold(&p, out)
             : !strcmp(job, "rotate90") ? rotate90(&p, out)
                                        : rotate30(&p, out);
  write_all(outp, out, n);
  return 0;
}
