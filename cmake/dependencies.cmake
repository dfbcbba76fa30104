# Finds the libraries and names each by one target the tree links: tolvi::fmt, tolvi::spdlog,
# tolvi::toml, tolvi::url, tolvi::gtest and tolvi::gtest_main.
#
# TOLVI_SELF_CONTAINED takes the header-only forms of fmt, spdlog and toml++ and compiles
# Boost.URL's sources in one file, so the binary links none of their libraries; on macOS it also
# links OpenSSL's static libraries, leaving only the system's libraries and frameworks. Debian
# compiles those libraries and GoogleTest against libstdc++, so a libc++ build on Linux needs the
# self-contained forms, and takes GoogleTest from the sources the googletest package ships.

# On macOS the libraries come from Homebrew. Its OpenSSL lives under opt/openssl@3 (a keg of its
# own in older Homebrew, linked into the prefix today); naming it keeps LibreSSL out either way.
if(APPLE)
  find_program(BREW_PROGRAM brew)
  if(BREW_PROGRAM)
    execute_process(COMMAND ${BREW_PROGRAM} --prefix OUTPUT_VARIABLE _brew_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND CMAKE_PREFIX_PATH ${_brew_prefix})
    if(NOT OPENSSL_ROOT_DIR AND EXISTS ${_brew_prefix}/opt/openssl@3)
      set(OPENSSL_ROOT_DIR ${_brew_prefix}/opt/openssl@3)
    endif()
  endif()
  if(TOLVI_SELF_CONTAINED)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
  endif()
endif()

if(TOLVI_LIBCXX AND NOT APPLE AND NOT TOLVI_SELF_CONTAINED)
  message(FATAL_ERROR "TOLVI_LIBCXX on Linux needs TOLVI_SELF_CONTAINED=ON: Debian's fmt, spdlog, toml++ and "
                      "Boost.URL libraries are built against libstdc++")
endif()

# Boost's own package configuration (CMake 3.30 dropped its FindBoost module).
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

set(TOLVI_HEADER_ONLY_DEPS ${TOLVI_SELF_CONTAINED})
if(TOLVI_LIBCXX AND NOT APPLE)
  set(TOLVI_GTEST_FROM_SOURCE ON)
else()
  set(TOLVI_GTEST_FROM_SOURCE OFF)
endif()

add_library(tolvi_fmt INTERFACE)
add_library(tolvi::fmt ALIAS tolvi_fmt)
add_library(tolvi_spdlog INTERFACE)
add_library(tolvi::spdlog ALIAS tolvi_spdlog)
add_library(tolvi_toml INTERFACE)
add_library(tolvi::toml ALIAS tolvi_toml)

if(TOLVI_HEADER_ONLY_DEPS)
  target_link_libraries(tolvi_fmt INTERFACE fmt::fmt-header-only)
  # spdlog's headers hold its whole implementation when SPDLOG_COMPILED_LIB is not defined.
  find_path(SPDLOG_INCLUDE_DIR spdlog/spdlog.h REQUIRED)
  target_include_directories(tolvi_spdlog SYSTEM INTERFACE ${SPDLOG_INCLUDE_DIR})
  target_compile_definitions(tolvi_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
  target_link_libraries(tolvi_spdlog INTERFACE tolvi_fmt Threads::Threads)

  find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
  target_include_directories(tolvi_toml SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIR})
  target_compile_definitions(tolvi_toml INTERFACE TOML_HEADER_ONLY=1)

  add_library(tolvi_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url.cpp)
  target_link_libraries(tolvi_url PUBLIC Boost::boost)
  target_compile_definitions(tolvi_url PUBLIC BOOST_URL_NO_LIB)
else()
  find_package(spdlog REQUIRED)
  find_package(boost_url 1.81 REQUIRED CONFIG)
  target_link_libraries(tolvi_fmt INTERFACE fmt::fmt)
  target_link_libraries(tolvi_spdlog INTERFACE spdlog::spdlog)
  target_link_libraries(tolvi_toml INTERFACE tomlplusplus::tomlplusplus)
  add_library(tolvi_url INTERFACE)
  target_link_libraries(tolvi_url INTERFACE Boost::url)
endif()
add_library(tolvi::url ALIAS tolvi_url)

if(TOLVI_BUILD_TESTS)
  if(TOLVI_GTEST_FROM_SOURCE)
    set(TOLVI_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
    if(NOT EXISTS ${TOLVI_GTEST_SOURCE_DIR}/src/gtest-all.cc)
      message(FATAL_ERROR "GoogleTest sources not found in ${TOLVI_GTEST_SOURCE_DIR}: install Debian's googletest package")
    endif()
    add_library(tolvi_gtest STATIC ${TOLVI_GTEST_SOURCE_DIR}/src/gtest-all.cc)
    target_include_directories(tolvi_gtest SYSTEM PUBLIC ${TOLVI_GTEST_SOURCE_DIR}/include)
    target_include_directories(tolvi_gtest PRIVATE ${TOLVI_GTEST_SOURCE_DIR})
    target_link_libraries(tolvi_gtest PUBLIC Threads::Threads)
    add_library(tolvi_gtest_main STATIC ${TOLVI_GTEST_SOURCE_DIR}/src/gtest_main.cc)
    target_link_libraries(tolvi_gtest_main PUBLIC tolvi_gtest)
  else()
    find_package(GTest REQUIRED)
    add_library(tolvi_gtest INTERFACE)
    target_link_libraries(tolvi_gtest INTERFACE GTest::gtest)
    add_library(tolvi_gtest_main INTERFACE)
    target_link_libraries(tolvi_gtest_main INTERFACE GTest::gtest_main)
  endif()
  add_library(tolvi::gtest ALIAS tolvi_gtest)
  add_library(tolvi::gtest_main ALIAS tolvi_gtest_main)
endif()
