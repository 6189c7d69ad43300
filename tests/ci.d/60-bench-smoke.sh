#!/usr/bin/env bash
# A short run of the benchmark suite (bench/run.sh --smoke): both responders
# start, answer, take a small flood, carry 20 services and resolve a name
# conflict among four; fails when a figure could not be measured. Speed
# targets are not checked here: see README.md, "Performance".
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout --kill-after=20 200 bash bench/run.sh --smoke --check --quiet
