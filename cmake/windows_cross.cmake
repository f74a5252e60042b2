# Dependencies of a Windows cross-build. Boost.Asio and nlohmann-json are
# header-only and the same for every target, but the host's /usr/include
# cannot be searched: its glibc headers shadow the mingw ones. A private
# folder exposes only boost/ and nlohmann/ to the cross compiler.
set(VANTOREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VANTOREL_HOST_HEADERS})
foreach(library boost nlohmann)
  if(NOT EXISTS ${VANTOREL_HOST_HEADERS}/${library})
    file(CREATE_LINK /usr/include/${library} ${VANTOREL_HOST_HEADERS}/${library} SYMBOLIC)
  endif()
endforeach()

# Imported targets' include folders are system folders (-isystem).
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VANTOREL_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VANTOREL_HOST_HEADERS})

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
link_libraries(ws2_32 mswsock shell32 ole32 uuid)

# GoogleTest from source, built with the same compiler.
macro(vantorel_add_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # googletest's own build already names GTest::gtest and GTest::gtest_main.
  if(NOT TARGET GTest::gmock)
    add_library(GTest::gmock ALIAS gmock)
  endif()
endmacro()

# Tests that need what only a POSIX host has here: sh, the Docker engine,
# the OpenSSH server, POSIX temporary folders, the headless tool driven
# through fork. On Windows they are covered by the *_win32_test.cc files
# and the end-to-end stage in scripts/test-windows.sh.
set(VANTOREL_POSIX_ONLY_TESTS
  commands/connection_checks_test.cc
  commands/container_commands_test.cc
  commands/gpu_stats_engine_test.cc
  commands/mlx_server_test.cc
  commands/model_lifecycle_test.cc
  commands/model_commands_test.cc
  commands/server_form_commands_test.cc
  docker/container_listing_test.cc
  exec/child_process_test.cc
  exec/script_runner_ssh_test.cc
  exec/script_runner_test.cc
  lib/dispatcher_test.cc
  lib/fault_injection_test.cc
  lib/headless_tool_test.cc
  lib/mixed_load_stress_test.cc
  settings/settings_store_kill_test.cc
  settings/settings_store_test.cc
  util/shell_quote_test.cc)
