#!/bin/sh
# Side by side on the Ohio wheeze data (resp ~ age + smoke, clusters by id): GEE with a
# probit link by R's geepack and by statsmodels (gee_side_by_side.R, .py), next to the
# engine's maximum-likelihood fit of the same model through `velmor fit --format json`
# (on one thread and on every core), for the exchangeable, AR(1) and unstructured
# structures. Each figure is the median of RUNS fits, in milliseconds: for GEE the fit
# call alone; for the engine the fit's own wall time (its "seconds") and the whole
# command, start-up and CSV reading included. Not part of the tests.
#
# Usage: bench/gee_side_by_side.sh [VELMOR_CLI] [RUNS]
#   VELMOR_CLI  the velmor program (default build/release/cli/velmor)
#   RUNS        fits per figure (default 7)
# Needs Rscript with geepack (Debian r-cran-geepack) and python3 with statsmodels
# (python3-statsmodels); a column shows "-" when its tool is missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cli=${1:-$root/build/release/cli/velmor}
runs=${2:-7}
data=$root/examples/data/ohio.csv
python=${PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -x "$cli" ]; then
    echo "no velmor program at $cli (build it, or name it as the first argument)" >&2
    exit 2
fi

if command -v Rscript > /dev/null 2>&1 && Rscript -e 'library(geepack)' > /dev/null 2>&1; then
    Rscript "$here/gee_side_by_side.R" "$data" "$runs" > "$work/geepack"
else
    : > "$work/geepack"
fi
if "$python" -c 'import statsmodels' > /dev/null 2>&1; then
    "$python" "$here/gee_side_by_side.py" "$data" "$runs" > "$work/statsmodels"
else
    : > "$work/statsmodels"
fi

# Runs the engine's fit RUNS times; prints the median fit time and the median command time
# in milliseconds and the estimates of the last run.
engine() {
    structure=$1 threads=$2
    : > "$work/fit_ms"
    : > "$work/command_ms"
    run=0
    while [ "$run" -lt "$runs" ]; do
        started=$(date +%s%N)
        "$cli" fit "$data" --response resp --covariates age,smoke --cluster id \
            --model "$structure" --threads "$threads" --format json > "$work/fit.json"
        ended=$(date +%s%N)
        echo $(( (ended - started) / 1000 )) >> "$work/command_ms"
        "$python" -c 'import json, sys; print(1000 * json.load(open(sys.argv[1]))["seconds"])' \
            "$work/fit.json" >> "$work/fit_ms"
        run=$((run + 1))
    done
    "$python" - "$work/fit_ms" "$work/command_ms" "$work/fit.json" <<'PY'
import json, statistics, sys
fit = [float(v) for v in open(sys.argv[1])]
command = [float(v) / 1000 for v in open(sys.argv[2])]
result = json.load(open(sys.argv[3]))
estimates = ",".join("%.4f" % p["estimate"] for p in result["parameters"])
print("%.1f %.1f %s" % (statistics.median(fit), statistics.median(command), estimates))
PY
}

field() { # field FILE STRUCTURE COLUMN: a column of the tool's line for the structure
    awk -v s="$2" -v c="$3" '$2 == s { print $c; found = 1 } END { if (!found) print "-" }' "$1"
}

printf '%-6s %9s %12s %15s %15s %17s\n' structure geepack statsmodels "engine 1 thread" "engine all" "engine command"
for structure in exch ar1 unstr; do
    one=$(engine "$structure" 1)
    all=$(engine "$structure" 0)
    printf '%-6s %9s %12s %15s %15s %17s\n' "$structure" \
        "$(field "$work/geepack" "$structure" 3)" "$(field "$work/statsmodels" "$structure" 3)" \
        "$(echo "$one" | cut -d' ' -f1)" "$(echo "$all" | cut -d' ' -f1)" "$(echo "$one" | cut -d' ' -f2)"
done
echo "milliseconds, median of $runs runs; engine command: the whole velmor run on one thread"
echo
echo "estimates (intercept, age, smoke[, correlations]):"
for structure in exch ar1 unstr; do
    echo "  $structure geepack     $(field "$work/geepack" "$structure" 4)"
    echo "  $structure statsmodels $(field "$work/statsmodels" "$structure" 4)"
    echo "  $structure engine      $(engine "$structure" 1 | cut -d' ' -f3)"
done
