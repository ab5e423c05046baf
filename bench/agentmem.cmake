# A load driver with a main of its own (not Google Benchmark): the idle agent's resident memory.
if(QUILLMAR_BENCH AND QUILLMAR_TESTS)
  add_executable(bench_agentmem ${CMAKE_CURRENT_LIST_DIR}/agentmem_bench.cpp)
  target_link_libraries(bench_agentmem PRIVATE quillmar_testing quillmar_state)
  target_compile_definitions(bench_agentmem PRIVATE
    QUILLMAR_AGENT_BIN="$<TARGET_FILE:quillmar-agent>" QUILLMAR_CTL_BIN="$<TARGET_FILE:quillmarctl>")
  add_dependencies(bench_agentmem quillmar-agent quillmarctl)
endif()
