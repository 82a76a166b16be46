/*
 * Turns gathered metric families into a response body, choosing format and compression from the
 * request's headers. Negotiate reads the Accept header and yields a Format; pass the same one to
 * ContentType and Encode, or the header will not describe the body. The plain text format comes
 * from the Prometheus library's serializer, while OpenMetrics is written here by the Append
 * helpers. AcceptsGzip and Negotiate share one header parser, and Gzip compresses a finished body
 * in one go. No state is kept between calls.
 */
#include "framework/metrics/exposition.hpp"

#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "framework/text/text.hpp"

namespace tovik::framework::metrics {
namespace {

// Also holds an entry of an encoding list, where type is the coding, such as "gzip". An entry
// without a q parameter keeps the full weight of 1.
struct MediaRange {
  std::string type;  // "type/subtype", lower case
  std::string version;
  double q = 1;
};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto pos = s.find(sep);
    // The parts are views into the caller's text, which must outlive them. There is at least one
    // part, even for empty input, and empty parts are kept: "a,,b" gives three.
    parts.push_back(text::TrimSpace(s.substr(0, pos)));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return parts;
}

double ParseQ(std::string_view v) {
  // strtod needs a terminated string, which a view does not promise.
  std::string s(v);
  char* end = nullptr;
  const double q = std::strtod(s.c_str(), &end);
  // Text without a number, an infinity or a NaN counts as 0, which means "not acceptable"; other
  // values are clamped, so "7" becomes 1.
  if (end == s.c_str() || !std::isfinite(q)) return 0;
  return std::clamp(q, 0.0, 1.0);
}

// A media range or a coding with its parameters ("gzip;q=0.5").
std::vector<MediaRange> ParseList(std::string_view header) {
  std::vector<MediaRange> out;
  for (std::string_view item : Split(header, ',')) {
    if (item.empty()) continue;
    auto params = Split(item, ';');
    MediaRange r;
    // Indexing is fine without a check because Split returns at least one part.
    r.type = text::ToLower(params[0]);
    for (std::size_t i = 1; i < params.size(); ++i) {
      const auto eq = params[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = text::ToLower(text::TrimSpace(params[i].substr(0, eq)));
      std::string_view value = text::TrimSpace(params[i].substr(eq + 1));
      // Takes version="1.0.0" as 1.0.0. The size test keeps a lone quote from matching as both the
      // opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "q") r.q = ParseQ(value);
      if (key == "version") r.version = std::string(value);
    }
    out.push_back(std::move(r));
  }
  // The sort must be stable: entries of equal weight keep the client's order, and both callers
  // take the first one that suits.
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return out;
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    std::string s = text::FormatFloat(v);
    // OpenMetrics tells integers and floats apart; samples are floats.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    out += s;
  }
}

// Used for label values and help text. A raw newline would end the line and a raw quote the label
// value; the backslash is escaped too so that the escapes can be undone.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void AppendLabels(std::string& out, const std::vector<prometheus::ClientMetric::Label>& labels,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  // A sample without any label gets no braces. The extra label, "le" or "quantile", goes last, and
  // its value is written unescaped, so it must contain no quote, backslash or newline; the callers
  // pass only number text.
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, const prometheus::ClientMetric& m, double value,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  AppendLabels(out, m.label, extra_name, extra_value);
  out += ' ';
  AppendFloat(out, value);
  out += '\n';
}

void AppendCount(std::string& out, std::string_view name, const prometheus::ClientMetric& m, std::uint64_t value,
                 std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  AppendLabels(out, m.label, extra_name, extra_value);
  out += ' ';
  // Counts are printed as integers: passing through double would add ".0" and lose exactness above
  // 2^53.
  out += std::to_string(value);
  out += '\n';
}

// Gives bounds and quantiles the same spelling as sample values, so a bucket bound that formats as
// "1" becomes le="1.0".
std::string FloatText(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

}  // namespace

Format Negotiate(std::string_view accept) {
  // Entries arrive heaviest first: "text/plain;q=0.5, application/openmetrics-text" picks
  // OpenMetrics, whose weight is 1. An entry with an unsupported version is passed over in favour
  // of the next. Wildcards match neither name, so they end at the text default, as does an empty
  // header.
  for (const MediaRange& r : ParseList(accept)) {
    if (r.q <= 0) continue;
    if (r.type == "text/plain" && (r.version.empty() || r.version == "0.0.4")) return Format::kText;
    if (r.type == "application/openmetrics-text" &&
        (r.version.empty() || r.version == "0.0.1" || r.version == "1.0.0")) {
      return Format::kOpenMetrics;
    }
  }
  return Format::kText;
}

