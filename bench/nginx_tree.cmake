# nginx -t of the agent's tree against hand-written TLS vhosts, side by side (a plain program:
# one run prints both figures and their ratio).
if(QUILLMAR_BENCH)
  add_executable(bench_nginx_tree ${CMAKE_CURRENT_LIST_DIR}/nginx_tree_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nginx_trees.cpp)
  target_link_libraries(bench_nginx_tree PRIVATE quillmar_webserver fmt::fmt OpenSSL::Crypto)
endif()
