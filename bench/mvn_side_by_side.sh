#!/bin/sh
# Rectangle probabilities side by side: the engine's entry (bench_mvn_entry), R's mvtnorm
# (pmvnorm, GenzBretz) and SciPy (multivariate_normal.cdf) on the problems of
# mvn_problems.py (random, AR(1), exchangeable, one-factor and near-singular correlation;
# one- and two-sided rectangles; n = 3, 5, 7, 10, 20, 50), at tolerances 1e-4 and 1e-6,
# all on one thread. Prints one markdown table. Not part of the tests.
#
# Equal achieved error, per peer. Each peer runs at the row's tolerance (releps 0, maxpts
# MAXPTS); its achieved error is the root mean square, over ten calls (mvtnorm after
# set.seed(1..10), SciPy after np.random.seed(1..10): its cdf takes no seed, so its calls
# are independent draws that no seed repeats), of value - reference. Against each peer the
# engine is timed at the loosest absolute tolerance of the ladder 1e-2, 10^-2.125, ...,
# 1e-10 (eighth decades) whose achieved error (ten seeds likewise) is no larger than that
# peer's error, so each row has two engine times and errors, one against mvtnorm and one
# against SciPy. No error counts below the reference's own accuracy. Times: the median of
# the peers' calls over the seeds (each repeated to 0.05 s when fast); the engine's mean
# over the ten seeds of its rung (one pass over them, or, when that takes under 0.1 s,
# the median of three Google Benchmark repetitions cycling through them). A peer
# call over 60 s is marked "capped" and not repeated; a call over 30 s runs at one seed
# only. The two peers run at the same time (two processes of one thread each), the engine
# after them, alone.
#
# References (bench/mvn_references.csv, reused while the problems are unchanged; else
# recomputed, which takes some hours): exchangeable and one-factor rows by the
# one-dimensional factor integral with R's integrate(); AR(1) rows by a Gauss-Legendre
# forward recursion in numpy; random and near-singular rows with n <= 7 by mvtnorm at
# abseps 1e-10 and maxpts 1e8; with n >= 10, where no peer gets close to that, by
# whichever is the more accurate of mvtnorm at abseps 1e-7 and maxpts 2e8 (tens of
# minutes a row at n = 50) and the mean of eight runs of the engine's lattice method at
# its largest rule (about 2^25 points each) with seeds that the timed runs do not use.
# Each reference carries its accuracy (the method's own estimate).
#
# Usage: bench/mvn_side_by_side.sh BUILD_DIR [MAXPTS] [--update-references]
#   BUILD_DIR  a build with bench/bench_mvn_entry (Release, -O2)
#   MAXPTS     the peers' maxpts (default 1e6, the evaluations SciPy allows per variable)
#   ROWS=REGEX in the environment keeps the problems whose id matches (e.g. ROWS='-(3|5)-')
# Needs Rscript with mvtnorm (r-cran-mvtnorm) and python3 with SciPy (python3-scipy); a
# peer that is missing shows as "-".
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: mvn_side_by_side.sh BUILD_DIR [MAXPTS] [--update-references]}
maxpts=1e6
update=no
shift
for arg in "$@"; do
    case $arg in
        --update-references) update=yes ;;
        *) maxpts=$arg ;;
    esac
done
engine=$build/bench/bench_mvn_entry
python=${PYTHON:-/usr/bin/python3}
stored=$here/mvn_references.csv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1

if [ ! -x "$engine" ]; then
    echo "no $engine (build the target bench_mvn_entry)" >&2
    exit 2
fi
have_r=no
if command -v Rscript > /dev/null 2>&1 && Rscript -e 'library(mvtnorm)' > /dev/null 2>&1; then
    have_r=yes
fi
have_scipy=no
if "$python" -c 'import scipy.stats' > /dev/null 2>&1; then
    have_scipy=yes
fi

"$python" "$here/mvn_problems.py" "$work/problems.csv"
digest=$(sha256sum "$work/problems.csv" | cut -d' ' -f1)
if [ -n "${ROWS:-}" ]; then
    awk -F, -v rows="$ROWS" 'NR == 1 || $1 ~ rows' "$work/problems.csv" > "$work/chosen.csv"
    mv "$work/chosen.csv" "$work/problems.csv"
fi

# References: the stored ones when they belong to these problems.
if [ "$update" = no ] && [ -f "$stored" ] && head -1 "$stored" | grep -q "$digest"; then
    cp "$stored" "$work/references.csv"
else
    if [ "$have_r" = no ]; then
        echo "the references need Rscript with mvtnorm" >&2
        exit 2
    fi
    echo "computing references (some hours, most of them mvtnorm at n = 50)" >&2
    Rscript "$here/mvn_side_by_side.R" references "$work/problems.csv" "$work/ref_r.csv"
    "$python" "$here/mvn_side_by_side.py" references "$work/problems.csv" "$work/ref_markov.csv"
    echo "id,tol,peer,target,reference" > "$work/ref_tasks.csv"
    awk -F, 'NR > 1 && ($2 == "random" || $2 == "near_singular") && $3 >= 10 { print $1 ",0,none,0,0" }' \
        "$work/problems.csv" >> "$work/ref_tasks.csv"
    "$engine" --problems="$work/problems.csv" --tasks="$work/ref_tasks.csv" \
        --reference-abseps=1e-9 --reference-seeds=8 > "$work/ref_engine.csv"
    {
        echo "# problems sha256 $digest"
        echo "id,reference,accuracy,how"
        tail -n +2 "$work/ref_r.csv"
        tail -n +2 "$work/ref_markov.csv"
        awk -F, '{ print $1 "," $2 "," $3 ",engine lattice x8" }' "$work/ref_engine.csv"
    } | awk -F, 'NR <= 2 { print; next }
                 !($1 in best) { order[++count] = $1 }
                 !($1 in best) || $3 + 0 < accuracy[$1] { best[$1] = $0; accuracy[$1] = $3 + 0 }
                 END { for (i = 1; i <= count; ++i) print best[order[i]] }' > "$work/references.csv"
    if [ "$update" = yes ]; then
        cp "$work/references.csv" "$stored"
    fi
fi
grep -v '^#' "$work/references.csv" > "$work/refs.csv"

: > "$work/mvtnorm.csv"
: > "$work/scipy.csv"
# The two peers at once, each on its own single thread.
if [ "$have_r" = yes ]; then
    Rscript "$here/mvn_side_by_side.R" time "$work/problems.csv" "$work/mvtnorm.csv" "$maxpts" &
fi
if [ "$have_scipy" = yes ]; then
    "$python" "$here/mvn_side_by_side.py" time "$work/problems.csv" "$work/scipy.csv" "$maxpts" 2> /dev/null &
fi
wait
"$python" "$here/mvn_side_by_side.py" tasks "$work/refs.csv" "$work/mvtnorm.csv" "$work/scipy.csv" \
    "$work/tasks.csv"
"$engine" --problems="$work/problems.csv" --tasks="$work/tasks.csv" --benchmark_format=json \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 \
    > "$work/engine.json" 2> /dev/null
echo "Peers at maxpts $maxpts; errors are root-mean-square over ten calls (one where a call takes over 30 s), floored at the reference's accuracy; the engine is timed at each peer's error in turn."
echo
"$python" "$here/mvn_side_by_side.py" table "$work/problems.csv" "$work/refs.csv" "$work/mvtnorm.csv" \
    "$work/scipy.csv" "$work/engine.json"
