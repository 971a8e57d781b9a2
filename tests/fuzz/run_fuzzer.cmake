# Runs one fuzz target from a fixed SEED for RUNS inputs or SECONDS seconds, whichever
# comes first, so that a run explores the same inputs on every machine that is fast
# enough: new inputs go to a fresh corpus directory
# under WORK, the seed corpus SEEDS is only read, and a failing input is written to
# WORK/artifacts/. Usage: cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DSEED=... -DRUNS=...
# -DSECONDS=... -DTIMEOUT=... -P run_fuzzer.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(
  COMMAND ${FUZZER} -seed=${SEED} -runs=${RUNS} -max_total_time=${SECONDS} -timeout=${TIMEOUT} -max_len=512
          -close_fd_mask=1 -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
          ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(GLOB artifacts ${WORK}/artifacts/*)
  message(FATAL_ERROR "${FUZZER} failed (${status}); input kept in: ${artifacts}")
endif()
