# keyvane_module(NAME db DEPS constants enum LIBS ${SOCI_CORE} ... PUBLIC_LIBS ... TEST_LIBS ... TEST_LABELS ... SUBDIRS more/folders)
#
# One server module per folder: every *.cpp of the folder (and of SUBDIRS) but *_test.cpp becomes
# the static library keyvane_<NAME>; the *_test.cpp files become the test binary
# <NAME>_test. A module without sources is an INTERFACE library.
#
#   DEPS         other server modules (keyvane_<dep>). Public: a module's headers
#                include the headers of the modules it depends on.
#   LIBS         what the module's .cpp files use: linked PRIVATE, so the include paths
#                and definitions of, say, libcurl stay inside the module that wraps it
#                (the final link still gets the library).
#   PUBLIC_LIBS  what the module's own headers include; users of the module get it too.
#   TEST_LIBS    what the module's tests use beyond the module itself.
function(keyvane_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;LIBS;PUBLIC_LIBS;TEST_LIBS;TEST_LABELS;SUBDIRS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "keyvane_module(${M_NAME}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  set(srcs)
  set(tests)
  foreach(dir . ${M_SUBDIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    file(GLOB t CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
  endforeach()
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(deps)
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps keyvane_${d})
  endforeach()
  if(srcs)
    add_library(keyvane_${M_NAME} STATIC ${srcs})
    target_include_directories(keyvane_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/server/generated)
    target_link_libraries(keyvane_${M_NAME} PUBLIC ${deps} kv_base ${M_PUBLIC_LIBS} PRIVATE ${M_LIBS})
  else()
    if(M_LIBS)
      message(FATAL_ERROR "keyvane_module(${M_NAME}): a module without sources has no private LIBS; use PUBLIC_LIBS")
    endif()
    add_library(keyvane_${M_NAME} INTERFACE)
    target_include_directories(keyvane_${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/server/generated)
    target_link_libraries(keyvane_${M_NAME} INTERFACE ${deps} kv_base ${M_PUBLIC_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KEYVANE_MODULES keyvane_${M_NAME})
  if(tests)
    keyvane_test(NAME ${M_NAME}_test SOURCES ${tests} LIBS keyvane_${M_NAME} ${M_TEST_LIBS} LABELS ${M_TEST_LABELS})
  endif()
endfunction()
