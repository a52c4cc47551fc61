# Shared by the benchmarks: the fake msr devices and the floor program.

# The registers of the zen4 preset, as the floor takes them.
zen4_registers="0xc0011020 0xc0011021 0xc0011022 0xc001102b"

# make_fake_cpus DIR COUNT: one sparse file per CPU reaching past the
# highest tuned register, read and written like an msr device.
make_fake_cpus() {
  for ((cpu = 0; cpu < $2; cpu++)); do
    mkdir -p "$1/$cpu"
    truncate -s $((0xc001102b + 8)) "$1/$cpu/msr"
  done
}

# build_msr_floor BENCH_DIR OUTPUT: the floor program, linked like the
# program itself (static PIE) when the C library allows it.
build_msr_floor() {
  cc -O2 -static-pie -o "$2" "$1/msr_floor.c" 2>/dev/null ||
    cc -O2 -o "$2" "$1/msr_floor.c"
}
