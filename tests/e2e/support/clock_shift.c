// A wall clock the end-to-end tests can move: preloaded into the program
// (LD_PRELOAD), it adds to every reading of the real-time clock the number
// of milliseconds written at the start of the file named by
// VZ_CLOCK_SHIFT_FILE. The file is mapped once and read on each call, so a
// test moves the clock of the running program (and of the programs it
// starts, which inherit the preload) by overwriting that number in place.
// The monotonic clocks are left alone: timers and deadlines run as before.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static const char* shift_page = NULL;
static clock_gettime_fn real_clock_gettime = NULL;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void load(void) {
  real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  const char* path = getenv("VZ_CLOCK_SHIFT_FILE");
  if (path == NULL) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* mapped = mmap(NULL, 64, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped != MAP_FAILED) shift_page = mapped;
}

// The shift in nanoseconds: the file's leading decimal number of milliseconds.
static long long shift_ns(void) {
  if (shift_page == NULL) return 0;
  long long ms = 0;
  int negative = 0;
  int i = 0;
  while (i < 32 && shift_page[i] == ' ') ++i;
  if (i < 32 && shift_page[i] == '-') {
    negative = 1;
    ++i;
  }
  for (; i < 32 && shift_page[i] >= '0' && shift_page[i] <= '9'; ++i) ms = ms * 10 + (shift_page[i] - '0');
  return (negative ? -ms : ms) * 1000000LL;
}

static int is_wall_clock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  pthread_once(&once, load);
  int result = real_clock_gettime(id, ts);
  if (result != 0 || !is_wall_clock(id)) return result;
  long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + shift_ns();
  long long rest = ns % 1000000000LL;
  if (rest < 0) rest += 1000000000LL;
  ts->tv_sec = (ns - rest) / 1000000000LL;
  ts->tv_nsec = rest;
  return 0;
}

int gettimeofday(struct timeval* tv, void* zone) {
  (void)zone;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
