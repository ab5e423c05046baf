# The load driver of bench/panel_proxy_wrk.sh: kept-alive HTTPS connections from many loopback
# addresses, requests/s and latency percentiles (a plain program, no Google Benchmark).
if(QUILLMAR_BENCH)
  add_executable(bench_http_load ${CMAKE_CURRENT_LIST_DIR}/http_load.cpp)
  target_link_libraries(bench_http_load PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
