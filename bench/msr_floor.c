/* The floor under `msr apply` and `msr restore`: the system calls on the msr
 * devices that either must make, and nothing else. The benchmark times it
 * beside the program on the same fake devices, so that what the program
 * spends above its devices shows apart from what the devices cost.
 *
 *   msr_floor apply ADDR...    list /dev/cpu and stat each numbered CPU's
 *                              msr node (the listing opens nothing: the
 *                              devices open once the run holds its lock),
 *                              then open each device for reading and
 *                              writing, read each register on every CPU,
 *                              then write each one
 *   msr_floor restore ADDR...  open each device for writing and write each
 *                              register on every CPU
 *
 * Built by bench/msr.sh; not part of the program. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_CPUS 4096
#define MAX_REGISTERS 16

int main(int argc, char **argv) {
  if (argc < 3 || argc - 2 > MAX_REGISTERS) {
    fprintf(stderr, "usage: msr_floor apply|restore ADDR...\n");
    return 2;
  }
  const int apply = strcmp(argv[1], "apply") == 0;
  const int registers = argc - 2;
  uint32_t addr[MAX_REGISTERS];
  for (int r = 0; r < registers; ++r) addr[r] = (uint32_t)strtoul(argv[r + 2], NULL, 0);

  static int fds[MAX_CPUS];
  static uint64_t values[MAX_REGISTERS][MAX_CPUS];
  int cpus = 0;
  DIR *dir = opendir("/dev/cpu");
  if (!dir) return 1;
  static char paths[MAX_CPUS][64];
  int listed = 0;
  for (struct dirent *entry; (entry = readdir(dir)) && listed < MAX_CPUS;) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    snprintf(paths[listed], sizeof paths[listed], "/dev/cpu/%s/msr", entry->d_name);
    struct stat st;
    if (!apply || stat(paths[listed], &st) == 0) ++listed;
  }
  closedir(dir);
  for (int i = 0; i < listed; ++i) {
    const int fd = open(paths[i], (apply ? O_RDWR : O_WRONLY) | O_CLOEXEC);
    if (fd >= 0) fds[cpus++] = fd;
  }

  if (apply) {
    for (int r = 0; r < registers; ++r) {
      for (int c = 0; c < cpus; ++c) {
        if (pread(fds[c], &values[r][c], 8, addr[r]) != 8) return 1;
      }
    }
  }
  for (int r = 0; r < registers; ++r) {
    for (int c = 0; c < cpus; ++c) {
      if (pwrite(fds[c], &values[r][c], 8, addr[r]) != 8) return 1;
    }
  }
  return 0;
}
