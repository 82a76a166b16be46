#include "tunnel/agent/agentmetrics/status_recorder.hpp"
