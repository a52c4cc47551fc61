"""Times commands interleaved: each round runs every command once, in order,
each after its own untimed preparation, so that a machine whose speed drifts
slows all of them alike. Prints one line per command: its name, its median
wall time in milliseconds, and the median of its ratio to each command it is
compared with, taken round by round.

  python3 interleave.py RUNS SPEC...
  SPEC: NAME|PREPARE|COMMAND|COMPARED   (PREPARE and COMPARED may be empty;
        COMPARED is the NAME of an earlier SPEC, or several joined by ",")

Commands are split on blanks and started without a shell; their output is
thrown away."""
import os
import statistics
import subprocess
import sys
import time

runs = int(sys.argv[1])
specs = [arg.split("|") for arg in sys.argv[2:]]
null = subprocess.DEVNULL


def run(command):
    subprocess.run(command.split(), stdout=null, stderr=null, check=False)


def timed(command):
    start = time.perf_counter_ns()
    run(command)
    return (time.perf_counter_ns() - start) / 1e6


times = {name: [] for name, *_ in specs}
for _ in range(3 + runs):
    for name, prepare, command, _compared in specs:
        if prepare:
            run(prepare)
        times[name].append(timed(command))
for name in times:
    del times[name][:3]  # the warm-up rounds

for name, _prepare, _command, compared in specs:
    ratios = []
    for other in compared.split(",") if compared else []:
        pairs = [a / b for a, b in zip(times[name], times[other])]
        ratios.append(f"{statistics.median(pairs):.3f}")
    print("\t".join([name, f"{statistics.median(times[name]):.3f}"] + (ratios or [""])))
