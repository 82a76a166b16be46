#pragma once

// Giving memory back once every HTTP/2 session of the process is idle.
//
// A session that trims its caches after a burst (blocks, spare streams, TLS
// record buffers) frees them to the allocator, which keeps freed pages for
// reuse. When the last session that still holds caches trims, nothing is
// likely to reuse them soon: the process goes quiet (framework/memory's
// Quiet: other caches give back their idle buffers, then the allocator
// returns its free pages to the system).
//
//   SessionBusy();          // a session starts to hold caches
//   SessionIdle(true);      // it trimmed them (false: it ended untrimmed)
//
// Only jemalloc is asked (framework/memory); under another allocator these
// only count.
//
// Thread safety: all of it may be called from any thread.

namespace tovik::net::h2::detail {

void SessionBusy();
// `trimmed`: the session gave its caches back, and the allocator is asked
// for free memory when it was the last busy one.
void SessionIdle(bool trimmed);
// Sessions holding caches now (for tests).
int BusySessions();

}  // namespace tovik::net::h2::detail
