# cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DOUT=DIR -P make_deb.cmake
# A fresh package of the build in DIR, nothing older beside it.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} -G DEB --config ${CONFIG} -B ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${rc}")
endif()
