// Removal of the output's temporary files when the command is interrupted (POSIX.1-2017
// signal actions). For the command only: a library must not take over a host's signals.
#ifndef VARNEL_WRITE_CLEANUP_H
#define VARNEL_WRITE_CLEANUP_H

namespace varnel {

// Installs handlers for SIGINT, SIGTERM and SIGHUP (those not already ignored) that remove
// every temporary output file being written, write "varnel: interrupted" to standard error
// and end the process with the signal's default action; and ignores SIGXFSZ, so that a write
// past a file-size limit fails as a write error, which removes its temporary file. Call once,
// early in main, before any other thread starts.
void install_exit_cleanup();

}  // namespace varnel

#endif  // VARNEL_WRITE_CLEANUP_H
