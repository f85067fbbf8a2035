# The shell's layers, one folder each, and what each may include. A header is
# included as "layer/file.h", and each target sees only the folders of its
# own layer and of the targets it links to, so an arrow that is not declared
# here fails to build; check_layers.cmake reads the same table to catch one
# that the build would let through (a header of a layer that happens to be
# linked for another reason).
#
#   base <- core <- channel <- secrets, alerts, webrtc <- gtk <- main
set(CORVANE_LAYERS base core channel secrets alerts webrtc gtk main)
set(CORVANE_USES_base "")
set(CORVANE_USES_core base)
set(CORVANE_USES_channel base core)
set(CORVANE_USES_secrets base core channel)
set(CORVANE_USES_alerts base core channel)
set(CORVANE_USES_webrtc base core channel)
set(CORVANE_USES_gtk base core channel secrets alerts webrtc)
set(CORVANE_USES_main base core channel secrets alerts webrtc gtk)

set(CORVANE_SHELL_DIR ${CMAKE_CURRENT_LIST_DIR})

# Gives target an include root that holds layer's folder and nothing else,
# so that "layer/file.h" resolves and no other folder of the shell does.
# The root is a folder of the build with one link in it, to the layer.
function(corvane_layer_headers target scope layer)
  set(root ${CMAKE_BINARY_DIR}/layer-roots/${layer})
  if(NOT EXISTS ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CORVANE_SHELL_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
