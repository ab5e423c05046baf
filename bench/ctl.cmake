quillmar_bench(ctl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_bench.cpp
  DEPS)
if(TARGET bench_ctl)
  target_compile_definitions(bench_ctl PRIVATE
    QUILLMAR_AGENT_BIN="$<TARGET_FILE:quillmar-agent>" QUILLMAR_CTL_BIN="$<TARGET_FILE:quillmarctl>")
  add_dependencies(bench_ctl quillmar-agent quillmarctl)
endif()
