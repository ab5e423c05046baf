# The layers, lowest first. A package links only packages of its own layer or below.
set(QUILLMAR_LAYERS base core managers catalogue programs)

# quillmar_package(NAME LAYER layer SOURCES a.cpp ... DEPS quillmar_x ...)
# Makes the static library quillmar_NAME from src/NAME, in one of QUILLMAR_LAYERS.
function(quillmar_package name)
  cmake_parse_arguments(P "" "LAYER" "SOURCES;DEPS" ${ARGN})
  if(NOT P_LAYER)
    message(FATAL_ERROR "package ${name}: declare its layer (LAYER one of ${QUILLMAR_LAYERS})")
  endif()
  list(FIND QUILLMAR_LAYERS "${P_LAYER}" _rank)
  if(_rank LESS 0)
    message(FATAL_ERROR "package ${name}: unknown layer ${P_LAYER} (one of ${QUILLMAR_LAYERS})")
  endif()
  add_library(quillmar_${name} STATIC ${P_SOURCES})
  target_include_directories(quillmar_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quillmar_${name} PUBLIC ${P_DEPS})
  set_target_properties(quillmar_${name} PROPERTIES QUILLMAR_LAYER "${P_LAYER}"
    QUILLMAR_DEPS "${P_DEPS}")
  set_property(GLOBAL APPEND PROPERTY QUILLMAR_PACKAGES quillmar_${name})
endfunction()

# The manager -> manager edges a manager package may link or include, one line per manager:
# "from -> to to ...". Any other edge between two packages of the managers layer fails the
# configure step; what a manager needs from another otherwise goes through the account-change
# subscribers or the catalogue. A new manager package (src/NAME with LAYER managers) needs no entry
# here unless it calls another manager; add the edge on its manager's line and say why.
set(QUILLMAR_MANAGER_EDGES
  # diskusage and files for the size of an account's home and the spread of one of its folders,
  # told with the account's databases; procs for the end of every process of a suspended or
  # removed account.
  "accounts -> php webserver apps mail mysql ftp certs htaccess diskusage files procs"
  # The shield's relay key (shield/relay_key.h), which the web server's shield rules carry to the
  # check socket.
  "webserver -> php apps htaccess certs shield"
  "apps -> runtimes files"
  # The WordPress manager writes its managed plugins into a site through the file-manager child.
  "wp -> files"
  # The node's system facts (osinfo) for the system manager's report; the host name, the
  # certificate of a new host name and the web server's reload after a renewal for its node-wide
  # work (certs cannot reach the web server itself: webserver -> certs).
  "system -> osinfo hostname certs webserver"
  # Edges the tree had before this list was written down, kept so that it builds: the system
  # facts (osinfo) for mail and certs, the release download and verification for runtimes.
  "mail -> osinfo"
  "certs -> osinfo"
  "runtimes -> release"
  # The firewall opens the database port to the accounts' remote database hosts, read as
  # prefixes the way the database manager grants them (RemotePrefix), and hears of changed hosts
  # through the accounts manager's subscribers. The loopback ports of Apache behind nginx
  # (webserver) are kept for nginx's workers and root.
  "firewall -> mysql accounts webserver"
  # ModSecurity tests and reloads the node's web server through its driver after an apply.
  "modsec -> webserver"
  # The panel front redeems the spam filter's one-time sign-on tokens that the mail manager files,
  # and finds phpMyAdmin and webmail through the state files and cookie rules of their manager.
  "panelproxy -> mail pma"
  # Every read and write in an account's ~/.ssh goes through the file manager's child, as the
  # account.
  "sshkeys -> files"
  # A backup lists and dumps the account's databases and their users into the stage; a restore
  # reads the users dump of the layout (pkgacct) back into them.
  "backup -> mysql pkgacct"
  # The migration reads zones into the layout writer's records (its round trip writes accounts
  # with that writer), and restores an archive's databases, users and grants.
  # A restore makes the account's FTP logins (ftp), imports its DKIM keys (mail), installs its
  # certificates (certs) and has the account's configuration applied again (accounts).
  "cpmove -> pkgacct mysql ftp mail certs accounts"
  # phpMyAdmin and webmail live in the system account's site (accounts), sign in through temporary
  # database users (mysql) and mailboxes' webmail passwords (mail).
  "pma -> accounts mysql mail"
)

