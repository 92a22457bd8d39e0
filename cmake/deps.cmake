# Debian's shared libraries (their static archives are not position-independent).
find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(CJSON_LIB cjson REQUIRED)
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
set(ZR_DEP_LIBS ${CJSON_LIB} ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB} ${CMAKE_DL_LIBS})
# The codec libraries are opened at run time, when the first codec of their
# kind is created (platform/hal_library.h): only their headers are needed here.
find_path(FAAC_INCLUDE_DIR faac.h REQUIRED)
find_path(SPANDSP_INCLUDE_DIR spandsp/g722.h REQUIRED)
if(ZR_WITH_FAAD)
  find_path(FAAD_INCLUDE_DIR neaacdec.h REQUIRED)
endif()
if(ZR_WITH_OPUS)
  find_path(OPUS_INCLUDE_DIR opus.h PATH_SUFFIXES opus REQUIRED)
  include_directories(${OPUS_INCLUDE_DIR})
endif()
