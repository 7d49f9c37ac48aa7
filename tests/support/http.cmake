# quillora_test_http: the loopback listener and HTTP server the probe, shell
# and contract suites and the benchmarks use. Included by tests/ and, in a
# build without the tests, by bench/.
if(NOT TARGET quillora_test_http)
  add_library(quillora_test_http STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loopback_http_server.cpp)
  target_include_directories(quillora_test_http PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(quillora_test_http PUBLIC quillora_base Threads::Threads)
endif()
