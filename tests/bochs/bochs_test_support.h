// What the Bochs suites share beside the harness.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bochs/bochs_harness.h"

// Every Bochs test starts with this: without Bochs it skips, naming what is
// missing.
#define SKIP_WITHOUT_BOCHS()                          \
  do {                                                \
    const std::string missing = bochstest::Missing(); \
    if (!missing.empty()) GTEST_SKIP() << missing;    \
  } while (false)
