#pragma once

// Writing gathered families for a scraper: the Prometheus text format
// (0.0.4) or the OpenMetrics text format (1.0.0, ending in "# EOF"), chosen
// from the scraper's Accept header, optionally gzip-compressed.
//
//   Format format = Negotiate(request.Header("Accept"));
//   std::string body = Encode(*registry->Gather(), format);
//   headers["Content-Type"] = ContentType(format);
//   if (AcceptsGzip(request.Header("Accept-Encoding"))) body = *Gzip(body);
//
// Thread safety: pure functions.

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

#include "framework/errors/err.hpp"

namespace tovik::framework::metrics {

enum class Format { kText, kOpenMetrics };

// The first acceptable media range by quality decides: text/plain (version
// absent or 0.0.4) or application/openmetrics-text (version absent, 0.0.1 or
// 1.0.0). Anything else, wildcards included, gives the text format.
Format Negotiate(std::string_view accept);

// "text/plain; version=0.0.4; charset=utf-8" or
// "application/openmetrics-text; version=1.0.0; charset=utf-8".
std::string ContentType(Format format);

std::string Encode(const std::vector<prometheus::MetricFamily>& families, Format format);
std::string EncodeOpenMetrics(const std::vector<prometheus::MetricFamily>& families);

// Whether an Accept-Encoding header accepts gzip (a "gzip" coding with a
// non-zero quality).
bool AcceptsGzip(std::string_view accept_encoding);
// The gzip (RFC 1952) form of data.
Result<std::string> Gzip(std::string_view data);

}  // namespace tovik::framework::metrics
