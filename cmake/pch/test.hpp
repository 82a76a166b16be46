// Precompiled for test code that does not link Asio (cmake/Tovik.cmake):
// the library set and GoogleTest/GoogleMock.
#include "library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
