#!/usr/bin/env bash
# Throughput of the meta query and of profile with metrics off and on, in one
# run, alternating (off, on, off, on) so that drift of a shared machine falls on
# both sides alike. Settings as bench/load.sh (DURATION defaults to 5s here).
#
#   bench/metrics_overhead.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export DURATION=${DURATION:-5s}
for round in 1 2 3; do
  for mode in off on; do
    if [[ $mode == on ]]; then token=bench-metrics-token; else token=; fi
    METRICS_TOKEN=$token bench/load.sh | grep -E "graphql (meta|profile)" | sed "s/^/round $round metrics $mode: /"
  done
done
