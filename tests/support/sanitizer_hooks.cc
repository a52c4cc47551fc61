// Linked into the binary of the sanitizer build only. The leak checker walks
// /proc/<pid>/task when the process ends; runs that the tests start with /proc
// hidden would fail on that alone, so it stands down when /proc is not there.

#include <unistd.h>

extern "C" int __lsan_is_turned_off() { return access("/proc/self/task", R_OK) == 0 ? 0 : 1; }
