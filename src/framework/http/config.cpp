/*
 * Replaces an empty address and a zero stop timeout with the defaults.
 */
#include "framework/http/config.hpp"

namespace tovik::framework::http {

void Config::Validate() {
  if (Address.empty()) Address = kDefaultAddress;
  if (StopTimeout.count() == 0) StopTimeout = kDefaultStopTimeout;
}

}  // namespace tovik::framework::http
