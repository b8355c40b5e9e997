#!/usr/bin/env bash
# Run the test suite on this checkout: set-up, then testthat.
source "$(dirname "$0")/setup.sh"
cd "$ROOT"
exec Rscript tools/run-tests.R
