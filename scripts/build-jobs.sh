#!/usr/bin/env bash
# scripts/build-jobs.sh: how many compile jobs this machine can run at once without running
# out of memory. Each job of the heaviest files (the core's unity files) peaks at about 1.2 GB,
# so: the memory available now divided by 1.2 GB, at most one per CPU, at least one.
#
#   cmake --build build --target tarnwick -j "$(scripts/build-jobs.sh)"
set -euo pipefail
per_job_kib=$((1200 * 1024))
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
jobs=$((${available_kib:-0} / per_job_kib))
cpus=$(nproc)
[ "$jobs" -gt "$cpus" ] && jobs=$cpus
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
