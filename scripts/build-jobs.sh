#!/usr/bin/env bash
# scripts/build-jobs.sh: how many compile jobs this machine can run at once without running
# out of memory. Measured with the default build type (RelWithDebInfo): a job of the core's
# unity files peaks at about 1.3 GB, the heaviest one at 2.3 GB. So: the memory available now,
# less the 1 GB more of that one, divided by 1.3 GB; at most one per CPU, at least one.
#
#   cmake --build build --target tarnwick -j "$(scripts/build-jobs.sh)"
set -euo pipefail
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
jobs=$(((${available_kib:-0} - 1024 * 1024) / (1300 * 1024)))
cpus=$(nproc)
[ "$jobs" -gt "$cpus" ] && jobs=$cpus
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
