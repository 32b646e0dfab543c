# The gRPC stack (gRPC, protobuf, Abseil, upb, re2, c-ares) is linked from its
# static archives where the system ships them. As shared libraries it is some
# sixty objects and fourteen thousand symbol relocations the dynamic loader
# resolves at every start of the window program, before the first frame, for a
# channel opened only when the user signs in. OpenSSL and zlib stay shared:
# the rest of the program and WebKit load them anyway, and their security
# updates must reach us without a rebuild. Included from this folder's list
# right after the packages are found.
option(SORREL_STATIC_GRPC "Link the gRPC stack from its static archives when they exist" ON)

# The archive beside a shared library path: libfoo.so[.N...] -> libfoo.a.
function(sorrel_static_twin shared out)
  set(${out} "" PARENT_SCOPE)
  # Two steps: a condition's variables are expanded before MATCHES sets them.
  if(shared MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(SORREL_STATIC_GRPC)
  get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
  foreach(target IN LISTS imported)
    if(NOT target MATCHES "^(gRPC|absl|protobuf|c-ares)::")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(SHARED|UNKNOWN)_LIBRARY$")
      continue()
    endif()
    foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE)
      get_target_property(location ${target} ${property})
      if(location)
        sorrel_static_twin("${location}" archive)
        if(archive)
          set_target_properties(${target} PROPERTIES ${property} "${archive}")
          # No soname: the linker must not record the archive as needed.
          set_property(TARGET ${target} PROPERTY IMPORTED_NO_SONAME TRUE)
        endif()
      endif()
    endforeach()
  endforeach()

  # protobuf's gzip streams need zlib, which its shared form brought along.
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

  # re2 comes from pkg-config as "-lre2", which the linker resolves to the
  # shared form; name the archive instead.
  get_target_property(re2_links re2::re2 INTERFACE_LINK_LIBRARIES)
  find_library(SORREL_RE2_ARCHIVE NAMES libre2.a)
  if(re2_links AND SORREL_RE2_ARCHIVE)
    list(TRANSFORM re2_links REPLACE "^-lre2$" "${SORREL_RE2_ARCHIVE}")
    set_target_properties(re2::re2 PROPERTIES INTERFACE_LINK_LIBRARIES "${re2_links}")
  endif()
endif()
