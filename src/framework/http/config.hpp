#pragma once

// Settings of the general-purpose HTTP application (the observability
// server): where it listens, optional TLS from PEM files, and how long a
// stop may take. Read from a configuration section such as `metrics`:
//
//   metrics:
//     address: localhost      # host name or IP address
//     port: 29147
//     tls: {enabled: true, cert_file: /etc/x/cert.pem, key_file: /etc/x/key.pem}
//     stop_timeout: 5s
//
//   cfg.Metrics.Validate();   // fills Address "localhost" and StopTimeout 5s when unset
//
// `VisitFields` describes the keys to the configuration loader
// (framework/config/decode.hpp).
//
// Thread safety: plain values.

#include <chrono>
#include <string>

namespace tovik::framework::http {

inline constexpr const char* kDefaultAddress = "localhost";
inline constexpr std::chrono::nanoseconds kDefaultStopTimeout = std::chrono::seconds(5);

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;  // path of the PEM certificate file
  std::string KeyFile;   // path of the PEM private-key file
};

template <class V>
void VisitFields(V& v, TLSConfig& r) {
  v("enabled", r.Enabled);
  v("cert_file", r.CertFile);
  v("key_file", r.KeyFile);
}

struct Config {
  std::string Address;
  int Port = 0;
  TLSConfig TLS;
  std::chrono::nanoseconds StopTimeout{0};

  // Fills the defaults in place; never fails.
  void Validate();
};

template <class V>
void VisitFields(V& v, Config& r) {
  v("address", r.Address);
  v("port", r.Port);
  v("tls", r.TLS);
  v("stop_timeout", r.StopTimeout);
}

}  // namespace tovik::framework::http
