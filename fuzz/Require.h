// The fuzz targets' property check: a broken property is a crash, so the
// fuzzer keeps the input, and the message names the property.
#pragma once

#include <cstdio>
#include <cstdlib>

#define GANDER_REQUIRE(condition)                                                           \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
