// Precompiled for every library target (cmake/Tovik.cmake): the standard
// headers most modules use, the error-code and formatting headers that
// framework/errors puts in front of nearly every file.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>
