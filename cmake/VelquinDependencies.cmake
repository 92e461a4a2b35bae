# Third-party libraries, each behind an interface target so that only the
# subsystems that use a heavy library see its headers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(FlatBuffers REQUIRED)
find_package(Armadillo REQUIRED)
find_package(PostgreSQL REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(HIREDIS_SSL REQUIRED IMPORTED_TARGET hiredis_ssl)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

find_program(FLATC_EXECUTABLE flatc REQUIRED)
if(VELQUIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

add_library(velquin_dep_armadillo INTERFACE)
# Link OpenBLAS (its OpenMP build) directly rather than through Armadillo's wrapper.
target_compile_definitions(velquin_dep_armadillo INTERFACE ARMA_DONT_USE_WRAPPER ARMA_USE_BLAS ARMA_USE_LAPACK ARMA_NO_DEBUG)
target_include_directories(velquin_dep_armadillo SYSTEM INTERFACE ${ARMADILLO_INCLUDE_DIRS})
target_link_libraries(velquin_dep_armadillo INTERFACE PkgConfig::OPENBLAS lapack)

add_library(velquin_dep_hiredis INTERFACE)
target_link_libraries(velquin_dep_hiredis INTERFACE PkgConfig::HIREDIS_SSL PkgConfig::HIREDIS OpenSSL::SSL)

add_library(velquin_dep_flatbuffers INTERFACE)
if(TARGET flatbuffers::flatbuffers)
  target_link_libraries(velquin_dep_flatbuffers INTERFACE flatbuffers::flatbuffers)
elseif(TARGET flatbuffers::flatbuffers_shared)
  target_link_libraries(velquin_dep_flatbuffers INTERFACE flatbuffers::flatbuffers_shared)
endif()