std::string ContentType(Format format) {
  return format == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                        : "text/plain; version=0.0.4; charset=utf-8";
}

std::string Encode(const std::vector<prometheus::MetricFamily>& families, Format format) {
  if (format == Format::kOpenMetrics) return EncodeOpenMetrics(families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

std::string EncodeOpenMetrics(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    std::string name = f.name;
    const char* type = "unknown";
    switch (f.type) {
      // "requests_total" becomes the family "requests", and its samples get the suffix back below.
      // A counter already named "requests" comes out the same way.
      case prometheus::MetricType::Counter:
        type = "counter";
        // The family is named without the suffix its samples carry.
        if (name.ends_with("_total")) name.resize(name.size() - 6);
        break;
      case prometheus::MetricType::Gauge: type = "gauge"; break;
      case prometheus::MetricType::Summary: type = "summary"; break;
      case prometheus::MetricType::Histogram: type = "histogram"; break;
      case prometheus::MetricType::Untyped: type = "unknown"; break;
    }
    out += "# HELP " + name + ' ';
    AppendEscaped(out, f.help);
    out += "\n# TYPE " + name + ' ' + type + '\n';
    for (const auto& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter: AppendSample(out, name + "_total", m, m.counter.value); break;
        case prometheus::MetricType::Gauge: AppendSample(out, name, m, m.gauge.value); break;
        case prometheus::MetricType::Untyped: AppendSample(out, name, m, m.untyped.value); break;
        case prometheus::MetricType::Summary:
          // One line per quantile, then the sum and count, all carrying the metric's own labels.
          for (const auto& q : m.summary.quantile) {
            AppendSample(out, name, m, q.value, "quantile", FloatText(q.quantile));
          }
          AppendSample(out, name + "_sum", m, m.summary.sample_sum);
          AppendCount(out, name + "_count", m, m.summary.sample_count);
          break;
        case prometheus::MetricType::Histogram: {
          bool has_inf = false;
          for (const auto& b : m.histogram.bucket) {
            // The bucket counts are already cumulative and are written as they come, without
            // adding up.
            has_inf = has_inf || std::isinf(b.upper_bound);
            AppendCount(out, name + "_bucket", m, b.cumulative_count, "le", FloatText(b.upper_bound));
          }
          // A histogram must end with an infinite bucket holding every observation, so it is
          // supplied from the sample count if absent: with le="0.5" at 3, le="1.0" at 7 and a
          // count of 9, the added +Inf bucket says 9.
          if (!has_inf) AppendCount(out, name + "_bucket", m, m.histogram.sample_count, "le", "+Inf");
          AppendSample(out, name + "_sum", m, m.histogram.sample_sum);
          AppendCount(out, name + "_count", m, m.histogram.sample_count);
          break;
        }
      }
    }
  }
  // The format requires this end marker, which lets a reader notice a truncated body; it is
  // written even when there are no families.
  out += "# EOF\n";
  return out;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (const MediaRange& r : ParseList(accept_encoding)) {
    // The heaviest gzip entry decides, so "gzip;q=0" is a refusal. A "*" entry is not matched, and
    // without a gzip entry the answer is no.
    if (r.type == "gzip" || r.type == "x-gzip") return r.q > 0;
  }
  return false;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(errors::Plain("gzip: cannot initialise the compressor"));
  }
  std::string out;
  // deflateBound depends on the settings given to deflateInit2, so it is called after it. The
  // buffer has room for the worst case, which lets a single deflate call finish the stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  // zlib declares its input pointer non-const but only reads through it, so the cast does not
  // expose the caller's data to change.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  // Runs before the result is checked so that the compressor's memory is released on failure too.
  deflateEnd(&zs);
  // With Z_FINISH only Z_STREAM_END means the whole stream, trailer included, was written; Z_OK
  // would mean output is still pending.
  if (rc != Z_STREAM_END) return std::unexpected(errors::Plain("gzip: compression failed"));
  out.resize(written);
  return out;
}

}  // namespace tovik::framework::metrics
