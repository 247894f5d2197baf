# Helpers for the nanobind side of the build.

# The shared nanobind runtime, installed beside the core so that every module
# shares one type registry, and the binding support, linked statically into
# each module (its functions take nanobind types, which are hidden symbols).
function(zorvat_binding_support)
  nanobind_build_library(nanobind)
  set_target_properties(nanobind PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS nanobind LIBRARY DESTINATION ${ZORVAT_PKG_DIR})

  file(GLOB ZORVAT_SUPPORT_SOURCES CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/bindings/support/*.cpp)
  add_library(zorvat_bind STATIC ${ZORVAT_SUPPORT_SOURCES})
  target_include_directories(zorvat_bind PUBLIC ${PROJECT_SOURCE_DIR}/bindings)
  target_link_libraries(zorvat_bind PUBLIC nanobind zorvat_core)
  target_compile_definitions(zorvat_bind PRIVATE NB_DOMAIN=zorvat)
  target_compile_options(zorvat_bind PRIVATE ${ZORVAT_WARNINGS})
  nanobind_disable_stack_protector(zorvat_bind)
  set_target_properties(zorvat_bind PROPERTIES CXX_VISIBILITY_PRESET hidden)
endfunction()

# zorvat_add_module(zorvat.common.trevane bindings/zorvat/common/trevane.cpp)
# builds the extension module under its dotted name and installs it into the
# matching package folder, finding the shared libraries through $ORIGIN.
function(zorvat_add_module dotted source)
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(modname "${relpath}" NAME)
  get_filename_component(moddir "${relpath}" DIRECTORY)
  string(REPLACE "." "_" target "${dotted}")

  # One "../" per package level below the top package folder.
  string(REGEX REPLACE "^zorvat/?" "" subdir "${moddir}")
  set(rpath "$ORIGIN")
  if(subdir)
    string(REGEX MATCHALL "[^/]+" levels "${subdir}")
    foreach(level IN LISTS levels)
      string(APPEND rpath "/..")
    endforeach()
  endif()
  if(ZORVAT_PKG_DIR STREQUAL ".")
    set(dest "${subdir}")
    if(NOT dest)
      set(dest ".")
    endif()
  else()
    set(dest "${moddir}")
  endif()

  nanobind_add_module(${target} NB_SHARED NB_DOMAIN zorvat ${source})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${modname}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/modules/${moddir}
    INSTALL_RPATH "${rpath}")
  target_compile_options(${target} PRIVATE ${ZORVAT_WARNINGS})
  target_compile_definitions(${target} PRIVATE ZORVAT_MODULE_NAME=${dotted})
  target_link_libraries(${target} PRIVATE zorvat_bind zorvat_core)
  install(TARGETS ${target} LIBRARY DESTINATION ${dest})
endfunction()
