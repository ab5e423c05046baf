# A load driver with a main of its own (not Google Benchmark): the sendmail bridge streaming a
# 30 MiB message, and the memory it takes for it.
if(QUILLMAR_BENCH AND QUILLMAR_TESTS)
  add_executable(bench_sendmail ${CMAKE_CURRENT_LIST_DIR}/sendmail_bench.cpp)
  target_link_libraries(bench_sendmail PRIVATE quillmar_mail quillmar_testing)
endif()
