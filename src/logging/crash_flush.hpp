#pragma once

// The lines still queued for standard output when the process dies are the ones that explain
// why it died. These handlers write them out before it goes: on std::terminate, then the
// previous terminate handler runs (the default one reports the exception and aborts); on
// SIGABRT (abort, or a signal from outside), then the process dies of the signal as it would
// have. Each write is bounded (logging/line_writer.hpp): a stuck output delays death by at most
// a couple of seconds and never blocks it.

namespace kestro::logging {

// Installs both handlers once per process; later calls do nothing. A SIGABRT handler already in
// place (a debugger's, a sanitizer's) is left alone, as is an ignored SIGABRT.
void install_crash_flush();

}  // namespace kestro::logging
