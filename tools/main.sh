#!/usr/bin/env bash
# The main job: set-up, then fit the model on a simulated example.
source "$(dirname "$0")/setup.sh"
cd "$ROOT"
exec Rscript inst/examples/fit.R "$@"
