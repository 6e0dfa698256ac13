/* Test-only LD_PRELOAD library for Wine processes: lets the modem-line ioctls succeed on
 * pseudo-terminal slaves. Wine reads the modem lines before every WaitCommEvent and gives up
 * the wait at once when that fails, which a Linux pty always does; with this library a pty
 * behaves like a serial cable with a box attached (DSR, CTS and carrier on). Every other
 * ioctl and every other device goes straight to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* Lines the "box" drives, always on; DTR and RTS are ours and remembered per process. */
static const int kRemoteLines = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR;
static int local_lines = TIOCM_DTR | TIOCM_RTS;

/* Unix98 pty slaves (/dev/pts/N) have the major numbers 136 to 143. */
static int is_pty_slave(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

/* 1 when the request was a modem-line request on a pty slave and has been answered. */
static int answer_modem_request(int fd, unsigned long request, void* arg, int* result) {
  int* bits = (int*)arg;
  switch (request) {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
      break;
    default:
      return 0;
  }
  if (!is_pty_slave(fd)) return 0;
  if (bits == 0) {
    errno = EFAULT;
    *result = -1;
    return 1;
  }
  const int mine = TIOCM_DTR | TIOCM_RTS;
  switch (request) {
    case TIOCMGET: *bits = (local_lines & mine) | kRemoteLines; break;
    case TIOCMSET: local_lines = *bits & mine; break;
    case TIOCMBIS: local_lines |= *bits & mine; break;
    case TIOCMBIC: local_lines &= ~(*bits & mine); break;
  }
  *result = 0;
  return 1;
}

static int forward(ioctl_fn* cache, const char* name, int fd, unsigned long request, void* arg) {
  ioctl_fn real = *cache;
  if (real == 0) real = (ioctl_fn)dlsym(RTLD_NEXT, name);
  if (real == 0) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  *cache = real;
  if (real == 0) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, request, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  int result;
  if (answer_modem_request(fd, request, arg, &result)) return result;
  static ioctl_fn real;
  return forward(&real, "ioctl", fd, request, arg);
}

/* 32-bit glibc routes ioctl to this symbol when programs are built with 64-bit time_t. */
int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  int result;
  if (answer_modem_request(fd, request, arg, &result)) return result;
  static ioctl_fn real;
  return forward(&real, "__ioctl_time64", fd, request, arg);
}
