# Runs the time-out fuzzer a fixed number of times from a fresh copy of the seeds, so that every test run
# starts from the same corpus and a failure reproduces.
#   cmake -DFUZZER=<timeout_fuzz> -DSEEDS=<seed dir> -DCORPUS=<scratch dir> -DDICT=<dict> -DRUNS=<n> -P run_bounded.cmake
file(REMOVE_RECURSE "${CORPUS}")
file(COPY "${SEEDS}/" DESTINATION "${CORPUS}")
execute_process(
  COMMAND "${FUZZER}" -runs=${RUNS} -seed=1 -dict=${DICT} -artifact_prefix=${CORPUS}/../ "${CORPUS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "timeout_fuzz found a difference or a crash (exit ${result}); see the input above")
endif()
