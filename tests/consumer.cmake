# Installs the build to a temporary prefix, builds examples/consumer against
# the installed package and runs it on the bundled bunny.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P consumer.cmake
# The library page shows the example's code: it must be the code that runs here.
file(READ ${SOURCE_DIR}/docs/library.md readme)
string(REGEX MATCH "## Using icpbench as a library.*## From Python" section "${readme}")
string(REGEX MATCH "```cpp\n([^`]*)```" block "${section}")
file(READ ${SOURCE_DIR}/examples/consumer/register_bunny.cpp example)
string(FIND "${example}" "${CMAKE_MATCH_1}" at)
if(NOT section OR NOT block OR at EQUAL -1)
  message(FATAL_ERROR "docs/library.md's C++ example is not in examples/consumer/register_bunny.cpp")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/register_bunny ${SOURCE_DIR}/examples/bunny/data/points.xyz)
file(REMOVE_RECURSE ${WORK_DIR})