# A package's file that tests use and the package does not: test support headers beside the
# package (test_x.h, testing_x.h, x_test.h). They are not part of the package and not checked.
set(QUILLMAR_TEST_SUPPORT_REGEX "^(test_.*|testing_.*|.*_test)\\.h$")

# Fails the configure step when a package links a package of a higher layer, when a package
# includes a header of a package ("pkg/x.h") that it does not declare in its DEPS, or when a
# manager links or includes a manager that QUILLMAR_MANAGER_EDGES does not allow; every fault is
# reported before configuring stops. Called once, after every package was added.
function(quillmar_check_layers)
  foreach(_line IN LISTS QUILLMAR_MANAGER_EDGES)
    if(NOT _line MATCHES "^([a-z0-9_]+) -> ([a-z0-9_ ]+)$")
      message(FATAL_ERROR "QUILLMAR_MANAGER_EDGES: \"${_line}\" is not \"from -> to ...\"")
    endif()
    set(_from ${CMAKE_MATCH_1})
    separate_arguments(_tos UNIX_COMMAND "${CMAKE_MATCH_2}")
    list(APPEND _allowed_${_from} ${_tos})
  endforeach()

  get_property(_pkgs GLOBAL PROPERTY QUILLMAR_PACKAGES)
  foreach(_pkg IN LISTS _pkgs)
    get_target_property(_layer ${_pkg} QUILLMAR_LAYER)
    get_target_property(_deps ${_pkg} QUILLMAR_DEPS)
    list(FIND QUILLMAR_LAYERS "${_layer}" _rank)
    string(REGEX REPLACE "^quillmar_" "" _name ${_pkg})
    set(_declared ${_name})
    foreach(_dep IN LISTS _deps)
      if(_dep MATCHES "^\\$<LINK_LIBRARY:[A-Z_]+,(quillmar_[a-z0-9_]+)>$")
        set(_dep ${CMAKE_MATCH_1})
      endif()
      if(NOT _dep MATCHES "^quillmar_")
        continue()
      endif()
      if(NOT TARGET ${_dep})
        message(FATAL_ERROR "${_pkg} links ${_dep}, which is not a package")
      endif()
      get_target_property(_dep_layer ${_dep} QUILLMAR_LAYER)
      if(NOT _dep_layer)
        # Test-support libraries are not packages; only tests may link them.
        message(FATAL_ERROR "${_pkg} links ${_dep}, which is not a package")
      endif()
      list(FIND QUILLMAR_LAYERS "${_dep_layer}" _dep_rank)
      if(_dep_rank GREATER _rank)
        message(SEND_ERROR "layer check: ${_pkg} (${_layer}) links ${_dep} (${_dep_layer}), "
          "a higher layer")
      endif()
      string(REGEX REPLACE "^quillmar_" "" _dep_name ${_dep})
      if(_layer STREQUAL "managers" AND _dep_layer STREQUAL "managers"
         AND NOT _dep_name STREQUAL _name AND NOT _dep_name IN_LIST _allowed_${_name})
        message(SEND_ERROR "layer check: manager ${_name} links manager ${_dep_name}, an edge "
          "QUILLMAR_MANAGER_EDGES (cmake/quillmar.cmake) does not allow")
      endif()
      list(APPEND _declared ${_dep_name})
    endforeach()

    # Every "pkg/..." include of the package's sources and headers names a declared package.
    get_target_property(_dir ${_pkg} SOURCE_DIR)
    get_target_property(_sources ${_pkg} SOURCES)
    file(GLOB _headers ${_dir}/*.h)
    set(_files)
    foreach(_f IN LISTS _sources _headers)
      cmake_path(ABSOLUTE_PATH _f BASE_DIRECTORY ${_dir})
      cmake_path(GET _f FILENAME _fname)
      if(NOT _fname MATCHES "${QUILLMAR_TEST_SUPPORT_REGEX}")
        list(APPEND _files ${_f})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _files)
    foreach(_f IN LISTS _files)
      file(STRINGS ${_f} _incs REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
      foreach(_inc IN LISTS _incs)
        string(REGEX MATCH "\"([A-Za-z0-9_]+)/" _m "${_inc}")
        set(_inc_name ${CMAKE_MATCH_1})
        if(_inc_name IN_LIST _declared OR "${_f}|${_inc_name}" IN_LIST _reported)
          continue()
        endif()
        list(APPEND _reported "${_f}|${_inc_name}")
        cmake_path(RELATIVE_PATH _f BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _rel)
        if(_inc_name STREQUAL "testing")
          message(SEND_ERROR "include check: ${_rel} includes \"testing/...\": only tests and "
            "test support headers may")
          continue()
        endif()
        if(NOT TARGET quillmar_${_inc_name})
          continue()  # not a package of this tree (a system header included with quotes)
        endif()
        message(SEND_ERROR "include check: ${_rel} includes \"${_inc_name}/...\" but ${_pkg} "
          "does not declare quillmar_${_inc_name} in its DEPS")
      endforeach()
    endforeach()
  endforeach()
endfunction()

# quillmar_test(NAME SOURCES a_test.cpp ... DEPS ... [LABELS root])
# One GoogleTest binary per package, registered with CTest under NAME.
function(quillmar_test name)
  if(NOT QUILLMAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${P_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${P_DEPS} quillmar_testing GTest::gmock GTest::gtest_main)
  if(QUILLMAR_TEST_PCH)
    # The shared header of the tests (see the top CMakeLists.txt). -pthread, which only some
    # dependencies bring (RE2), defines _REENTRANT: every test and the header get it alike.
    target_compile_options(${name}_test PRIVATE -pthread)
    target_precompile_headers(${name}_test REUSE_FROM quillmar_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name}_test)
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 600)
  endif()
  # The shell the tests are started from may have QUILLMAR_SOCKET exported for a standalone agent
  # (as the README shows): a quillmarctl that a test's peer runs (certbot's deploy hook) would
  # go there instead of to the test's own socket.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "QUILLMAR_BUILD_DIR=${CMAKE_BINARY_DIR};QUILLMAR_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    ENVIRONMENT_MODIFICATION "QUILLMAR_SOCKET=unset:")
  if(P_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${P_LABELS}")
  endif()
endfunction()

# quillmar_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program, built but not run by CI.
function(quillmar_bench name)
  if(NOT QUILLMAR_BENCH)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${P_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${P_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# quillmar_fuzz(NAME SOURCE harness.cpp DEPS ... CORPUS dir)
# With clang and -DQUILLMAR_FUZZ=ON this builds a libFuzzer target; otherwise the harness is linked
# with a small driver that replays the seed corpus, and CTest runs that replay.
function(quillmar_fuzz name)
  cmake_parse_arguments(P "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(QUILLMAR_FUZZ)
    add_executable(fuzz_${name} ${P_SOURCE})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${P_DEPS})
  elseif(QUILLMAR_TESTS)
    # The replay driver is compiled once and linked into every harness.
    if(NOT TARGET quillmar_fuzz_replay_main)
      add_library(quillmar_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(fuzz_${name}_replay ${P_SOURCE})
    target_link_libraries(fuzz_${name}_replay PRIVATE quillmar_fuzz_replay_main ${P_DEPS})
    add_test(NAME fuzz_${name} COMMAND fuzz_${name}_replay ${P_CORPUS})
  endif()
endfunction()
