# Each layer's library publishes only its own headers: the layer's folder of
# src/ is reached through a folder of the build tree that holds nothing else
# (a link named after the layer), so "services/datadir.hpp" resolves only for
# code that links quillora_services. A file that includes a layer it does not
# link, one above it included, fails to compile instead of quietly turning
# the layer graph (docs/architecture.md) into a cycle.
function(quillora_layer_headers target layer)
  set(dir ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${dir}/${layer} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
