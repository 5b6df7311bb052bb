/* Moves one process's wall clock, as a time sync or a user moves the
 * machine's, without touching the machine: preloaded (LD_PRELOAD), it adds
 * to every reading of the wall clock (clock_gettime of CLOCK_REALTIME and its
 * kin, gettimeofday, time) the signed microseconds held in the first eight
 * bytes of the file named by DROVANA_WALLCLOCK_SHIFT_FILE, which another
 * process rewrites at will. The monotonic clocks are left as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static volatile int64_t* shift_map;
static int (*real_clock_gettime)(clockid_t, struct timespec*);

__attribute__((constructor)) static void wallclock_shift_init(void) {
  real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const char* path = getenv("DROVANA_WALLCLOCK_SHIFT_FILE");
  if (!path) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map != MAP_FAILED) shift_map = (volatile int64_t*)map;
}

static int64_t shift_micros(void) { return shift_map ? __atomic_load_n(shift_map, __ATOMIC_RELAXED) : 0; }

static int is_wall(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (!real_clock_gettime) real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int result = real_clock_gettime(id, ts);
  if (result == 0 && is_wall(id)) {
    int64_t nanos = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + shift_micros() * 1000;
    ts->tv_sec = nanos / 1000000000;
    ts->tv_nsec = nanos % 1000000000;
  }
  return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  if (tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
