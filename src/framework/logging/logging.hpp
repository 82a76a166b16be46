#pragma once

// The whole logging facility in one include: levels, attributes and records
// (record.hpp), the JSON, text and plain handlers (handler.hpp), the colour
// console handler (color_handler.hpp) and the logger with its context and
// level functions (logger.hpp). Start with logger.hpp's comment.

#include "framework/logging/color_handler.hpp"
#include "framework/logging/handler.hpp"
#include "framework/logging/logger.hpp"
#include "framework/logging/record.hpp"
