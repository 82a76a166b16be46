#pragma once

// The HTTP/2 engine's header map is the shared one of net/http: canonical
// names, values in order (see net/http/headers.hpp).

#include "net/http/headers.hpp"

namespace tovik::net::h2 {

using http::CanonicalHeaderKey;
using http::Headers;
using http::IsValidHeaderName;

}  // namespace tovik::net::h2
